#include "screens/recovery_code.h"

#include "api/bff_client_errors.h"
#include "core/log.h"
#include "screens/recovery_email.h"
#include "widgets/page_scroller.h"

namespace kivaro {

RecoveryCodeScreen::RecoveryCodeScreen(SessionNotifier& session, Router& router,
                                       StateHolder<LocaleState>& locale, Clock& clock,
                                       RecoveryCodeArgs args)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      router_(router),
      locale_(locale),
      clock_(clock),
      args_(std::move(args)),
      _requestId(args_.otp.requestId) {
  get_style_context()->add_class("recovery-code");
  pack_start(*makeEmptyTopBar(), Gtk::PACK_SHRINK);
  styleCodeField(field());
  pack_start(*makeScrollable(form_), Gtk::PACK_EXPAND_WIDGET);

  field().signal_changed().connect([this] { render(); });
  field().signal_activate().connect([this] { submit(); });
  verifyButton().signal_clicked().connect([this] { submit(); });
  resendButton().signal_clicked().connect([this] {
    if (busy_ || !cooldown_.over()) return;
    scope_.spawn(resend(), "sending the recovery code again");
  });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  cooldown_.start(args_.otp.resendAfterSec);
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { field().grab_focus(); });
}

RecoveryCodeScreen::~RecoveryCodeScreen() = default;

void RecoveryCodeScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  heading().set_text(l10n.recoveryCodeTitle());
  body().set_text(l10n.recoveryCodeBody(args_.email));
  field().set_placeholder_text(l10n.codeHint());
  setAccessibleName(field(), l10n.codeHint());
  verifyButton().setText(l10n.verify());
  markCodeField(field());
  resendButton().setText(cooldown_.over() ? l10n.resendCode()
                                          : l10n.resendIn(cooldown_.secondsLeft()));
  error().set_text(errorText_ ? errorText_(l10n) : "");
  error().set_visible(bool(errorText_));
  verifyButton().setBusy(busy_);
  verifyButton().set_sensitive(!busy_ && trimWhiteSpace(field().get_text().raw()).size() == 6);
  resendButton().set_sensitive(cooldown_.over() && !busy_);
}

void RecoveryCodeScreen::submit() {
  std::string code = trimWhiteSpace(field().get_text().raw());
  if (code.size() != 6) return;
  // A second Enter while a check is on the wire would spend another attempt on the same code.
  if (busy_) return;
  scope_.spawn(verify(code), "checking the recovery code");
}

Task<void> RecoveryCodeScreen::verify(std::string code) {
  busy_ = true;
  errorText_ = nullptr;
  render();
  bool signedIn = false;
  LocalizedText error;
  try {
    co_await session_.recoverAndLogin(code, _requestId);
    signedIn = true;
  } catch (...) {
    logSwallowed("verifying a recovery code");
    error = codeVerifyError(std::current_exception());
  }
  if (signedIn) router_.go("/reveal");
  errorText_ = std::move(error);
  busy_ = false;
  render();
}

Task<void> RecoveryCodeScreen::resend() {
  busy_ = true;
  errorText_ = nullptr;
  render();
  std::optional<OtpStart> started;
  std::optional<int> throttled;
  bool failed = false;
  try {
    started = co_await session_.recoveryStart(args_.email);
  } catch (const OtpThrottledException& e) {
    throttled = e.seconds;
  } catch (...) {
    logSwallowed("resending a recovery code");
    failed = true;
  }
  if (started) {
    field().set_text("");
    _requestId = started->requestId;
    cooldown_.start(started->resendAfterSec);
  } else if (throttled) {
    cooldown_.start(*throttled);
    errorText_ = [s = *throttled](const AppLocalizations& l) { return l.errorOtpThrottled(s); };
  } else if (failed) {
    errorText_ = [](const AppLocalizations& l) { return l.errorGeneric(); };
  }
  busy_ = false;
  render();
}

}  // namespace kivaro
