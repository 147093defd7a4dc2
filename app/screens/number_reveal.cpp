/*
 * Shows the session's account number in large tabular digits with a copy button and a QR tile, and
 * offers a button that moves on to "/app". The constructor builds the widget tree once. render()
 * then fills every text from the current session and locale state, and it runs again whenever
 * either holder changes. When the session has no number, render() hides the content and arranges a
 * single move to "/app" after the first drawn frame, guarded by leaving_. The destructor cuts
 * those pending connections.
 */
#include "screens/number_reveal.h"

#include <glibmm/main.h>
#include <gtkmm/clipboard.h>

#include "core/input_formatters.h"
#include "widgets/drawing.h"

namespace kivaro {

NumberRevealScreen::NumberRevealScreen(StateHolder<SessionState>& session, Router& router,
                                       StateHolder<LocaleState>& locale, ShowMessage showMessage)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      router_(router),
      locale_(locale),
      showMessage_(std::move(showMessage)) {
  get_style_context()->add_class("number-reveal");
  content_.set_halign(Gtk::ALIGN_CENTER);
  // The column is a fixed 460 pixels wide; -1 leaves the height to the content.
  content_.set_size_request(460, -1);
  setMargins(content_, {.top = 32, .bottom = 24, .start = 24, .end = 24});

  heading_.get_style_context()->add_class("title-large");
  content_.pack_start(heading_, Gtk::PACK_SHRINK);

  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  card->get_style_context()->add_class("card");
  card->set_margin_top(20);
  css_ = Gtk::CssProvider::create();
  // The "tnum" font feature gives every digit the same width, so the grouped digits line up and
  // don't shift from one number to another.
  css_->load_from_data(
      "label { font-size: 28px; font-weight: 700; letter-spacing: 3px; "
      "font-feature-settings: \"tnum\"; }");
  // The provider is added to this label's own style context, so the larger font reaches only the
  // number.
  number_.get_style_context()->add_provider(css_, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  number_.set_selectable(true);
  number_.set_margin_top(18);
  number_.set_margin_start(16);
  number_.set_margin_end(16);
  copy_.set_halign(Gtk::ALIGN_CENTER);
  copy_.set_margin_bottom(8);
  card->pack_start(number_, Gtk::PACK_SHRINK);
  card->pack_start(copy_, Gtk::PACK_SHRINK);
  content_.pack_start(*card, Gtk::PACK_SHRINK);

  qr_.set_margin_top(20);
  content_.pack_start(qr_, Gtk::PACK_SHRINK);

  onlyKey_.get_style_context()->add_class("body-medium");
  recoveryHint_.get_style_context()->add_class("body-small");
  recoveryHint_.get_style_context()->add_class("muted");
  for (Gtk::Label* l : {&onlyKey_, &recoveryHint_}) {
    l->set_line_wrap(true);
    l->set_justify(Gtk::JUSTIFY_CENTER);
    l->set_max_width_chars(52);
  }
  onlyKey_.set_margin_top(20);
  recoveryHint_.set_margin_top(10);
  content_.pack_start(onlyKey_, Gtk::PACK_SHRINK);
  content_.pack_start(recoveryHint_, Gtk::PACK_SHRINK);

  // The main button stays at the bottom of the page.
  auto* gap = Gtk::make_managed<Gtk::Box>();
  gap->set_vexpand(true);
  gap->set_size_request(-1, 24);
  content_.pack_start(*gap, Gtk::PACK_EXPAND_WIDGET);
  content_.pack_start(saved_, Gtk::PACK_SHRINK);

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(content_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  // Copies the raw number, not the grouped text the label shows. It does nothing if the session
  // has lost its number meanwhile, and the "copied" message is shown only when a callback was
  // given.
  copy_.signal_clicked().connect([this] {
    const auto& number = session_.state().accountNumber;
    if (!number) return;
    Gtk::Clipboard::get()->set_text(*number);
    if (showMessage_) showMessage_(locale_.state().localizations().copied());
  });
  saved_.signal_clicked().connect([this] { router_.go("/app"); });

  show_all();
  // This is set after show_all, so a later show_all from a container cannot show again the content
  // that render() hid for a missing number.
  content_.set_no_show_all(true);
  // Both listeners redraw the whole screen. Keeping their subscriptions ties the listening to the
  // screen's lifetime.
  sessionSub_ = session_.listen([this](const SessionState&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { saved_.grab_focus(); });
}

NumberRevealScreen::~NumberRevealScreen() {
  // Disconnects a pending draw hook and idle callback, so neither can call the router once the
  // screen is gone.
  drawn_.disconnect();
  leave_.disconnect();
}

void NumberRevealScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  const auto& number = session_.state().accountNumber;
  heading_.set_text(l10n.revealTitle());
  onlyKey_.set_text(l10n.revealOnlyKey());
  recoveryHint_.set_text(l10n.revealRecoveryHint());
  copy_.setText(l10n.copy());
  saved_.setText(l10n.revealSaved());
  number_.set_text(number ? groupDigits(*number) : "");
  // Screen readers hear the title followed by the grouped number. With no number they hear the
  // title and ": " alone.
  setAccessibleName(number_, l10n.revealTitle() + ": " + (number ? groupDigits(*number) : ""));
  qr_.setText(number.value_or(""));
  content_.set_visible(number.has_value());
  // Returns when there is a number or when the move is already arranged, so repeated renders add
  // no second hook.
  if (number || leaving_) return;
  // Nothing to show: one empty frame, then on to "/app" if this screen is still shown.
  leaving_ = true;
  // With true, the handler runs after the default drawing, and returning false lets drawing go on.
  // It disconnects itself so it fires once, and the idle callback returns false so the route
  // change happens once.
  drawn_ = signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        drawn_.disconnect();
        leave_ = Glib::signal_idle().connect([this] {
          router_.go("/app");
          return false;
        });
        return false;
      },
      true);
}

}  // namespace kivaro
