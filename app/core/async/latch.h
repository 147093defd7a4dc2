/*
 * A one-shot event that many coroutines can wait for. set() wakes every suspended Waiter. With a
 * clock, a Waiter also arms a deadline timer, which takes it off the list and wakes it with false.
 * A waiter that arrives after set() sees that in await_ready and never suspends.
 */
#pragma once

#include <coroutine>
#include <list>
#include <vector>

#include "core/async/clock.h"

namespace kivaro {

// A one-shot event many coroutines may wait for, optionally with a deadline.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  bool isSet() const { return set_; }

  void set() {
    if (set_) return;
    set_ = true;
    // The list is copied and cleared before waking, because resumed coroutines may destroy
    // waiters, and their destructors would otherwise touch a list being iterated.
    std::vector<Waiter*> ready(waiters_.begin(), waiters_.end());
    waiters_.clear();
    for (auto* w : ready) w->wake(true);
  }

  class Waiter {
   public:
    Waiter(Latch& latch, Clock* clock, Millis limit)
        : latch_(latch), clock_(clock), limit_(limit) {}
    Waiter(const Waiter&) = delete;
    ~Waiter() {
      // Only a waiter that is still suspended is on the list.
      if (handle_ && !woken_) latch_.waiters_.remove(this);
    }
    bool await_ready() const noexcept { return latch_.set_; }
    void await_suspend(std::coroutine_handle<> h) {
      handle_ = h;
      latch_.waiters_.push_back(this);
      if (clock_) {
        timer_ = clock_->schedule(limit_, [this] {
          // The waiter leaves the list before waking, so a later set() cannot resume it again.
          latch_.waiters_.remove(this);
          wake(false);
        });
      }
    }
    // True when the event happened, false when the deadline passed first.
    bool await_resume() const noexcept { return latch_.set_ || result_; }

   private:
    friend class Latch;
    void wake(bool result) {
      woken_ = true;
      result_ = result;
      // This cancels a pending deadline when set() wakes the waiter. After the deadline fires, it
      // leaves the spent timer alone.
      timer_ = TimerHandle();
      handle_.resume();
    }
    Latch& latch_;
    Clock* clock_;
    Millis limit_;
    std::coroutine_handle<> handle_;
    TimerHandle timer_;
    bool woken_ = false;
    bool result_ = false;
  };

  Waiter wait() { return Waiter(*this, nullptr, Millis(0)); }
  Waiter waitFor(Clock& clock, Millis limit) { return Waiter(*this, &clock, limit); }

 private:
  bool set_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace kivaro
