#pragma once

#include <gtkmm/entry.h>

#include <exception>
#include <functional>
#include <string>

#include "core/async/clock.h"
#include "l10n/app_localizations.h"

namespace kivaro {

// A text that follows the interface language: screens keep one of these for their error line
// and ask it again on every redraw.
using LocalizedText = std::function<std::string(const AppLocalizations&)>;

// The seconds until another code may be requested, counted down by a periodic 1-second timer:
// counted by ticks, not read from the clock. Destroying it stops the timer, so a screen that
// goes away takes its countdown with it.
class ResendCooldown {
 public:
  // `onTick` redraws the owner; it runs after every change of the seconds left.
  ResendCooldown(Clock& clock, std::function<void()> onTick)
      : clock_(clock), onTick_(std::move(onTick)) {}

  // Cancels a running countdown and starts over from `seconds`.
  void start(int seconds);
  int secondsLeft() const { return seconds_; }
  bool running() const { return timer_.active(); }
  // Whether the resend button may be pressed (it is not while 1 second or more is left).
  bool over() const { return seconds_ < 1; }

 private:
  Clock& clock_;
  std::function<void()> onTick_;
  int seconds_ = 0;
  TimerHandle timer_;
};

// The 6-digit code field: centred, large, widely spaced digits, the digits 0-9 only and at most
// six of them. markCodeField keeps the spacing for typed digits only, so the hint fits.
void styleCodeField(Gtk::Entry& field);
void markCodeField(Gtk::Entry& field);

// The line under the field for a failed code request (a throttled one names its wait).
LocalizedText codeRequestError(std::exception_ptr failure);
// The line under the field for a failed verification: the wrong-code texts by attempts left,
// expired, too many attempts, or the generic text.
LocalizedText codeVerifyError(std::exception_ptr failure);

}  // namespace kivaro
