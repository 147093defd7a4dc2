/*
 * Signs in with a 16-digit account number typed into one entry that keeps the digits grouped with
 * spaces as they are typed, pasted or deleted. Insertions are caught at GTK's "insert-text" signal
 * and replaced by the formatter's result. Deletions are regrouped afterwards in onChanged, with
 * lastText_ as the formatter's previous value and formatting_ keeping both handlers from reacting
 * to their own set_text. submit() spawns the sign-in on the screen's task scope, and busy_ and
 * errorText_ carry its progress into render(), which rewords every text in the current language.
 */
#include "screens/number_login.h"

#include <cstring>

#include "api/bff_client_errors.h"
#include "core/input_formatters.h"
#include "core/log.h"
#include "widgets/entry_hint.h"
#include "widgets/page_scroller.h"
#include "widgets/reserved_line.h"

namespace kivaro {

NumberLoginScreen::NumberLoginScreen(SessionNotifier& session, Router& router,
                                     StateHolder<LocaleState>& locale)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      router_(router),
      locale_(locale),
      backBar_(*this, [this] { router_.go("/welcome"); }) {
  get_style_context()->add_class("number-login");
  pack_start(backBar_, Gtk::PACK_SHRINK);

  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.set_vexpand(true);
  column_.set_size_request(440, -1);
  column_.set_margin_start(24);
  column_.set_margin_end(24);
  heading_.get_style_context()->add_class("title-large");
  subtitle_.get_style_context()->add_class("body-medium");
  subtitle_.get_style_context()->add_class("muted");
  for (Gtk::Label* l : {&heading_, &subtitle_}) {
    l->set_line_wrap(true);
    l->set_justify(Gtk::JUSTIFY_CENTER);
    l->set_max_width_chars(48);
  }
  subtitle_.set_margin_top(8);

  // Large tabular figures with wide spacing, so the four groups read at a glance.
  css_ = Gtk::CssProvider::create();
  // The provider is added only to this entry's style context, so the large figures apply to this
  // field alone.
  css_->load_from_data(
      "entry { font-size: 26px; letter-spacing: 3px; font-feature-settings: \"tnum\"; "
      "min-height: 56px; }");
  field_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  field_.set_alignment(Gtk::ALIGN_CENTER);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  field_.set_margin_top(28);
  keepHintWhileFocused(field_);
  // Enter is handled by the activate handler connected below rather than by a window default.
  field_.set_activates_default(false);
  styleFieldError(error_);
  signIn_.set_margin_top(20);
  lost_.set_margin_top(6);
  lost_.set_halign(Gtk::ALIGN_CENTER);

  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  column_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  column_.pack_start(field_, Gtk::PACK_SHRINK);
  column_.pack_start(*Gtk::make_managed<ReservedLine>(error_), Gtk::PACK_SHRINK);
  column_.pack_start(signIn_, Gtk::PACK_SHRINK);
  column_.pack_start(lost_, Gtk::PACK_SHRINK);
  pack_start(*makeScrollable(column_), Gtk::PACK_EXPAND_WIDGET);

  // Connected through the C API because the handler has to write the caret back through the
  // position pointer and stop the emission.
  g_signal_connect(field_.gobj(), "insert-text", G_CALLBACK(&NumberLoginScreen::onInsertText),
                   this);
  field_.signal_changed().connect([this] { onChanged(); });
  field_.signal_activate().connect([this] { submit(); });
  signIn_.signal_clicked().connect([this] { submit(); });
  lost_.signal_clicked().connect([this] { router_.go("/recovery"); });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { field_.grab_focus(); });
}

NumberLoginScreen::~NumberLoginScreen() = default;

std::string NumberLoginScreen::digits() const {
  std::string text = field_.get_text();
  std::string out;
  // Only spaces are dropped, so any other character the formatter let through still counts toward
  // the 16.
  for (char c : text)
    if (c != ' ') out += c;
  return out;
}

