/*
 * Implements the prepaid-code sheet. The entry reformats itself through the prepaid-code formatter
 * as it changes. submit starts one redemption at a time in the sheet's task scope. run turns the
 * session's answer or exception into either a message and close, or an error under the field.
 * render writes the texts, the button's face and its sensitivity from busy_, errorText_ and the
 * locale. showRedeemSheet owns the sheet until it has closed and any redemption has settled.
 */
#include "widgets/redeem_sheet.h"

#include <glibmm/main.h>

#include <algorithm>

#include "api/bff_client_errors.h"
#include "core/input_formatters.h"
#include "widgets/entry_hint.h"
#include "widgets/form_controls.h"
#include "widgets/messages.h"

namespace kivaro {

RedeemSheet::RedeemSheet(SessionNotifier& session, StateHolder<LocaleState>& locale,
                         const ColorScheme& scheme, std::function<void()> close,
                         std::function<void(const std::string&)> message)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      session_(session),
      locale_(locale),
      close_(std::move(close)),
      message_(std::move(message)),
      ring_(20, 2.5, scheme.onPrimary) {
  get_style_context()->add_class("redeem-sheet");
  title_.get_style_context()->add_class("title-large");
  title_.set_xalign(0);
  pack_start(title_, Gtk::PACK_SHRINK);

  field_.set_margin_top(20);
  keepHintWhileFocused(field_);
  field_.set_alignment(0.5);
  field_.set_width_chars(24);
  // Zero means no length limit; the 16-character rule is checked on raw() in canSubmit and submit
  // instead.
  field_.set_max_length(0);
  field_.set_input_hints(Gtk::INPUT_HINT_UPPERCASE_CHARS | Gtk::INPUT_HINT_NO_SPELLCHECK |
                         Gtk::INPUT_HINT_NO_EMOJI);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  {
    // Tabular figures and letter spacing 1.5 for the code.
    auto attrs = Pango::AttrList();
    // Letter spacing is given in Pango units, so 1.5 points is int(1.5 * PANGO_SCALE) = 1536.
    auto spacing = Pango::Attribute::create_attr_letter_spacing(int(1.5 * PANGO_SCALE));
    attrs.insert(spacing);
    auto features = Pango::Attribute::create_attr_font_features("tnum");
    attrs.insert(features);
    field_.set_attributes(attrs);
  }
  field_.signal_changed().connect([this] { onFieldChanged(); });
  field_.signal_activate().connect([this] { submit(); });
  pack_start(field_, Gtk::PACK_SHRINK);

  styleFieldError(error_);
  error_.set_xalign(0);
  error_.set_margin_start(14);
  pack_start(error_, Gtk::PACK_SHRINK);

  buttonFace_.add(buttonLabel_, "label");
  buttonFace_.add(ring_, "busy");
  buttonFace_.set_homogeneous(false);
  button_.add(buttonFace_);
  button_.get_style_context()->add_class("filled");
  button_.set_size_request(-1, 52);
  button_.set_margin_top(20);
  button_.signal_clicked().connect([this] { submit(); });
  pack_start(button_, Gtk::PACK_SHRINK);
  set_size_request(440, -1);
  show_all();

  // Each locale change re-renders, so every text follows a language switch while the sheet is
  // open.
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // Focused when the sheet opens.
  signal_map().connect([this] { field_.grab_focus(); });
}

RedeemSheet::~RedeemSheet() {
  caretToEnd_.disconnect();
}

std::string RedeemSheet::raw() const {
  std::string text = field_.get_text();
  // Only dashes are removed: ABCD-EFGH-IJKL-MNOP gives the 16 characters that canSubmit accepts.
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

bool RedeemSheet::canSubmit() const {
  return !busy_ && raw().size() == 16;
}

void RedeemSheet::onFieldChanged() {
  // set_text below emits changed again; this flag keeps that nested call from reformatting.
  if (formatting_) return;
  std::string text = field_.get_text();
  std::string formatted = GroupedInputFormatter::prepaidCode().format(text);
  if (formatted != text) {
    formatting_ = true;
    field_.set_text(formatted);
    formatting_ = false;
    // After the entry has finished inserting, the caret goes to the end.
    caretToEnd_.disconnect();
    // The entry's own insertion, still under way, can override the immediate set_position below.
    // The idle call repeats it once that insertion is done, and a newer change first cancels any
    // pending call.
    caretToEnd_ = Glib::signal_idle().connect([this] {
      field_.set_position(-1);
      return false;
    });
    field_.set_position(-1);
  }
  // The button follows the field; the error text stays.
  render();
}

void RedeemSheet::submit() {
  // Enter while a redemption is under way would send the same code twice.
  if (busy_ || raw().size() != 16) return;
  busy_ = true;
  errorText_.reset();
  render();
  // A fresh latch for each redemption: settled waits on it until run has dealt with the answer.
  idle_ = std::make_shared<Latch>();
  scope_.spawn(run(field_.get_text()), "redeeming a code");
}

Task<void> RedeemSheet::settled() {
  // Completes at once when no redemption was started, or when run has already handed off the
  // latch.
  if (auto idle = idle_) co_await idle->wait();
}

Task<void> RedeemSheet::run(std::string code) {
  StateHolder<LocaleState>& locale = locale_;
  std::optional<RedeemOutcome> outcome;
  std::optional<std::string> failure;
  // Each known exception maps to its own localized reason, and anything else to the generic text.
  try {
    outcome = co_await session_.redeem(code);
  } catch (const RedeemInvalidCodeException&) {
    failure = locale.state().localizations().errorRedeemInvalid();
  } catch (const RedeemAlreadyUsedException&) {
    failure = locale.state().localizations().errorRedeemUsed();
  } catch (const AccountDisabledException&) {
    failure = locale.state().localizations().errorAccountDisabled();
  } catch (const ThrottledException& e) {
    failure = locale.state().localizations().errorThrottled(e.seconds);
  } catch (...) {
    failure = locale.state().localizations().errorGeneric();
  }
  if (outcome && message_)
    message_(locale.state().localizations().redeemMonthsAdded(outcome->months));
  busy_ = false;
  // Told on a later turn: whoever waits may destroy the sheet, and this step with it.
  if (auto idle = std::move(idle_)) Glib::signal_idle().connect_once([idle] { idle->set(); });
  if (outcome) {
    if (close_) close_();
    co_return;
  }
  // The reason stays under the field, with the code kept, until the next submit clears it.
  errorText_ = failure;
  render();
}

void RedeemSheet::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  title_.set_text(l10n.redeemTitle());
  field_.set_placeholder_text(l10n.redeemCodeHint());
  field_.get_accessible()->set_name(l10n.redeemTitle());
  buttonLabel_.set_text(l10n.redeem());
  button_.get_accessible()->set_name(l10n.redeem());
  // The ring ticks only while mapped, so showing the label page also stops its animation.
  buttonFace_.set_visible_child(busy_ ? "busy" : "label");
  button_.set_sensitive(canSubmit());
  error_.set_text(errorText_.value_or(""));
  error_.set_visible(errorText_.has_value());
}

Task<void> showRedeemSheet(Gtk::Widget& screen, SessionNotifier& session,
                           StateHolder<LocaleState>& locale, const ColorScheme& scheme) {
  // The host is around the screen, so it outlives this step, which the screen's scope owns.
  OverlayHost* host = OverlayHost::of(screen);
  // Without a host the screen is in no window, so the step ends without building a sheet.
  if (!host) co_return;
  std::unique_ptr<RedeemSheet> sheet;
  // The close callback captures the unique_ptr by reference because the callback is built before
  // the assignment. Passing the pointer to closeSheet closes only this sheet, not one opened
  // later.
  sheet = std::make_unique<RedeemSheet>(
      session, locale, scheme, [host, &sheet] { host->closeSheet(sheet.get()); },
      [host](const std::string& text) { host->showMessage(text); });
  const AppLocalizations& l10n = locale.state().localizations();
  SheetHandleTexts handle{l10n.sheetClose(), l10n.sheetCloseHint()};
  co_await host->presentSheet(*sheet, handle);
  // Closed while a code was on its way: the sheet stays off screen until the answer is shown.
  co_await sheet->settled();
}

}  // namespace kivaro
