#pragma once

#include <cstdint>
#include <optional>

namespace kivaro {

// A value moving from `from` to `to` over a duration, sampled by frame time. Its time starts at
// the first frame that samples it, not when it is set: a tween set between frames (by a press or
// a state change) runs its whole curve on the frame clock, from the first frame that shows it.
struct Tween {
  double from = 0, to = 0;
  int64_t durationUs = 1;
  bool active = false;

  // Heads from `current` to `target` over `duration` microseconds, from the next frame on.
  void retarget(double current, double target, int64_t duration) {
    from = current;
    to = target;
    durationUs = duration;
    startUs_.reset();
    active = true;
  }
  // Linear progress 0..1 at `nowUs`; ends the tween when it reaches 1.
  double progress(int64_t nowUs) {
    if (!startUs_) startUs_ = nowUs;
    double p = durationUs > 0 ? double(nowUs - *startUs_) / double(durationUs) : 1.0;
    if (p >= 1.0) {
      active = false;
      return 1.0;
    }
    return p < 0 ? 0 : p;
  }

 private:
  std::optional<int64_t> startUs_;
};

}  // namespace kivaro
