#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <string>

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "router.h"
#include "screens/otp_form.h"
#include "state/locale.h"
#include "state/session.h"
#include "widgets/form_controls.h"

namespace kivaro {

// "/recovery/code": the 6-digit code mailed for a recovery; signs in with the account found and
// shows its number on "/reveal". A new code may be requested once the cooldown has run out.
class RecoveryCodeScreen : public Gtk::Box {
 public:
  RecoveryCodeScreen(SessionNotifier& session, Router& router, StateHolder<LocaleState>& locale,
                     Clock& clock, RecoveryCodeArgs args);
  ~RecoveryCodeScreen() override;

  bool busy() const { return busy_; }
  int cooldown() const { return cooldown_.secondsLeft(); }
  bool cooldownRunning() const { return cooldown_.running(); }
  const std::string& requestId() const { return _requestId; }
  Gtk::Label& heading() { return heading_; }
  Gtk::Label& body() { return body_; }
  Gtk::Entry& field() { return field_; }
  Gtk::Label& error() { return error_; }
  BusyButton& verifyButton() { return verify_; }
  TextButton& resendButton() { return resend_; }

 private:
  void render();
  void submit();
  Task<void> verify(std::string code);
  Task<void> resend();

  SessionNotifier& session_;
  Router& router_;
  StateHolder<LocaleState>& locale_;
  Clock& clock_;
  RecoveryCodeArgs args_;
  std::string _requestId;
  bool busy_ = false;
  LocalizedText errorText_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label heading_, body_, error_;
  Gtk::Entry field_;
  BusyButton verify_;
  TextButton resend_;
  ResendCooldown cooldown_{clock_, [this] { render(); }};
  Subscription localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
