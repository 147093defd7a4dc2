// The panel indicator and the desktop notifications as a panel and a notification server see
// them: over the private session bus of the test run, with stand-ins owning the desktop's names.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>

#include "platform/desktop_notifications.h"
#include "presence/tray_indicator.h"
#include "state/locale.h"
#include "state/presence/hidden_start.h"
#include "state/presence/tunnel_alerts.h"
#include "state/session.h"
#include "state/vpn.h"
#include "support/desktop_bus.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/fake_tunnel_guard.h"
#include "support/fake_vpn_engine.h"
#include "support/log_capture.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"
#include "ui/ui_support.h"
#include "vpn/guard_rules.h"

using namespace kivaro;
namespace fs = std::filesystem;

namespace {

const std::string kIcons = std::string(KIVARO_BINARY_DIR) + "/launcher/icons";

// Warnings and criticals logged anywhere in the process since the log was last cleared.
std::vector<std::string> loggedProblems() {
  std::vector<std::string> problems;
  for (const auto& line : test::capturedLog())
    if (line.level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
      problems.push_back(line.message);
  return problems;
}

// The controllers as the app wires them: local backend, the real engine running the sing-box
// stand-in, a signed-in account, English texts.
struct Desk {
  test::DevBackendProcess backend;
  std::shared_ptr<SystemClock> clockPtr = std::make_shared<SystemClock>();
  test::TempDir home;
  test::Standins standins;
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;
  LocaleController locale{keyring, [](std::string_view name) -> std::optional<std::string> {
                            if (name == "LANG") return "en_US.UTF-8";
                            return std::nullopt;
                          }};

  Desk() {
    test::ensureGtk();
    engine = LinuxVpnEngine::create(
        test::appEngineOptions(clockPtr, home, standins, backend.url() + "/ip"));
    client = std::make_shared<BffClient>(*clockPtr, keyring, backend.url());
    vpn = VpnNotifier::create(*clockPtr, engine, client, keyring);
    session =
        SessionNotifier::create(client, [this]() -> Task<void> { co_await vpn->disconnect(); });
    runUntil([&] { return !session->state().loading; });
    runUntilDone(session->createAccount());
    runUntil([&] { return !session->registering(); });
  }
  ~Desk() {
    // What the controllers still run ends with them; a tunnel on its way up or down settles
    // first, so that the sing-box stopped here is the last one started.
    EXPECT_TRUE(runUntil([&] { return !vpn->state().busy(); }));
    session.reset();
    vpn.reset();
    if (engine->currentPid() != 0) runUntilDone(engine->stop());
  }
  bool reach(VpnStage stage) {
    return runUntil([&] { return vpn->state().stage == stage; }, std::chrono::seconds(20));
  }
};

// A registered application with the app's id, so GNotification has an id to send under. It
// lives as long as the program, as the launcher's does: GLib's freedesktop notification backend,
// once it has sent, crashes a later turn of the loop if its application is freed first.
GApplication* application() {
  static GApplication* app = [] {
    GApplication* a = g_application_new("com.kivarovpn.kivaro", G_APPLICATION_NON_UNIQUE);
    EXPECT_TRUE(g_application_register(a, nullptr, nullptr));
    return a;
  }();
  return app;
}

struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// The indicator as a panel reads it: item properties and the dbusmenu layout.
class PanelView {
 public:
  PanelView(GDBusConnection* bus, test::StatusNotifierWatcherDouble::Item item)
      : bus_(bus), item_(std::move(item)) {}

  std::string text(const std::string& property) const {
    GVariant* v =
        test::busProperty(bus_, item_.busName, item_.path, "org.kde.StatusNotifierItem", property);
    if (!v) return "(none)";
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }
  std::string icon() const { return text("IconName"); }

  std::vector<MenuEntry> menu() const {
    GVariant* reply =
        test::busCall(bus_, item_.busName, text("Menu"), "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuEntry> entries;
    if (!reply) return entries;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuEntry e;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &e.id);
      props = g_variant_get_child_value(child, 1);
      const gchar* s = nullptr;
      gboolean b = TRUE;
      gboolean visible = TRUE;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_lookup(props, "type", "&s", &s)) e.separator = g_strcmp0(s, "separator") == 0;
      g_variant_lookup(props, "visible", "b", &visible);
      if (visible) entries.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  // "Connect (on)", "—", "Show Kivaro VPN (on)", … : the menu in one readable line.
  std::string menuText() const {
    std::string out;
    for (const MenuEntry& e : menu()) {
      if (!out.empty()) out += " | ";
      out += e.separator ? "—" : e.label + (e.enabled ? " (on)" : " (off)");
    }
    return out;
  }

  void click(const std::string& label) const {
    for (const MenuEntry& e : menu()) {
      if (e.label != label) continue;
      GVariant* reply =
          test::busCall(bus_, item_.busName, text("Menu"), "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
      return;
    }
    ADD_FAILURE() << "no menu item " << label << " in " << menuText();
  }

  // Waits until the panel would show `icon` and the menu reads `menu`.
  bool shows(const std::string& icon, const std::string& menu) const {
    return runUntil([&] { return this->icon() == icon && menuText() == menu; },
                    std::chrono::seconds(20));
  }

 private:
  GDBusConnection* bus_;
  test::StatusNotifierWatcherDouble::Item item_;
};

// Everything this process has sent on its own bus connection has been handled once a call
// from that connection to the same peer returns (one connection's messages stay in order).
void flushTo(const std::string& peer, const std::string& path, const std::string& interface,
             const std::string& method) {
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = test::busCall(own, peer, path, interface, method, nullptr);
  if (reply) g_variant_unref(reply);
  g_object_unref(own);
}

}  // namespace

TEST(TrayIndicator, IconsAreInstalledAsAThemeThePanelCanSearch) {
  test::ensureGtk();
  GtkIconTheme* theme = gtk_icon_theme_new();
  const gchar* path[] = {kIcons.c_str()};
  gtk_icon_theme_set_search_path(theme, path, 1);
  for (TrayIcon icon :
       {TrayIcon::disconnected, TrayIcon::busy, TrayIcon::connected, TrayIcon::alert}) {
    std::string name(trayIconName(icon));
    for (int size : {16, 22, 48}) {
      GtkIconInfo* info =
          gtk_icon_theme_lookup_icon(theme, name.c_str(), size, GtkIconLookupFlags(0));
      ASSERT_NE(info, nullptr) << name << " at " << size;
      EXPECT_EQ(gtk_icon_info_get_base_size(info), size) << name;
      EXPECT_NE(std::string(gtk_icon_info_get_filename(info)).find("/hicolor/"), std::string::npos);
      g_object_unref(info);
    }
  }
  g_object_unref(theme);
}

TEST(TrayIndicator, FollowsTheTunnelAndDrivesItOverTheBus) {
  test::capturedLog();
  test::StatusNotifierWatcherDouble panel;
  test::NotificationServerDouble notifications;
  Desk desk;
  TunnelAlerts alerts(*desk.vpn, *desk.session, desk.locale,
                      gioDesktopNotifications(application(), ""));
  int shown = 0, quit = 0;
  TrayIndicator tray(*desk.vpn, *desk.session, desk.locale, kIcons,
                     {[&] { ++shown; }, [&] { ++quit; }});

  ASSERT_TRUE(runUntil([&] { return panel.items().size() == 1; }, std::chrono::seconds(20)))
      << "the indicator never registered with the panel";
  PanelView view(panel.connection(), panel.items()[0]);
  EXPECT_EQ(view.text("Id"), "com.kivarovpn.kivaro");
  EXPECT_EQ(view.text("IconThemePath"), kIcons);
  EXPECT_EQ(view.text("Title"), "Kivaro VPN — Disconnected");
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-disconnected",
                         "Connect (on) | — | Show Kivaro VPN (on) | Quit (on)"))
      << view.icon() << " / " << view.menuText();

