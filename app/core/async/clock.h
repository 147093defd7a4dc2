#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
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

}  // namespace kivaro
