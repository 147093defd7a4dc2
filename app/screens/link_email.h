#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

#include "api/models.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "screens/otp_form.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/form_controls.h"

namespace kivaro {

// "/app/email": links a recovery address to the signed-in account. First the address, then,
// on the same page, the 6-digit code mailed to it. The address the account may already have is
// never shown: changing it is linking a new one.
class LinkEmailScreen : public Gtk::Box {
 public:
  // `close` leaves the page (back to the account screen). `showOnPageBelow` shows a transient
  // message on the message layer of the screen the page returns to, so it stays in view once
  // the page has closed.
  LinkEmailScreen(SessionNotifier& session, StateHolder<LocaleState>& locale, Clock& clock,
                  std::function<void()> close, ShowMessage showOnPageBelow);
  ~LinkEmailScreen() override;

  bool busy() const { return busy_; }
  bool codePhase() const { return pending_.has_value(); }
  int cooldown() const { return cooldown_.secondsLeft(); }
  bool cooldownRunning() const { return cooldown_.running(); }
  Gtk::Label& title() { return title_; }
  Gtk::Label& body() { return body_; }
  Gtk::Entry& emailField() { return email_; }
  Gtk::Entry& codeField() { return code_; }
  Gtk::Label& error() { return error_; }
  BusyButton& mainButton() { return main_; }
  TextButton& resendButton() { return resend_; }

 private:
  void render();
  void sendCode(bool again);
  void submitCode();
  Task<void> requestCode(std::string email, bool again);
  Task<void> verify(std::string code);

  SessionNotifier& session_;
  StateHolder<LocaleState>& locale_;
  std::function<void()> close_;
  ShowMessage showOnPageBelow_;
  std::optional<OtpStart> pending_;
  std::string sentTo_;
  bool busy_ = false;
  LocalizedText errorText_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label title_, body_, error_;
  Gtk::Entry email_, code_;
  BusyButton main_;
  TextButton resend_;
  ResendCooldown cooldown_;
  Subscription localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
