/*
 * Builds the splash page: a SplashFace whose ring shows while the session is restored, with an
 * error panel packed under it that holds a title, a body, a selectable detail line and a Retry
 * button. The constructor subscribes render() to both the session and the locale StateHolders.
 * render() rereads both states on each call and switches between the ring and the panel by whether
 * storageError holds a value. Retry only forwards to the callback given at construction, if there
 * is one.
 */
#include "screens/splash.h"

namespace kivaro {

namespace {
// An empty box of fixed height used as vertical spacing; the width of -1 leaves its width to the
// layout.
void spacer(Gtk::Box& box, int height) {
  auto* gap = Gtk::make_managed<Gtk::Box>();
  gap->set_size_request(-1, height);
  box.pack_start(*gap, Gtk::PACK_SHRINK);
}
}  // namespace

SplashScreen::SplashScreen(StateHolder<SessionState>& session, StateHolder<LocaleState>& locale,
                           const ColorScheme& scheme, std::function<void()> retry)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      locale_(locale),
      onRetry_(std::move(retry)),
      face_(scheme) {
  get_style_context()->add_class("splash");

  errorPanel_.set_margin_start(32);
  errorPanel_.set_margin_end(32);
  title_.get_style_context()->add_class("title-medium");
  body_.get_style_context()->add_class("body-medium");
  body_.get_style_context()->add_class("muted");
  detail_.get_style_context()->add_class("body-small");
  detail_.get_style_context()->add_class("muted");
  for (Gtk::Label* l : {&title_, &body_, &detail_}) {
    l->set_line_wrap(true);
    l->set_justify(Gtk::JUSTIFY_CENTER);
    l->set_max_width_chars(60);
    // Only the detail line is selectable, so the raw error code can be copied.
    l->set_selectable(l == &detail_);
  }
  errorPanel_.pack_start(title_, Gtk::PACK_SHRINK);
  spacer(errorPanel_, 10);
  errorPanel_.pack_start(body_, Gtk::PACK_SHRINK);
  spacer(errorPanel_, 6);
  errorPanel_.pack_start(detail_, Gtk::PACK_SHRINK);
  spacer(errorPanel_, 18);
  retry_.set_relief(Gtk::RELIEF_NONE);
  retry_.get_style_context()->add_class("text");
  retry_.set_halign(Gtk::ALIGN_CENTER);
  retry_.signal_clicked().connect([this] {
    if (onRetry_) onRetry_();
  });
  errorPanel_.pack_start(retry_, Gtk::PACK_SHRINK);
  errorPanel_.show_all();
  // show_all has just made the panel's children visible; no_show_all then keeps a later show_all
  // on the screen from overriding the panel's visibility, which render() alone decides.
  errorPanel_.set_no_show_all(true);
  // The ring is excluded from show_all for the same reason.
  face_.ring().set_no_show_all(true);
  face_.pack_start(errorPanel_, Gtk::PACK_SHRINK);
  pack_start(face_, Gtk::PACK_EXPAND_WIDGET);

  sessionSub_ = session_.listen([this](const SessionState&) { render(); });
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  // The first render, before either state has changed.
  render();
}

void SplashScreen::render() {
  const SessionState& s = session_.state();
  const AppLocalizations& l10n = locale_.state().localizations();
  title_.set_text(l10n.keyringErrorTitle());
  body_.set_text(l10n.keyringErrorBody());
  retry_.set_label(l10n.retry());
  // The keyring's own error code, never translated.
  detail_.set_text(s.storageError.value_or(""));
  // An error shows the panel and hides the ring; no error does the reverse, so exactly one of the
  // two is visible.
  errorPanel_.set_visible(s.storageError.has_value());
  face_.ring().set_visible(!s.storageError.has_value());
}

}  // namespace kivaro
