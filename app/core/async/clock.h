#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/observable/signal.h"

namespace kivaro {

using Millis = std::chrono::milliseconds;
using WallTime = std::chrono::system_clock::time_point;

// Cancels its timer when destroyed or reset; a timer that already fired is left alone.
using TimerHandle = Subscription;

class Clock;

// `co_await clock.sleep(d)`; destroying a suspended sleeper cancels its timer.
class SleepAwaiter {
 public:
  SleepAwaiter(Clock& clock, Millis d) : clock_(clock), duration_(d) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() noexcept {}

 private:
  Clock& clock_;
  Millis duration_;
  TimerHandle timer_;
};

// All waiting in the app goes through a Clock so that tests can run time virtually.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  // Calls fn once, on the loop, after d.
  [[nodiscard]] virtual TimerHandle schedule(Millis d, std::function<void()> fn) = 0;

  SleepAwaiter sleep(Millis d) { return SleepAwaiter(*this, d); }
  // Marks real I/O in flight (a request on the wire, say) until the handle goes away. Real time
  // ignores it; test time waits for it a little before jumping ahead.
  [[nodiscard]] virtual TimerHandle hold() { return TimerHandle(); }
  // Calls fn every period until the handle goes away.
  [[nodiscard]] TimerHandle every(Millis period, std::function<void()> fn);
};

// Real time on the GLib main loop.
class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  TimerHandle schedule(Millis d, std::function<void()> fn) override;
};

// Test time: stands still while the loop has work, and jumps to the next deadline once the
// loop has nothing else to do. `quantum` is the real pause granted before each jump, so that
// real I/O (child processes, sockets) can catch up with the virtual time.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime start = defaultStart(), Millis quantum = Millis(2));
  ~VirtualClock() override;

  WallTime now() const override { return now_; }
  TimerHandle schedule(Millis d, std::function<void()> fn) override;
  // While held, time does not jump, for at most `holdLimit` of real time per hold. The limit
  // bounds real work (loopback I/O of a sanitizer build on a busy machine), so it is generous;
  // a test whose peer is known never to answer lowers it, since no answer is waited for.
  TimerHandle hold() override;
  void setHoldLimit(Millis limit) { holdLimit_ = limit; }
  Millis holdLimit() const { return holdLimit_; }

  // Moves time forward by hand, firing what falls due on the way.
  void advance(Millis d);
  // Takes effect at once, also for a jump already waiting for its pause.
  void setQuantum(Millis q);
  size_t pendingTimers() const { return timers_.size(); }
  // Timers asked for since the clock was made: every one is a wake-up of the real loop.
  uint64_t scheduledTimers() const { return nextSeq_; }
  static WallTime defaultStart();

 private:
  struct Key {
    WallTime at;
    uint64_t seq;
    bool operator<(const Key& o) const { return at < o.at || (at == o.at && seq < o.seq); }
  };
  static constexpr Millis kHeldPause{1};
  void arm() { arm(quantum_); }
  void arm(Millis pause);
  void disarm();
  static int onTick(void* self);
  void fireDue(WallTime upTo);

  WallTime now_;
  Millis quantum_;
  uint64_t nextSeq_ = 0;
  unsigned sourceId_ = 0;
  std::map<Key, std::function<void()>> timers_;
  Millis holdLimit_{std::chrono::minutes(1)};
  uint64_t nextHold_ = 0;
  std::map<uint64_t, std::chrono::steady_clock::time_point> holds_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivaro
