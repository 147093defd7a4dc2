#include "app.h"

#include <glibmm/main.h>
#include <gtkmm/label.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <cstdlib>

#include "core/links.h"
#include "root/screen_deps.h"
#include "screens/devices.h"
#include "screens/link_email.h"
#include "screens/number_login.h"
#include "screens/number_reveal.h"
#include "screens/recovery_code.h"
#include "screens/recovery_email.h"
#include "screens/splash.h"
#include "screens/split_tunnel.h"
#include "screens/welcome.h"
#include "widgets/overlay_host.h"
#include "widgets/page_scroller.h"

namespace kivaro {

namespace {
// A screen outside the main shell, on a message layer of its own: `build` receives what shows a
// transient message at the bottom of the window and returns the (managed) screen. With
// `scrolls`, the screen goes into a scroller first (for screens that do not scroll whole).
std::unique_ptr<OverlayHost> withMessageLayer(Clock& clock, const ColorScheme& scheme,
                                              const std::function<Gtk::Widget*(ShowMessage)>& build,
                                              bool scrolls = false) {
  auto host = std::make_unique<OverlayHost>(clock, scheme);
  OverlayHost* layer = host.get();
  Gtk::Widget* screen = build([layer](const std::string& text) { layer->showMessage(text); });
  host->setContent(scrolls ? *makeScrollable(*screen) : *screen);
  screen->show();
  return host;
}

// The message layer a screen shows its transient messages on.
OverlayHost* messageLayerOf(Gtk::Widget* screen) {
  if (auto* shell = dynamic_cast<MainShell*>(screen)) return &shell->overlay();
  return dynamic_cast<OverlayHost*>(screen);
}
}  // namespace

KivaroApp::KivaroApp(AppContext& context) : Gtk::Box(Gtk::ORIENTATION_VERTICAL), context_(context) {
  get_style_context()->add_class("kivaro-root");
  debugRoutes_ = std::getenv("KIVARO_DEBUG_ROUTES") != nullptr;

  // The dark theme is always in use; the light one is built alongside it.
  css_ = Gtk::CssProvider::create();
  css_->load_from_data(dark_.css());
  if (auto screen = Gdk::Screen::get_default()) {
    Gtk::StyleContext::add_provider_for_screen(screen, css_,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // The controllers exist already (the context built them in order); the view follows the router.
  view_ = std::make_unique<RouterView>(context_.router, context_.locale, routes());
  view_->onShown([this](const std::string& path) { shown(path); });
  shown(view_->shownPath());
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

KivaroApp::~KivaroApp() {
  activeConn_.disconnect();
  if (auto screen = Gdk::Screen::get_default())
    Gtk::StyleContext::remove_provider_for_screen(screen, css_);
}

std::map<std::string, PageBuilder> KivaroApp::routes() {
  std::map<std::string, PageBuilder> table;
  table["/"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    SessionNotifier& session = context_.session;
    return std::make_unique<SplashScreen>(session, context_.locale, dark_.scheme,
                                          [&session] { session.startRetryBootstrap(); });
  };
  // Messages on the welcome and reveal screens sit above their main button.
  table["/welcome"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    WelcomeScreen* screen = nullptr;
    auto host = withMessageLayer(context_.clock(), dark_.scheme, [&](ShowMessage show) {
      return screen = Gtk::make_managed<WelcomeScreen>(
                 context_.session, context_.router, context_.locale, dark_.scheme, std::move(show),
                 [opener = context_.urlOpener()] { return openTelegramChannel(opener); });
    });
    host->setMessageAnchor(&screen->createButton());
    return host;
  };
  table["/login"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<NumberLoginScreen>(context_.session, context_.router, context_.locale);
  };
  table["/reveal"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    NumberRevealScreen* screen = nullptr;
    auto host = withMessageLayer(context_.clock(), dark_.scheme, [&](ShowMessage show) {
      return screen = Gtk::make_managed<NumberRevealScreen>(context_.session, context_.router,
                                                            context_.locale, std::move(show));
    });
    host->setMessageAnchor(&screen->savedButton());
    return host;
  };
  table["/recovery"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<RecoveryEmailScreen>(context_.session, context_.router,
                                                 context_.locale);
  };
  // The guard sends a navigation without its hand-over to "/recovery", so extra is set here.
  table["/recovery/code"] = [this](const Page& page) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<RecoveryCodeScreen>(context_.session, context_.router, context_.locale,
                                                context_.clock(), page.extra.value());
  };
  table["/app"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<MainShell>(mainShellDeps(context_), dark_.scheme);
  };
  table["/app/devices"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    return withMessageLayer(
        context_.clock(), dark_.scheme,
        [this](ShowMessage show) {
          Providers& p = context_.providers();
          return Gtk::make_managed<DevicesScreen>(p.devicesProvider.watch(),
                                                  p.bffClientProvider.read(), context_.session,
                                                  context_.locale, dark_.scheme, std::move(show));
        },
        true);
  };
  table["/app/split-tunnel"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    auto host = std::make_unique<OverlayHost>(context_.clock(), dark_.scheme);
    auto* screen =
        Gtk::make_managed<SplitTunnelScreen>(context_.vpn, context_.locale, dark_.scheme, *host);
    host->setContent(*makeScrollable(*screen));
    screen->show();
    return host;
  };
  // "Recovery email linked" goes to the screen the page returns to, so it outlasts the page
  // (or, when the page was left before the answer came, to the screen shown by then).
  table["/app/email"] = [this](const Page&) -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<LinkEmailScreen>(
        context_.session, context_.locale, context_.clock(), [this] { context_.router.pop(); },
        [this](const std::string& text) {
          Gtk::Widget* target =
              view_->shownPath() == "/app/email" ? view_->screenBelowTop() : view_->currentScreen();
          if (OverlayHost* layer = messageLayerOf(target)) layer->showMessage(text);
        });
  };
  // Every other screen shows what GTK draws itself, in its dark variant.
  for (auto& [path, build] : table) {
    if (path == "/" || path == "/welcome") continue;
    build = [this, build = std::move(build)](const Page& page) {
      useDarkVariant();
      return build(page);
    };
  }
  return table;
}

void KivaroApp::shown(const std::string& path) {
  if (debugRoutes_) std::fprintf(stderr, "kivaro: route %s\n", path.c_str());
  if (path == "/welcome" && !darkVariant_)
    Glib::signal_idle().connect_once(sigc::mem_fun(*this, &KivaroApp::useDarkVariant),
                                     Glib::PRIORITY_LOW);
}

// GTK's own dark variant, for what the app's style leaves to GTK (entries, menus, popovers).
// Asking for it re-reads the whole GTK theme, a fifth of a bare window's start; the splash and the
// welcome screen show nothing of it, so it comes once the welcome screen is up, or before any
// other screen is built.
void KivaroApp::useDarkVariant() {
  if (darkVariant_) return;
  darkVariant_ = true;
  if (auto settings = Gtk::Settings::get_default())
    settings->property_gtk_application_prefer_dark_theme() = true;
}

void KivaroApp::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  activeConn_.disconnect();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window || !window->get_is_toplevel()) return;
  window->set_title(kTitle);
  onWindowActive(window->is_active());
  activeConn_ = window->property_is_active().signal_changed().connect(
      [this, window] { onWindowActive(window->is_active()); });
}

void KivaroApp::showMessage(const std::string& text) {
  if (OverlayHost* layer = messageLayerOf(view_->currentScreen())) layer->showMessage(text);
}

void KivaroApp::onWindowActive(bool active) {
  // Back in the foreground: bring the account data up to date, without waiting.
  if (foreground_.update(active)) context_.session.startRefresh();
}

}  // namespace kivaro
