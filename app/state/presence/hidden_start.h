#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/async/clock.h"

namespace kivaro {

// Whether the command line asks for a start with the window hidden in the tray.
bool startsHidden(const std::vector<std::string>& arguments);

// A start with the window hidden: the window stays away while a panel hosts the tray item,
// and appears when none takes the item within `hostWait`, or when the panel goes away, so the
// app is never running out of sight and out of reach.
class HiddenStart {
 public:
  static constexpr Millis kHostWait{5000};

  // `hosted` tells whether a panel hosts the tray item now.
  HiddenStart(Clock& clock, std::function<bool()> hosted, std::function<void()> showWindow,
              Millis hostWait = kHostWait);
  HiddenStart(const HiddenStart&) = delete;
  HiddenStart& operator=(const HiddenStart&) = delete;

  // The panel took the tray item (true) or lost it (false): losing it shows the window.
  void hostChanged(bool hosted);
  // The window was shown by other means (the tray's item, a second start): nothing more to do.
  void shown();
  bool hidden() const { return !shown_; }

 private:
  void show();

  std::function<bool()> hosted_;
  std::function<void()> showWindow_;
  bool wasHosted_ = false;
  bool shown_ = false;
  TimerHandle deadline_;
};

}  // namespace kivaro