  view.click("Connect");
  ASSERT_TRUE(desk.reach(VpnStage::connected))
      << desk.vpn->state().error.value_or(TunnelError{}).code();
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-connected",
                         "Disconnect (on) | — | Show Kivaro VPN (on) | Quit (on)"))
      << view.icon() << " / " << view.menuText();
  EXPECT_EQ(view.text("Title"), "Kivaro VPN — Connected");

  // sing-box dies under a connected tunnel: the panel turns to the alert and one notification
  // tells the user, who did not ask for it.
  ASSERT_EQ(::kill(desk.engine->currentPid(), SIGKILL), 0);
  ASSERT_TRUE(desk.reach(VpnStage::error));
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-alert",
                         "Connect (on) | — | Show Kivaro VPN (on) | Quit (on)"))
      << view.icon() << " / " << view.menuText();
  EXPECT_EQ(view.text("Title"), "Kivaro VPN — Connection error");
  ASSERT_TRUE(runUntil([&] { return !notifications.notices().empty(); }));
  flushTo("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          "org.freedesktop.Notifications", "GetServerInformation");
  ASSERT_EQ(notifications.notices().size(), 1u);
  EXPECT_EQ(notifications.notices()[0].summary, "VPN connection lost");
  EXPECT_EQ(notifications.notices()[0].body,
            "The tunnel stopped unexpectedly. Your traffic is no longer protected.");
  EXPECT_EQ(notifications.notices()[0].desktopEntry, "com.kivarovpn.kivaro");

  // Connect again and disconnect, both from the menu: steps the user took tell nobody.
  view.click("Connect");
  ASSERT_TRUE(desk.reach(VpnStage::connected));
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-connected",
                         "Disconnect (on) | — | Show Kivaro VPN (on) | Quit (on)"));
  view.click("Disconnect");
  ASSERT_TRUE(desk.reach(VpnStage::disconnected));
  EXPECT_EQ(desk.engine->currentPid(), 0);
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-disconnected",
                         "Connect (on) | — | Show Kivaro VPN (on) | Quit (on)"));
  flushTo("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          "org.freedesktop.Notifications", "GetServerInformation");
  EXPECT_EQ(notifications.notices().size(), 1u) << notifications.notices().back().summary;

  view.click("Show Kivaro VPN");
  view.click("Quit");
  EXPECT_TRUE(runUntil([&] { return shown == 1 && quit == 1; }));

  // Signed out, there is nothing to connect with.
  runUntilDone(desk.session->signOut());
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-disconnected",
                         "Connect (off) | — | Show Kivaro VPN (on) | Quit (on)"))
      << view.menuText();
  EXPECT_EQ(loggedProblems(), std::vector<std::string>{});
}

