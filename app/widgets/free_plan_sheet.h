#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/stack.h>

#include <functional>
#include <memory>

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "core/theme.h"
#include "core/url_opener.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/glyph.h"
#include "widgets/progress_ring.h"

namespace kivaro {

// Waits for the Telegram bot to grant the free plan: asks the session for fresh account data
// every 3 s until the plan is active (then closes itself 1.4 s later) or until 180 s have
// passed without confirmation.
class FreePlanWaitSheet : public Gtk::Box {
 public:
  static constexpr Millis kPollPeriod{3000};
  static constexpr Millis kAutoClose{1400};
  static constexpr std::chrono::seconds kLimit{180};

  enum class Phase { waiting, done, timedOut };

  // `close` takes the sheet off screen; it is called on Cancel and 1.4 s after success.
  FreePlanWaitSheet(SessionNotifier& session, StateHolder<LocaleState>& locale, Clock& clock,
                    const ColorScheme& scheme, std::function<void()> close);
  ~FreePlanWaitSheet() override;

  Phase phase() const { return phase_; }
  bool polling() const { return poll_.active(); }
  int polls() const { return polls_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& hint() { return hint_; }
  Gtk::Button& cancelButton() { return cancel_; }

 private:
  Task<void> tick();
  void afterRefresh();
  void render();

  SessionNotifier& session_;
  StateHolder<LocaleState>& locale_;
  Clock& clock_;
  std::function<void()> close_;
  WallTime started_;
  TimerHandle poll_, autoClose_;
  Phase phase_ = Phase::waiting;
  int polls_ = 0;

  Gtk::Stack indicator_;
  ProgressRing ring_;
  Glyph check_, clock_glyph_;
  Gtk::Label title_, hint_;
  Gtk::Button cancel_;
  Subscription localeSub_;
  TaskScope scope_;
};

// Claims the free plan from `screen`: asks the backend for the bot's link, opens it outside the
// app and shows the wait sheet over the screen. Failures become transient messages. Completes
// when the sheet has closed, or at once after a failure. Run it in the screen's scope.
Task<void> startFreePlanClaim(Gtk::Widget& screen, SessionNotifier& session,
                              std::shared_ptr<UrlOpener> opener, StateHolder<LocaleState>& locale,
                              Clock& clock, const ColorScheme& scheme);

}  // namespace kivaro
