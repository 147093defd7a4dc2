#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/async/clock.h"

namespace kivaro {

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