TEST(TrayIndicator, WithoutAPanelNothingFailsAndALaterPanelGetsTheCurrentStage) {
  test::capturedLog().clear();
  Desk desk;
  TrayIndicator tray(*desk.vpn, *desk.session, desk.locale, kIcons, {});
  runUntilDone(desk.vpn->connect());
  ASSERT_TRUE(desk.reach(VpnStage::connected))
      << desk.vpn->state().error.value_or(TunnelError{}).code();
  EXPECT_EQ(tray.status().icon, TrayIcon::connected);
  EXPECT_EQ(loggedProblems(), std::vector<std::string>{});

  // A panel that starts later (an extension switched on) picks the item up as it is now.
  test::StatusNotifierWatcherDouble panel;
  ASSERT_TRUE(runUntil([&] { return panel.items().size() == 1; }, std::chrono::seconds(20)));
  PanelView view(panel.connection(), panel.items()[0]);
  EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-connected",
                         "Disconnect (on) | — | Show Kivaro VPN (on) | Quit (on)"))
      << view.icon() << " / " << view.menuText();
  runUntilDone(desk.vpn->disconnect());
  EXPECT_EQ(loggedProblems(), std::vector<std::string>{});
}

// A block left by an earlier run holds a tunnel that is down: the panel says so, its tunnel item
// reconnects, and Unblock, pressed in the panel, ends the block.
TEST(TrayIndicator, BehindTheBlockThePanelOffersReconnectAndUnblock) {
  test::ensureGtk();
  test::StatusNotifierWatcherDouble panel;
  auto clock = std::make_shared<SystemClock>();
  auto keyring = std::make_shared<test::FakeKeyringStore>();
  auto guard = std::make_shared<test::FakeTunnelGuard>();
  guard->leftArmed(GuardRules{"kivaro0", kTunnelMark, true});
  // Nothing answers there: every attempt behind the block fails, and the block stays.
  auto client = std::make_shared<BffClient>(*clock, keyring, "http://127.0.0.1:9");
  auto vpn =
      VpnNotifier::create(*clock, std::make_shared<test::FakeVpnEngine>(), client, keyring, guard);
  auto session = SessionNotifier::create(
      client, [v = vpn.get()]() -> Task<void> { co_await v->disconnect(); });
  LocaleController locale{keyring, [](std::string_view name) -> std::optional<std::string> {
                            if (name == "LANG") return "en_US.UTF-8";
                            return std::nullopt;
                          }};
  {
    TrayIndicator tray(*vpn, *session, locale, kIcons, {});
    ASSERT_TRUE(runUntil([&] { return panel.items().size() == 1; }, std::chrono::seconds(20)));
    PanelView view(panel.connection(), panel.items()[0]);
    ASSERT_TRUE(runUntil([&] { return vpn->state().blocked(); }));
    EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-alert",
                           "Reconnect (on) | Unblock (on) | — | Show Kivaro VPN (on) | Quit (on)"))
        << view.icon() << " / " << view.menuText();
    EXPECT_EQ(view.text("Title"), "Kivaro VPN — Traffic outside the tunnel is blocked");

    view.click("Unblock");
    ASSERT_TRUE(runUntil([&] { return vpn->state().block == BlockState::off; }));
    EXPECT_FALSE(guard->isArmed());
    // Signed out: nothing to connect with, and nothing left to unblock.
    EXPECT_TRUE(view.shows("com.kivarovpn.kivaro-disconnected",
                           "Connect (off) | — | Show Kivaro VPN (on) | Quit (on)"))
        << view.icon() << " / " << view.menuText();
  }
}

