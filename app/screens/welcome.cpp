/*
 * Builds the first-run page: a glowing brand mark, a title and a tagline centred between two
 * flexible gaps. Below them are buttons to create an account, go to /login or open the channel,
 * all inside a vertical scroller. Creating an account and opening the channel run as coroutines on
 * scope_. createAccount sets busy_, which render() turns into a busy, insensitive create button
 * and an insensitive login button until the call ends. Success routes to /reveal, and failures
 * become a localised message through showMessage_. render() also reruns on every locale change.
 */
#include "screens/welcome.h"

#include <gtkmm/drawingarea.h>

#include <cmath>

#include "api/bff_client_errors.h"
#include "core/log.h"
#include "splash/face_drawing.h"

namespace kivaro {

namespace {
// The brand mark on a soft circular glow of the primary colour.
class GlowingMark : public Gtk::DrawingArea {
 public:
  // The mark's size and the glow's width in px; the widget asks for 88 + 2 × 56 = 200 px square,
  // so the glow fits around the mark.
  static constexpr int kMark = 88, kGlow = 56;
  explicit GlowingMark(Argb color) : color_(color) {
    set_size_request(kMark + 2 * kGlow, kMark + 2 * kGlow);
    set_halign(Gtk::ALIGN_CENTER);
  }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    double w = get_allocated_width(), h = get_allocated_height();
    double cx = w / 2, cy = h / 2, r = kMark / 2.0 + kGlow;
    auto glow = Cairo::RadialGradient::create(cx, cy, 0, cx, cy, r);
    // Takes the red, green and blue bytes of the ARGB value as 0..1; the alpha byte is not used.
    double red = ((color_ >> 16) & 0xFF) / 255.0, green = ((color_ >> 8) & 0xFF) / 255.0,
           blue = (color_ & 0xFF) / 255.0;
    // The glow fades from 30% opacity at the centre to 10% at 55% of the radius (44 + 56 = 100 px)
    // and to nothing at the edge.
    glow->add_color_stop_rgba(0, red, green, blue, 0.30);
    glow->add_color_stop_rgba(0.55, red, green, blue, 0.10);
    glow->add_color_stop_rgba(1, red, green, blue, 0);
    cr->set_source(glow);
    cr->arc(cx, cy, r, 0, 2 * M_PI);
    cr->fill();
    // Moves the origin to the mark's top-left corner so the mark is drawn centred in the widget.
    cr->translate(cx - kMark / 2.0, cy - kMark / 2.0);
    paintKivaroMark(cr->cobj(), kMark, color_);
    return true;
  }

 private:
  Argb color_;
};

Gtk::Box* flexibleGap() {
  auto* gap = Gtk::make_managed<Gtk::Box>();
  gap->set_vexpand(true);
  // Expands to share the spare height with the other gap, and never shrinks below 24 px.
  gap->set_size_request(-1, 24);
  return gap;
}
}  // namespace

WelcomeScreen::WelcomeScreen(SessionNotifier& session, Router& router,
                             StateHolder<LocaleState>& locale, const ColorScheme& scheme,
                             ShowMessage showMessage, OpenChannel opener)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      session_(session),
      router_(router),
      locale_(locale),
      showMessage_(std::move(showMessage)),
      openChannel_(std::move(opener)) {
  get_style_context()->add_class("welcome");
  page_.set_margin_start(32);
  page_.set_margin_end(32);
  page_.set_margin_bottom(24);

  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  column->set_halign(Gtk::ALIGN_CENTER);
  column->pack_start(*Gtk::make_managed<GlowingMark>(scheme.primary), Gtk::PACK_SHRINK);
  title_.get_style_context()->add_class("display-large");
  title_.set_margin_top(8);
  tagline_.get_style_context()->add_class("body-medium");
  tagline_.get_style_context()->add_class("muted");
  tagline_.set_margin_top(10);
  tagline_.set_justify(Gtk::JUSTIFY_CENTER);
  tagline_.set_line_wrap(true);
  column->pack_start(title_, Gtk::PACK_SHRINK);
  column->pack_start(tagline_, Gtk::PACK_SHRINK);

  // Brand, title and line sit centred between two equal gaps; the buttons stay at the bottom.
  page_.pack_start(*flexibleGap(), Gtk::PACK_EXPAND_WIDGET);
  page_.pack_start(*column, Gtk::PACK_SHRINK);
  page_.pack_start(*flexibleGap(), Gtk::PACK_EXPAND_WIDGET);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  actions->set_halign(Gtk::ALIGN_CENTER);
  actions->set_size_request(360, -1);
  actions->pack_start(create_, Gtk::PACK_SHRINK);
  actions->pack_start(haveAccount_, Gtk::PACK_SHRINK);
  channel_.set_halign(Gtk::ALIGN_CENTER);
  actions->pack_start(channel_, Gtk::PACK_SHRINK);
  page_.pack_start(*actions, Gtk::PACK_SHRINK);

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(page_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  create_.signal_clicked().connect([this] {
    // busy_ ignores clicks while an account is already being created.
    if (busy_) return;
    scope_.spawn(createAccount(), "creating an account");
  });
  haveAccount_.signal_clicked().connect([this] { router_.go("/login"); });
  channel_.signal_clicked().connect(
      [this] { scope_.spawn(openChannel(), "opening the Telegram channel"); });

  show_all();
  localeSub_ = locale_.listen([this](const LocaleState&) { render(); });
  render();
  // The main control takes the keyboard whenever the page comes on screen.
  signal_map().connect([this] { create_.grab_focus(); });
}

WelcomeScreen::~WelcomeScreen() = default;

void WelcomeScreen::render() {
  const AppLocalizations& l10n = locale_.state().localizations();
  title_.set_text(l10n.appTitle());
  tagline_.set_text(l10n.welcomeTagline());
  create_.setText(l10n.welcomeCreateAccount());
  haveAccount_.setText(l10n.welcomeHaveAccount());
  channel_.setText(l10n.telegramChannel());
  create_.setBusy(busy_);
  create_.set_sensitive(!busy_);
  haveAccount_.set_sensitive(!busy_);
}

Task<void> WelcomeScreen::createAccount() {
  busy_ = true;
  render();
  std::optional<std::string> message;
  bool created = false;
  try {
    co_await session_.createAccount();
    created = true;
  } catch (const ThrottledException& e) {
    // A throttled call carries the wait in seconds, which goes into the message.
    message = locale_.state().localizations().errorThrottled(e.seconds);
  } catch (...) {
    logSwallowed("creating an account");
    message = locale_.state().localizations().errorGeneric();
  }
  // The account itself is the session's: it is kept even if this screen is gone by now, and
  // then this step never runs. The route changes on a later turn, after this step has ended.
  if (created) router_.go("/reveal");
  // The message is shown only when a showMessage callback was given.
  if (message && showMessage_) showMessage_(*message);
  // Cleared only after the route change and the message, so the buttons stay disabled throughout.
  busy_ = false;
  render();
}

Task<void> WelcomeScreen::openChannel() {
  bool opened = false;
  try {
    // With no opener, opened stays false and the fallback message shows.
    if (openChannel_) opened = co_await openChannel_();
  } catch (...) {
    logSwallowed("opening a link");
    opened = false;
  }
  // Opening the link succeeded, so nothing is shown.
  if (opened) co_return;
  if (showMessage_) showMessage_(locale_.state().localizations().couldNotOpenChannel());
}

}  // namespace kivaro
