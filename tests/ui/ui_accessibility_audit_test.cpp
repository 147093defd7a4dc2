// The accessibility audit: every route of the app, in every session state that reaches it, each
// tab of the main shell, and the sheets and dialogs screens open, walked as a screen reader sees
// them, plus the home's occasional parts (an update on offer, the error block). A new route is
// audited without a line here; a sheet or dialog opened from a screen needs one line in kDialogs.
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <map>
#include <set>

#include "app.h"
#include "screens/home.h"
#include "screens/main_shell.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "ui/ui_accessibility_audit.h"
#include "ui/ui_appimage_sandbox.h"
#include "ui/ui_home_rig.h"
#include "ui/ui_support.h"
#include "widgets/dialog_layer.h"
#include "widgets/overlay_host.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Whether anything shown is still loading (a spinning indicator).
bool loading(GtkWidget* widget) {
  if (GTK_IS_SPINNER(widget) && gtk_widget_is_drawable(widget)) {
    gboolean active = FALSE;
    g_object_get(widget, "active", &active, nullptr);
    if (active) return true;
  }
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool any = false;
  for (GList* c = children; c && !any; c = c->next) any = loading(GTK_WIDGET(c->data));
  g_list_free(children);
  return any;
}

// The first object named `name` that can act, searched from `window`.
AtkObject* findNamed(Gtk::Window& window, const std::string& name) {
  for (const AuditedObject& o : accessibleTree(GTK_WIDGET(window.gobj()))) {
    const char* n = atk_object_get_name(o.object);
    if (n && n == name && ATK_IS_ACTION(o.object) && o.widget && gtk_widget_is_drawable(o.widget))
      return o.object;
  }
  return nullptr;
}

// The app in a real window on a rig's container.
struct AppWindow {
  explicit AppWindow(HomeRig& rig) : rig(rig) {
    app = std::make_unique<KivaroApp>(rig.start());
    window.set_default_size(1280, 720);
    window.add(*app);
    window.show_all();
    pump();
  }
  ~AppWindow() {
    window.remove();
    app.reset();
    pump();
  }
  RouterView& view() { return app->routerView(); }
  // Lets answers on the wire arrive and the screen show them.
  void settle() {
    runUntil([&] { return !loading(GTK_WIDGET(window.gobj())); }, 10s);
    pump();
  }
  // Presses a control by its accessible name through its action, as a screen reader would.
  void press(const std::string& name) {
    AtkObject* control = findNamed(window, name);
    ASSERT_NE(control, nullptr) << "nothing to press named " << name;
    ASSERT_TRUE(atk_action_do_action(ATK_ACTION(control), 0)) << name;
    pump();
    settle();
  }
  std::vector<std::string> audit() {
    return auditAccessibility(window, KivaroTheme::dark().scheme.primary);
  }

  HomeRig& rig;
  std::unique_ptr<KivaroApp> app;
  Gtk::Window window;
};

// Session states a route may need; each gets a rig of its own.
enum class Session { signedIn, signedOut, keyringError };

std::unique_ptr<HomeRig> rigFor(Session session) {
  auto rig = std::make_unique<HomeRig>();
  if (session == Session::signedOut) rig->keyring->values.clear();
  if (session == Session::keyringError) rig->keyring->failAll = "secret-error:2";
  return rig;
}

void waitUntilSettled(HomeRig& rig) {
  ASSERT_TRUE(waitFor([&] { return !rig.session().state().loading; }));
  waitFor([&] { return rig.start().locale.loaded(); });
  pump();
}

RouteExtra extraFor(const std::string& path) {
  if (path == "/recovery/code") return RecoveryCodeArgs{"user@example.com", OtpStart{"req-1", 60}};
  return std::nullopt;
}

// Audits what the window shows, plus every tab when it is the main shell.
void auditShown(AppWindow& w, const std::string& scene) {
  w.settle();
  if (auto* shell = dynamic_cast<MainShell*>(w.view().currentScreen())) {
    for (int i = 0; i < MainShell::kTabs; ++i) {
      shell->select(i);
      pump();
      w.settle();
      auto problems = w.audit();
      EXPECT_TRUE(problems.empty()) << scene << " tab " << i << joinLines(problems);
    }
    shell->select(0);
    pump();
    return;
  }
  auto problems = w.audit();
  EXPECT_TRUE(problems.empty()) << scene << joinLines(problems);
}

}  // namespace

TEST(AccessibilityAuditTest, EveryRouteInEverySessionStateThatReachesIt) {
  ensureGtk();
  std::set<std::string> audited;
  for (Session session : {Session::keyringError, Session::signedOut, Session::signedIn}) {
    auto rig = rigFor(session);
    rig->start();
    waitUntilSettled(*rig);
    AppWindow w(*rig);
    for (const std::string& path : Router::paths()) {
      rig->router().go(path, extraFor(path));
      pump();
      if (w.view().shownPath() != path || audited.count(path)) continue;  // guarded elsewhere
      audited.insert(path);
      auditShown(w, path);
    }
  }
  for (const std::string& path : Router::paths())
    EXPECT_TRUE(audited.count(path)) << path << " was reached in no session state";
}

