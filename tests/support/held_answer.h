#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "core/async/clock.h"
#include "support/devbackend_process.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"

namespace kivaro::test {

// "The request is on the wire": the backend keeps answers to `path` back and test time stands
// still, until release() or the end of the scope, however busy the machine is. Without the
// still clock a client's own time-out would fire once test time jumps.
class HeldAnswer {
 public:
  HeldAnswer(DevBackendProcess& backend, VirtualClock& clock, std::string path)
      : backend_(backend), clock_(clock), path_(std::move(path)), usualLimit_(clock.holdLimit()) {
    backend_.hold(path_);
    clock_.setHoldLimit(std::chrono::hours(24));
    still_ = clock_.hold();
  }
  ~HeldAnswer() {
    try {
      release();
    } catch (...) {
      // The backend has gone; nothing waits on it any more.
    }
  }
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  // Runs the loop until `count` requests to the path wait at the backend.
  bool arrived(size_t count = 1) {
    return runUntil([&] { return backend_.held(path_) >= count; }, std::chrono::seconds(60));
  }
  void release() {
    if (released_) return;
    released_ = true;
    still_.reset();
    clock_.setHoldLimit(usualLimit_);
    backend_.release(path_);
  }

 private:
  DevBackendProcess& backend_;
  VirtualClock& clock_;
  std::string path_;
  Millis usualLimit_;
  TimerHandle still_;
  bool released_ = false;
};

}  // namespace kivaro::test
