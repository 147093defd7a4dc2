#include "screens/recovery_code.h"

#include "api/bff_client_errors.h"
#include "screens/recovery_email.h"

namespace kivaro {

namespace {
bool isAsciiDigit(gunichar c) {
  return c >= '0' && c <= '9';
}
}  // namespace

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

  css_ = Gtk::CssProvider::create();
  css_->load_from_data(
      "entry { font-size: 26px; font-feature-settings: \"tnum\"; min-height: 56px; }\n"
      // The hint keeps normal spacing so that it fits the field.
      "entry.has-code { letter-spacing: 12px; }");
  field_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  field_.set_alignment(Gtk::ALIGN_CENTER);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  field_.set_max_length(6);
  filterEntryInput(field_, &isAsciiDigit);
  field_.set_margin_top(24);
  styleFieldError(error_);
  verify_.set_margin_top(20);
  resend_.set_margin_top(6);
  resend_.set_halign(Gtk::ALIGN_CENTER);
  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  column_.pack_start(body_, Gtk::PACK_SHRINK);
  column_.pack_start(field_, Gtk::PACK_SHRINK);
  column_.pack_start(error_, Gtk::PACK_SHRINK);
  column_.pack_start(verify_, Gtk::PACK_SHRINK);
  column_.pack_start(resend_, Gtk::PACK_SHRINK);
  pack_start(column_, Gtk::PACK_EXPAND_WIDGET);

  field_.signal_changed().connect([this] { render(); });
  field_.signal_activate().connect([this] { submit(); });
  verify_.signal_clicked().connect([this] { submit(); });
  resend_.signal_clicked().connect([this] {
    if (busy_ || cooldown_ > 0) return;
    scope_.spawn(resend());
  });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  startCooldown(args_.otp.resendAfterSec);
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { field_.grab_focus(); });
}

RecoveryCodeScreen::~RecoveryCodeScreen() {
  timer_.reset();
}

void RecoveryCodeScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  heading_.set_text(l10n.recoveryCodeTitle());
  body_.set_text(l10n.recoveryCodeBody(args_.email));
  field_.set_placeholder_text(l10n.codeHint());
  setAccessibleName(field_, l10n.codeHint());
  verify_.setText(l10n.verify());
  if (field_.get_text().empty()) {
    field_.get_style_context()->remove_class("has-code");
  } else {
    field_.get_style_context()->add_class("has-code");
  }
  resend_.setText(cooldown_ >= 1 ? l10n.resendIn(cooldown_) : l10n.resendCode());
  error_.set_text(errorText_ ? errorText_(l10n) : "");
  error_.set_visible(bool(errorText_));
  verify_.setBusy(busy_);
  verify_.set_sensitive(!busy_ && trimWhiteSpace(field_.get_text().raw()).size() == 6);
  resend_.set_sensitive(cooldown_ < 1 && !busy_);
}

// Counted by ticks, not read from the clock: each tick takes one second off.
void RecoveryCodeScreen::startCooldown(int seconds) {
  timer_.reset();
  cooldown_ = seconds;
  render();
  timer_ = clock_.every(Millis(1000), [this] {
    // The handle dies with the screen, so a tick always finds the screen shown.
    --cooldown_;
    render();
    if (cooldown_ <= 0) timer_.reset();
  });
}

void RecoveryCodeScreen::submit() {
  std::string code = trimWhiteSpace(field_.get_text().raw());
  if (code.size() != 6) return;
  // A second Enter while a check is on the wire would spend another attempt on the same code.
  if (busy_) return;
  scope_.spawn(verify(code));
}

Task<void> RecoveryCodeScreen::verify(std::string code) {
  busy_ = true;
  errorText_ = nullptr;
  render();
  bool signedIn = false;
  std::function<std::string(const AppLocalizations&)> error;
  try {
    co_await session_.recoverAndLogin(code, _requestId);
    signedIn = true;
  } catch (const OtpInvalidCodeException& e) {
    error = [n = e.attemptsLeft](const AppLocalizations& l) { return l.otpWrongCode(n); };
  } catch (const OtpExpiredException&) {
    error = [](const AppLocalizations& l) { return l.errorCodeExpired(); };
  } catch (const OtpTooManyAttemptsException&) {
    error = [](const AppLocalizations& l) { return l.errorTooManyAttempts(); };
  } catch (...) {
    error = [](const AppLocalizations& l) { return l.errorGeneric(); };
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
    failed = true;
  }
  if (started) {
    field_.set_text("");
    _requestId = started->requestId;
    startCooldown(started->resendAfterSec);
  } else if (throttled) {
    startCooldown(*throttled);
    errorText_ = [s = *throttled](const AppLocalizations& l) { return l.errorOtpThrottled(s); };
  } else if (failed) {
    errorText_ = [](const AppLocalizations& l) { return l.errorGeneric(); };
  }
  busy_ = false;
  render();
}

}  // namespace kivaro