// Sheets, dialogs and messages that screens open: one line each, from the signed-in shell (or
// its expired home) by pressing controls through their actions.
struct DialogScene {
  const char* name;
  const char* status;  // the account's status at the backend
  int tab;
  std::vector<std::string> presses;  // accessible names, in English
};

const std::vector<DialogScene> kDialogs = {
    {"sign-out question", "ACTIVE", 2, {"Sign out"}},
    {"account deletion question", "ACTIVE", 2, {"Delete account"}},
    {"language dialog", "ACTIVE", 2, {"Language"}},
    {"account number QR", "ACTIVE", 2, {"Show QR"}},
    {"redeem sheet", "EXPIRED", 0, {"Redeem code"}},
    {"free plan sheet", "EXPIRED", 0, {"Get 1 GB free with Telegram"}},
};

TEST(AccessibilityAuditTest, SheetsAndDialogsWithFocusBackWhereItWasOnEscape) {
  ensureGtk();
  for (const DialogScene& scene : kDialogs) {
    SCOPED_TRACE(scene.name);
    HomeRig rig("en", scene.status);
    rig.signIn();
    AppWindow w(rig);
    auto* shell = dynamic_cast<MainShell*>(w.view().currentScreen());
    ASSERT_NE(shell, nullptr);
    shell->select(scene.tab);
    w.settle();
    GtkWidget* opener = nullptr;
    for (const std::string& name : scene.presses) {
      AtkObject* control = findNamed(w.window, name);
      ASSERT_NE(control, nullptr) << "nothing to press named " << name;
      opener = gtk_accessible_get_widget(GTK_ACCESSIBLE(control));
      gtk_widget_grab_focus(opener);
      w.press(name);
    }
    // Sheets and dialogs alike are dialogs to assistive technologies.
    auto open = [&] {
      for (const AuditedObject& o : accessibleTree(GTK_WIDGET(w.window.gobj())))
        if (atk_object_get_role(o.object) == ATK_ROLE_DIALOG && o.widget &&
            gtk_widget_is_drawable(o.widget))
          return true;
      return false;
    };
    ASSERT_TRUE(waitFor(open)) << "nothing opened";
    auto problems = w.audit();
    EXPECT_TRUE(problems.empty()) << scene.name << joinLines(problems);

    pressKey(GTK_WIDGET(w.window.gobj()), GDK_KEY_Escape);
    pump();
    EXPECT_FALSE(open()) << "Escape did not close it";
    EXPECT_EQ(gtk_window_get_focus(w.window.gobj()), opener) << "focus did not come back";
  }
}

TEST(AccessibilityAuditTest, ConnectedHomeWithItsMessageThroughTheButtonsAction) {
  ensureGtk();
  HomeRig rig;
  rig.signIn();
  AppWindow w(rig);
  w.press("connect");
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == VpnStage::connected; }));
  w.settle();
  auto* shell = dynamic_cast<MainShell*>(w.view().currentScreen());
  ASSERT_NE(shell, nullptr);
  // Switching ad blocking while up shows the reconnect message (time stands still meanwhile, so
  // that it stays).
  rig.clock->setHoldLimit(std::chrono::hours(1));
  TimerHandle hold = rig.clock->hold();
  AtkObject* adblock = findNamed(w.window, "Block ads");
  ASSERT_NE(adblock, nullptr);
  ASSERT_TRUE(atk_action_do_action(ATK_ACTION(adblock), 0));
  pump();
  ASSERT_TRUE(shell->overlay().messageShown());
  auto problems = w.audit();
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
  AtkObject* exitIp = nullptr;
  for (const AuditedObject& o : accessibleTree(GTK_WIDGET(w.window.gobj()))) {
    const char* name = atk_object_get_name(o.object);
    if (name && std::string(name).rfind("Exit IP ", 0) == 0) exitIp = o.object;
  }
  ASSERT_NE(exitIp, nullptr) << "the exit address is not read with its label";
}

// The home with what only shows now and then: an update on offer and a connect refused for the
// device limit (the error block with its "Manage devices").
TEST(AccessibilityAuditTest, HomeWithAnUpdateOnOfferAndAnErrorBlock) {
  ensureGtk();
  AppImageSandbox sandbox;
  ReleaseFolder releases;
  releases.publish("Kivaro-2.4.0.AppImage", fakeAppImage("echo new"), 42);
  HomeRig rig("en", "ACTIVE", {"--releases", releases.path()},
              [&](AppServices& s) { sandbox.install(s); });
  rig.signIn();
  AppWindow w(rig);
  rig.start().updates.startCheck();
  ASSERT_TRUE(waitFor([&] { return rig.start().updates.state().phase == UpdatePhase::available; }));
  rig.backend.force("/api/subscription",
                    {{"status", 409}, {"body", {{"error", "device_not_registered"}}}});
  rig.backend.force(
      "/api/devices",
      {{"method", "POST"}, {"status", 409}, {"body", {{"error", "device_limit_reached"}}}});
  w.press("connect");
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().error.has_value(); }));
  w.settle();
  auto* shell = dynamic_cast<MainShell*>(w.view().currentScreen());
  ASSERT_NE(shell, nullptr);
  ASSERT_NE(shell->home().updateCard(), nullptr);
  ASSERT_NE(findNamed(w.window, "Manage devices"), nullptr);
  auto problems = w.audit();
  EXPECT_TRUE(problems.empty()) << joinLines(problems);
}
