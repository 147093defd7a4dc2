#include "widgets/redeem_sheet.h"

#include <glibmm/main.h>

#include <algorithm>

#include "api/bff_client_errors.h"
#include "core/async/spawn.h"
#include "core/input_formatters.h"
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
  field_.set_alignment(0.5);
  field_.set_width_chars(24);
  field_.set_max_length(0);
  field_.set_input_hints(Gtk::INPUT_HINT_UPPERCASE_CHARS | Gtk::INPUT_HINT_NO_SPELLCHECK |
                         Gtk::INPUT_HINT_NO_EMOJI);
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  {
    // Tabular figures and letter spacing 1.5 for the code.
    auto attrs = Pango::AttrList();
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

  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // Focused when the sheet opens.
  signal_map().connect([this] { field_.grab_focus(); });
}

RedeemSheet::~RedeemSheet() {
  *alive_ = false;
}

std::string RedeemSheet::raw() const {
  std::string text = field_.get_text();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

bool RedeemSheet::canSubmit() const {
  return !busy_ && raw().size() == 16;
}

void RedeemSheet::onFieldChanged() {
  if (formatting_) return;
  std::string text = field_.get_text();
  std::string formatted = GroupedInputFormatter::prepaidCode().format(text);
  if (formatted != text) {
    formatting_ = true;
    field_.set_text(formatted);
    formatting_ = false;
    // After the entry has finished inserting, the caret goes to the end.
    Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock() && *alive.lock()) field_.set_position(-1);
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
  spawn(run(this, alive_, session_.shared_from_this(), field_.get_text()));
}

Task<void> RedeemSheet::run(RedeemSheet* self, std::shared_ptr<bool> alive,
                            std::shared_ptr<SessionNotifier> session, std::string code) {
  // Taken before the wait: the success message is shown even if the sheet went away meanwhile.
  auto message = self->message_;
  StateHolder<LocaleState>& locale = self->locale_;
  std::optional<RedeemOutcome> outcome;
  std::optional<std::string> failure;
  try {
    outcome = co_await session->redeem(code);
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
  if (outcome && message)
    message(locale.state().localizations().redeemMonthsAdded(outcome->months));
  if (!*alive) co_return;
  self->busy_ = false;
  if (outcome) {
    if (self->close_) self->close_();
    co_return;
  }
  self->errorText_ = failure;
  self->render();
}

void RedeemSheet::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  title_.set_text(l10n.redeemTitle());
  field_.set_placeholder_text(l10n.redeemCodeHint());
  field_.get_accessible()->set_name(l10n.redeemTitle());
  buttonLabel_.set_text(l10n.redeem());
  button_.get_accessible()->set_name(l10n.redeem());
  buttonFace_.set_visible_child(busy_ ? "busy" : "label");
  button_.set_sensitive(canSubmit());
  error_.set_text(errorText_.value_or(""));
  error_.set_visible(errorText_.has_value());
}

Task<void> showRedeemSheet(Gtk::Widget& screen, SessionNotifier& session,
                           StateHolder<LocaleState>& locale, const ColorScheme& scheme) {
  OverlayHost* host = OverlayHost::of(screen);
  if (!host) co_return;
  AliveToken hostAlive(*host);
  std::unique_ptr<RedeemSheet> sheet;
  sheet = std::make_unique<RedeemSheet>(
      session, locale, scheme,
      [host, hostAlive, &sheet] {
        if (hostAlive.alive()) host->closeSheet(sheet.get());
      },
      [host, hostAlive](const std::string& text) {
        if (hostAlive.alive()) host->showMessage(text);
      });
  co_await host->presentSheet(*sheet);
}

}  // namespace kivaro
