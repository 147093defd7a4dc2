#include "screens/link_email.h"

#include "api/bff_client_errors.h"
#include "core/async/shared_task.h"
#include "core/log.h"
#include "screens/recovery_email.h"
#include "widgets/entry_hint.h"
#include "widgets/page_scroller.h"
#include "widgets/reserved_line.h"

namespace kivaro {

namespace {
// A verification goes on when the page is left, so that an accepted code still refreshes the
// account and says so on the page below.
Task<void> linkAndTell(Task<void> link, StateHolder<LocaleState>& locale, ShowMessage show) {
  co_await link;
  show(locale.state().localizations().linkEmailSuccess());
}
}  // namespace

LinkEmailScreen::LinkEmailScreen(SessionNotifier& session, StateHolder<LocaleState>& locale,
                                 Clock& clock, std::function<void()> close,
                                 ShowMessage showOnPageBelow)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      locale_(locale),
      close_(std::move(close)),
      showOnPageBelow_(std::move(showOnPageBelow)),
      cooldown_(clock, [this] { render(); }) {
  get_style_context()->add_class("link-email");
  styleFormColumn(column_, title_, body_);
  column_.set_valign(Gtk::ALIGN_START);
  column_.set_margin_top(48);
  email_.set_margin_top(24);
  email_.set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  email_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  code_.set_margin_top(24);
  keepHintWhileFocused(email_);
  keepHintWhileFocused(code_);
  styleCodeField(code_);
  code_.set_no_show_all(true);
  styleFieldError(error_);
  main_.set_margin_top(20);
  resend_.set_margin_top(6);
  resend_.set_halign(Gtk::ALIGN_CENTER);
  resend_.set_no_show_all(true);
  column_.pack_start(title_, Gtk::PACK_SHRINK);
  column_.pack_start(body_, Gtk::PACK_SHRINK);
  column_.pack_start(email_, Gtk::PACK_SHRINK);
  column_.pack_start(code_, Gtk::PACK_SHRINK);
  column_.pack_start(*Gtk::make_managed<ReservedLine>(error_), Gtk::PACK_SHRINK);
  column_.pack_start(main_, Gtk::PACK_SHRINK);
  column_.pack_start(resend_, Gtk::PACK_SHRINK);
  pack_start(*makeScrollable(column_), Gtk::PACK_EXPAND_WIDGET);

  email_.signal_activate().connect([this] { sendCode(false); });
  code_.signal_changed().connect([this] { render(); });
  code_.signal_activate().connect([this] { submitCode(); });
  main_.signal_clicked().connect([this] {
    if (codePhase())
      submitCode();
    else
      sendCode(false);
  });
  resend_.signal_clicked().connect([this] {
    if (!busy_ && cooldown_.over()) sendCode(true);
  });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // The field of the phase takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] {
    if (codePhase())
      code_.grab_focus();
    else
      email_.grab_focus();
  });
}

LinkEmailScreen::~LinkEmailScreen() = default;

void LinkEmailScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  bool codes = codePhase();
  // The title sits in the page itself, under the top bar's back control.
  title_.set_text(l10n.recoveryEmail());
  body_.set_text(codes ? l10n.linkEmailCodeSent(sentTo_) : l10n.linkEmailBody());
  email_.set_visible(!codes);
  email_.set_placeholder_text(l10n.emailHint());
  setAccessibleName(email_, l10n.recoveryEmail());
  code_.set_visible(codes);
  code_.set_placeholder_text(l10n.codeHint());
  setAccessibleName(code_, l10n.codeHint());
  markCodeField(code_);
  error_.set_text(errorText_ ? errorText_(l10n) : "");
  error_.set_visible(bool(errorText_));
  error_.set_xalign(codes ? 0.5f : 0.0f);
  main_.setText(codes ? l10n.verify() : l10n.continueButton());
  main_.setBusy(busy_);
  main_.set_sensitive(!busy_ && (!codes || trimWhiteSpace(code_.get_text().raw()).size() == 6));
  resend_.set_visible(codes);
  resend_.setText(cooldown_.over() ? l10n.resendCode() : l10n.resendIn(cooldown_.secondsLeft()));
  resend_.set_sensitive(cooldown_.over() && !busy_);
}

void LinkEmailScreen::sendCode(bool again) {
  // One request at a time: Enter during a request would mail a second code.
  if (busy_) return;
  std::string email = again ? sentTo_ : trimWhiteSpace(email_.get_text().raw());
  if (!looksLikeEmail(email)) {
    errorText_ = [](const AppLocalizations& l) { return l.errorInvalidEmail(); };
    render();
    return;
  }
  scope_.spawn(requestCode(std::move(email), again), "asking for a link code");
}

Task<void> LinkEmailScreen::requestCode(std::string email, bool again) {
  busy_ = true;
  errorText_ = nullptr;
  render();
  std::optional<OtpStart> started;
  std::exception_ptr failure;
  try {
    started = co_await session_.linkEmailStart(email);
  } catch (...) {
    logSwallowed("linking the recovery e-mail");
    failure = std::current_exception();
  }
  // From here on the page is still shown: the scope ends this task with the page.
  bool moveFocus = !codePhase() && started;
  if (started) {
    code_.set_text("");
    sentTo_ = email;
    pending_ = started;
    cooldown_.start(started->resendAfterSec);
  } else {
    errorText_ = codeRequestError(failure);
    // A first request that is refused leaves no countdown behind; a resend counts the wait.
    try {
      std::rethrow_exception(failure);
    } catch (const OtpThrottledException& e) {
      if (again) cooldown_.start(e.seconds);
    } catch (...) {
      logSwallowed("refreshing the account after linking");
    }
  }
  busy_ = false;
  render();
  if (moveFocus) code_.grab_focus();
}

void LinkEmailScreen::submitCode() {
  std::string code = trimWhiteSpace(code_.get_text().raw());
  if (code.size() != 6 || !pending_) return;
  // A second Enter while a check is on the wire would spend another attempt on the same code.
  if (busy_) return;
  scope_.spawn(verify(std::move(code)), "checking the link code");
}

Task<void> LinkEmailScreen::verify(std::string code) {
  busy_ = true;
  errorText_ = nullptr;
  render();
  auto verification = SharedTask<void>::start(
      linkAndTell(session_.linkEmailVerify(code, pending_->requestId), locale_, showOnPageBelow_),
      "linking the recovery e-mail");
  std::exception_ptr failure;
  try {
    co_await verification.result();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) errorText_ = codeVerifyError(failure);
  busy_ = false;
  render();
  // Leaving is the last step: it ends this page and, with it, this task.
  if (!failure) close_();
}

}  // namespace kivaro
