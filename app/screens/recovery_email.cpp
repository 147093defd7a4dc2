/*
 * Holds the first recovery step and two text helpers: trimWhiteSpace removes Unicode white space
 * from both ends, and looksLikeEmail checks the shape of an address in a single pass. submit()
 * trims and checks the typed text locally, then starts start(). That coroutine asks the session to
 * mail a recovery code and, on success, routes to "/recovery/code" with the address and the start
 * response. Errors are kept as localized-text lambdas, so a language change redraws them.
 */
#include "screens/recovery_email.h"

#include "api/bff_client_errors.h"
#include "core/log.h"
#include "widgets/entry_hint.h"
#include "widgets/page_scroller.h"
#include "widgets/reserved_line.h"

namespace kivaro {

namespace {
bool isWhiteSpace(gunichar c) {
  // U+FEFF, the byte-order mark, is added because g_unichar_isspace does not count it.
  return g_unichar_isspace(c) || c == 0xFEFF;
}
}  // namespace

std::string trimWhiteSpace(std::string_view text) {
  std::string s(text);
  // Text that is not valid UTF-8 comes back untouched, since the character walk below needs valid
  // UTF-8.
  if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return s;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  while (begin < end && isWhiteSpace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  // From the end, g_utf8_find_prev_char steps back one whole character and returns null when none
  // is left before end, which ends the loop.
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !isWhiteSpace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

// Checked by walking the text once rather than with a backtracking regular expression, whose
// recursion grows with the input (a long pasted text must not take the app down).
bool looksLikeEmail(std::string_view text) {
  if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return false;
  // at holds the byte offset of the "@" and atChar its character index. Positions are counted in
  // characters, so a multibyte letter counts once.
  size_t at = std::string_view::npos;
  size_t chars = 0, atChar = 0;
  std::vector<size_t> dots;  // character positions of dots after the "@"
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (; p < end; p = g_utf8_next_char(p), ++chars) {
    gunichar c = g_utf8_get_char(p);
    if (isWhiteSpace(c)) return false;
    if (c == '@') {
      if (at != std::string_view::npos) return false;
      at = size_t(p - text.data());
      atChar = chars;
    } else if (c == '.' && at != std::string_view::npos) {
      dots.push_back(chars);
    }
  }
  // Rejects text with no "@" at all, or with the "@" as its first character.
  if (at == std::string_view::npos || atChar == 0) return false;
  for (size_t d : dots)
    if (d > atChar + 1 && d + 1 < chars) return true;
  return false;
}

RecoveryEmailScreen::RecoveryEmailScreen(SessionNotifier& session, Router& router,
                                         StateHolder<LocaleState>& locale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      router_(router),
      locale_(locale),
      backBar_(*this, [this] { router_.go("/login"); }) {
  get_style_context()->add_class("recovery-email");
  pack_start(backBar_, Gtk::PACK_SHRINK);
  styleFormColumn(column_, heading_, body_);
  field_.set_margin_top(24);
  keepHintWhileFocused(field_);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  field_.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI);
  styleFieldError(error_);
  error_.set_xalign(0);
  continue_.set_margin_top(20);
  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  column_.pack_start(body_, Gtk::PACK_SHRINK);
  column_.pack_start(field_, Gtk::PACK_SHRINK);
  column_.pack_start(*Gtk::make_managed<ReservedLine>(error_), Gtk::PACK_SHRINK);
  column_.pack_start(continue_, Gtk::PACK_SHRINK);
  pack_start(*makeScrollable(column_), Gtk::PACK_EXPAND_WIDGET);

  field_.signal_activate().connect([this] { submit(); });
  continue_.signal_clicked().connect([this] { submit(); });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { field_.grab_focus(); });
}

RecoveryEmailScreen::~RecoveryEmailScreen() = default;

void RecoveryEmailScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  backBar_.setLabel(l10n.back());
  heading_.set_text(l10n.recoveryTitle());
  body_.set_text(l10n.recoveryBody());
  field_.set_placeholder_text(l10n.emailHint());
  setAccessibleName(field_, l10n.recoveryEmail());
  continue_.setText(l10n.continueButton());
  error_.set_text(errorText_ ? errorText_(l10n) : "");
  error_.set_visible(bool(errorText_));
  continue_.setBusy(busy_);
  // Only busy_ disables the button; the address is checked on submit.
  continue_.set_sensitive(!busy_);
}

void RecoveryEmailScreen::submit() {
  // One recovery at a time: Enter during a request would mail a second code.
  if (busy_) return;
  std::string email = trimWhiteSpace(field_.get_text().raw());
  if (!looksLikeEmail(email)) {
    // A malformed address is reported without any request and without setting busy_.
    errorText_ = [](const AppLocalizations& l) { return l.errorInvalidEmail(); };
    render();
    return;
  }
  scope_.spawn(start(email), "asking for a recovery code");
}

Task<void> RecoveryEmailScreen::start(std::string email) {
  busy_ = true;
  errorText_ = nullptr;
  render();
  std::optional<OtpStart> started;
  std::function<std::string(const AppLocalizations&)> error;
  try {
    started = co_await session_.recoveryStart(email);
  } catch (const OtpThrottledException& e) {
    error = [s = e.seconds](const AppLocalizations& l) { return l.errorOtpThrottled(s); };
  } catch (...) {
    logSwallowed("requesting a recovery code");
    error = [](const AppLocalizations& l) { return l.errorGeneric(); };
  }
  // On success error is empty, so the error line clears too.
  if (started) router_.go("/recovery/code", RecoveryCodeArgs{email, *started});
  errorText_ = std::move(error);
  busy_ = false;
  render();
}

}  // namespace kivaro
