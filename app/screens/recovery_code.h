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
#include "widgets/form_column.h"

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
  Gtk::Label& heading() { return form_.heading(); }
  Gtk::Label& body() { return form_.body(); }
  Gtk::Entry& field() { return form_.field(); }
  Gtk::Label& error() { return form_.error(); }
  BusyButton& verifyButton() { return form_.mainButton(); }
  TextButton& resendButton() { return form_.textButton(); }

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
  FormColumn form_{420, 24};
  ResendCooldown cooldown_{clock_, [this] { render(); }};
  Subscription localeSub_;
  TaskScope scope_;
};

}  // namespace kivaro
