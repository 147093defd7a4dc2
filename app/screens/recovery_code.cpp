/*
 * Second recovery step: the user types the mailed 6-digit code, which the session checks in order
 * to sign in and go to "/reveal". The user can also ask for a fresh code once the resend cooldown
 * has run out. Both submit() and the resend button start coroutines on scope_. These use busy_ to
 * block a second request and to disable the buttons, and each ends by setting errorText_ and
 * redrawing. A resend replaces _requestId, so later checks use the newest code's request.
 */
#include "screens/recovery_code.h"

#include "api/bff_client_errors.h"
#include "core/log.h"
#include "screens/recovery_email.h"
#include "widgets/entry_hint.h"
#include "widgets/page_scroller.h"
#include "widgets/reserved_line.h"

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
  styleFormColumn(column_, heading_, body_);

  styleCodeField(field_);
  field_.set_margin_top(24);
  keepHintWhileFocused(field_);
  styleFieldError(error_);
  verify_.set_margin_top(20);
  resend_.set_margin_top(6);
  resend_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  column_.pack_start(body_, Gtk::PACK_SHRINK);
  column_.pack_start(field_, Gtk::PACK_SHRINK);
  column_.pack_start(*Gtk::make_managed<ReservedLine>(error_), Gtk::PACK_SHRINK);
  column_.pack_start(verify_, Gtk::PACK_SHRINK);
  column_.pack_start(resend_, Gtk::PACK_SHRINK);
  pack_start(*makeScrollable(column_), Gtk::PACK_EXPAND_WIDGET);

  field_.signal_changed().connect([this] { render(); });
  field_.signal_activate().connect([this] { submit(); });
  verify_.signal_clicked().connect([this] { submit(); });
  resend_.signal_clicked().connect([this] {
    // Checks again here the same conditions that render() uses to set the button's sensitivity.
    if (busy_ || !cooldown_.over()) return;
    scope_.spawn(resend(), "sending the recovery code again");
  });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  // This also gives the first render: start() calls the cooldown's tick callback, which redraws.
  // The count comes from the server's start response.
  cooldown_.start(args_.otp.resendAfterSec);
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { field_.grab_focus(); });
}

RecoveryCodeScreen::~RecoveryCodeScreen() = default;

void RecoveryCodeScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  heading_.set_text(l10n.recoveryCodeTitle());
  body_.set_text(l10n.recoveryCodeBody(args_.email));
  field_.set_placeholder_text(l10n.codeHint());
  setAccessibleName(field_, l10n.codeHint());
  verify_.setText(l10n.verify());
  markCodeField(field_);
  // Example: with 42 seconds left, the button shows the countdown text for 42 and stays disabled.
  resend_.setText(cooldown_.over() ? l10n.resendCode() : l10n.resendIn(cooldown_.secondsLeft()));
  error_.set_text(errorText_ ? errorText_(l10n) : "");
  error_.set_visible(bool(errorText_));
  verify_.setBusy(busy_);
  // Verify is enabled only for exactly six characters once white space at both ends is trimmed.
  verify_.set_sensitive(!busy_ && trimWhiteSpace(field_.get_text().raw()).size() == 6);
  resend_.set_sensitive(cooldown_.over() && !busy_);
}

void RecoveryCodeScreen::submit() {
  std::string code = trimWhiteSpace(field_.get_text().raw());
  if (code.size() != 6) return;
  // A second Enter while a check is on the wire would spend another attempt on the same code.
  if (busy_) return;
  scope_.spawn(verify(code), "checking the recovery code");
}

Task<void> RecoveryCodeScreen::verify(std::string code) {
  busy_ = true;
  // The old error line clears as soon as a new check starts.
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
  // On success error stays empty, so errorText_ is cleared as well.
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
    // The typed code belongs to the replaced request, so the field is emptied.
    field_.set_text("");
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