// Started hidden: while a panel hosts the item the window stays away until its "Show Kivaro VPN"
// item is picked, or the panel goes; with no panel the window appears once the wait for one
// ends, so the app is never running out of reach.
TEST(TrayIndicator, AHiddenStartStaysInThePanelUntilAskedAndShowsWithoutOne) {
  enum class Ends { showItem, panelGoes, noPanel };
  for (Ends ends : {Ends::showItem, Ends::panelGoes, Ends::noPanel}) {
    SCOPED_TRACE(static_cast<int>(ends));
    Desk desk;
    std::optional<test::StatusNotifierWatcherDouble> panel;
    if (ends != Ends::noPanel) panel.emplace();
    VirtualClock clock;
    // Time stands until the panel has answered: the wait is measured from a settled start.
    TimerHandle settling = clock.hold();
    int shown = 0;
    TrayIndicator* shownIn = nullptr;
    HiddenStart hidden(
        clock, [&] { return shownIn && shownIn->hosted(); }, [&] { ++shown; });
    TrayIndicator tray(*desk.vpn, *desk.session, desk.locale, kIcons,
                       {[&] {
                          hidden.shown();
                          ++shown;
                        },
                        {}});
    shownIn = &tray;
    Subscription watch = tray.onHostChanged([&](bool hosted) { hidden.hostChanged(hosted); });
    if (panel) {
      ASSERT_TRUE(runUntil([&] { return panel->items().size() == 1 && tray.hosted(); },
                           std::chrono::seconds(20)));
    }
    settling.reset();
    clock.advance(HiddenStart::kHostWait);
    test::pump();
    switch (ends) {
      case Ends::noPanel:
        EXPECT_EQ(shown, 1);
        break;
      case Ends::showItem: {
        EXPECT_EQ(shown, 0);
        PanelView view(panel->connection(), panel->items()[0]);
        view.click("Show Kivaro VPN");
        EXPECT_TRUE(runUntil([&] { return shown == 1; }, std::chrono::seconds(20)));
        break;
      }
      case Ends::panelGoes:
        EXPECT_EQ(shown, 0);
        panel.reset();
        EXPECT_TRUE(runUntil([&] { return shown == 1; }, std::chrono::seconds(20)));
        break;
    }
    // Shown once, and for good: a panel coming or going later changes nothing.
    hidden.hostChanged(true);
    hidden.hostChanged(false);
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(hidden.hidden());
  }
}
