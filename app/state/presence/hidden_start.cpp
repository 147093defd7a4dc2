/*
 * Shows a hidden-started window at most once: when the host wait ends with no panel hosting the
 * tray item, or when a panel that hosted it goes away. shown(), by any path, cancels the timer.
 */
#include "state/presence/hidden_start.h"

#include <algorithm>

#include "core/start_arguments.h"

namespace kivaro {

bool startsHidden(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin(), arguments.end(), kHiddenArgument) != arguments.end();
}

HiddenStart::HiddenStart(Clock& clock, std::function<bool()> hosted,
                         std::function<void()> showWindow, Millis hostWait)
    : hosted_(std::move(hosted)), showWindow_(std::move(showWindow)) {
  deadline_ = clock.schedule(hostWait, [this] {
    if (hosted_()) {
      wasHosted_ = true;
    } else {
      show();
    }
  });
}

void HiddenStart::hostChanged(bool hosted) {
  // Only a loss after hosting counts; a false before any host was seen waits for the deadline.
  const bool lost = wasHosted_ && !hosted;
  wasHosted_ = hosted;
  if (lost) show();
}

void HiddenStart::shown() {
  shown_ = true;
  deadline_.reset();
}

void HiddenStart::show() {
  if (shown_) return;
  shown();
  if (showWindow_) showWindow_();
}

}  // namespace kivaro