// Typing and pasting: the grouped result replaces the insertion, and the caret goes to the end
// (the entry moves the caret after an insertion itself, so it is told the new end here).
void NumberLoginScreen::onInsertText(GtkEditable* editable, const gchar* text, gint length,
                                     gint* position, gpointer self) {
  auto* screen = static_cast<NumberLoginScreen*>(self);
  // The set_text in showFormatted emits insert-text as well; formatting_ lets that inner insertion
  // through untouched.
  if (screen->formatting_) return;
  std::string before = gtk_entry_get_text(GTK_ENTRY(editable));
  // GTK gives the position in characters; it is turned into a byte offset to splice the UTF-8
  // text.
  const char* at = g_utf8_offset_to_pointer(before.c_str(), *position);
  size_t offset = size_t(at - before.c_str());
  // A negative length means the inserted text ends at its NUL.
  std::string inserted(text, length < 0 ? std::strlen(text) : size_t(length));
  std::string after = before.substr(0, offset) + inserted + before.substr(offset);
  TextEditingValue next = GroupedInputFormatter::accountNumber().formatEditUpdate(
      TextEditingValue{before, *position, *position},
      TextEditingValue{after, *position + int(g_utf8_strlen(inserted.c_str(), -1)),
                       *position + int(g_utf8_strlen(inserted.c_str(), -1))});
  // The raw insertion is dropped; the formatted text goes in through showFormatted instead.
  g_signal_stop_emission_by_name(editable, "insert-text");
  screen->showFormatted(next.text);
  *position = next.selectionEnd;
}

void NumberLoginScreen::showFormatted(const std::string& text) {
  // set_text is skipped when nothing changes, avoiding an extra changed signal; lastText_ is
  // updated either way.
  if (text != std::string(field_.get_text())) {
    formatting_ = true;
    field_.set_text(text);
    formatting_ = false;
  }
  lastText_ = text;
  field_.set_position(-1);
  render();
}

// Deletions: the rest is regrouped (deleting inside a group shifts the later digits).
void NumberLoginScreen::onChanged() {
  // Ignores the changed signal that showFormatted's own set_text causes.
  if (formatting_) return;
  std::string now = field_.get_text();
  int caret = field_.get_position();
  // After a deletion only the new caret is known, so it serves as the caret of both the old and
  // the new value.
  TextEditingValue next = GroupedInputFormatter::accountNumber().formatEditUpdate(
      TextEditingValue{lastText_, caret, caret}, TextEditingValue{now, caret, caret});
  if (next.text != now) {
    showFormatted(next.text);
    return;
  }
  lastText_ = now;
  render();
}

void NumberLoginScreen::submit() {
  std::string d = digits();
  // Any count but 16 does nothing; render() keeps the button insensitive in the same case.
  if (d.size() != 16) return;
  // A second Enter while the first sign-in is on the wire would send the number twice.
  if (busy_) return;
  scope_.spawn(signIn(d), "signing in");
}

void NumberLoginScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  backBar_.setLabel(l10n.back());
  heading_.set_text(l10n.loginTitle());
  subtitle_.set_text(l10n.loginSubtitle());
  field_.set_placeholder_text(l10n.accountNumberHint());
  setAccessibleName(field_, l10n.loginTitle());
  signIn_.setText(l10n.loginSignIn());
  lost_.setText(l10n.loginLostNumber());
  error_.set_text(errorText_ ? errorText_(l10n) : "");
  error_.set_visible(bool(errorText_));
  signIn_.setBusy(busy_);
  // Recomputed at each redraw, so every keystroke updates the button through onChanged or
  // showFormatted.
  signIn_.set_sensitive(!busy_ && digits().size() == 16);
  lost_.set_sensitive(!busy_);
}

// On success `error` stays empty, so the error line is cleared and nothing else happens here.
Task<void> NumberLoginScreen::signIn(std::string digits) {
  busy_ = true;
  errorText_ = nullptr;
  render();
  std::function<std::string(const AppLocalizations&)> error;
  try {
    co_await session_.loginWithNumber(digits);
  } catch (const InvalidAccountNumberException&) {
    error = [](const AppLocalizations& l) { return l.errorInvalidAccountNumber(); };
  } catch (const ThrottledException& e) {
    // The wait is captured by value, so the message can be reworded after a language change.
    error = [s = e.seconds](const AppLocalizations& l) { return l.errorThrottled(s); };
  } catch (...) {
    logSwallowed("signing in");
    error = [](const AppLocalizations& l) { return l.errorGeneric(); };
  }
  // Each branch, success included, ends here, so busy_ is always cleared and the error reflects
  // only this attempt.
  errorText_ = std::move(error);
  busy_ = false;
  render();
}

}  // namespace kivaro
