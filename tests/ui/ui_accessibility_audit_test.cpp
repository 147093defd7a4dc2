// The accessibility audit: every route of the app, in every session state that reaches it, each
// tab of the main shell, and the sheets and dialogs screens open, walked as a screen reader sees
// them, plus the home's occasional parts (an update on offer, the error block). A new route is
// audited without a line here; a sheet or dialog opened from a screen needs one line in kDialogs.
#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "app.h"
#include "screens/account.h"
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

// The page shown now with its top bar, if it has one.
GtkWidget* shownPage(AppWindow& w) {
  return gtk_widget_get_parent(GTK_WIDGET(w.view().currentScreen()->gobj()));
}

// However a page was reached, the keyboard starts inside it (when it has a control at all), so
// that Tab goes on from there and Escape reaches it.
void expectFocusInside(AppWindow& w, const std::string& scene) {
  GtkWidget* page = shownPage(w);
  if (!hasFocusableInside(page)) return;
  GtkWidget* focus = gtk_window_get_focus(w.window.gobj());
  EXPECT_TRUE(focus && gtk_widget_is_ancestor(focus, page))
      << scene << ": the keyboard focus is "
      << (focus ? G_OBJECT_TYPE_NAME(focus) + std::string(" outside the page") : "nowhere");
}

// Audits what the window shows, plus every tab when it is the main shell.
void auditShown(AppWindow& w, const std::string& scene) {
  w.settle();
  expectFocusInside(w, scene);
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

// Each opened twice: from a control that holds the keyboard focus, and through the control's
// action with the focus nowhere (as a screen reader or switch user opens it).
TEST(AccessibilityAuditTest, SheetsAndDialogsWithFocusBackWhereItWasOnEscape) {
  ensureGtk();
  for (const DialogScene& scene : kDialogs)
    for (bool focused : {true, false}) {
      SCOPED_TRACE(std::string(scene.name) +
                   (focused ? ", from the focused control" : ", by action"));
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
        if (focused)
          gtk_widget_grab_focus(opener);
        else
          w.window.unset_focus();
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
      GtkWidget* focus = gtk_window_get_focus(w.window.gobj());
      bool inDialog = false;
      for (GtkWidget* at = focus; at; at = gtk_widget_get_parent(at))
        inDialog =
            inDialog || atk_object_get_role(gtk_widget_get_accessible(at)) == ATK_ROLE_DIALOG;
      EXPECT_TRUE(inDialog) << "the keyboard focus does not start inside it";
      auto problems = w.audit();
      EXPECT_TRUE(problems.empty()) << scene.name << joinLines(problems);

      pressKey(GTK_WIDGET(w.window.gobj()), GDK_KEY_Escape);
      pump();
      EXPECT_FALSE(open()) << "Escape did not close it";
      if (focused) {
        EXPECT_EQ(gtk_window_get_focus(w.window.gobj()), opener) << "focus did not come back";
      }
    }
}

// The pages the account's settings rows open, opened as a screen reader opens them: through the
// row's action, with the keyboard focus nowhere. Each starts with the focus on its first control
// (Back, or the field it is for), so Tab goes on from there; Escape closes it at once and the
// focus goes back to the row.
TEST(AccessibilityAuditTest, PagesOpenedThroughARowsActionStartWithTheFocusAndCloseOnEscape) {
  ensureGtk();
  HomeRig rig;
  rig.signIn();
  AppWindow w(rig);
  auto* shell = dynamic_cast<MainShell*>(w.view().currentScreen());
  ASSERT_NE(shell, nullptr);
  shell->select(2);
  w.settle();
  struct Case {
    const char* row;
    const char* path;
  };
  for (Case c : {Case{"Recovery email", "/app/email"}, Case{"Devices", "/app/devices"},
                 Case{"Split tunneling", "/app/split-tunnel"}}) {
    SCOPED_TRACE(c.row);
    AtkObject* row = findNamed(w.window, c.row);
    ASSERT_NE(row, nullptr);
    GtkWidget* rowWidget = gtk_accessible_get_widget(GTK_ACCESSIBLE(row));
    w.window.unset_focus();
    ASSERT_TRUE(atk_action_do_action(ATK_ACTION(row), 0));
    ASSERT_TRUE(waitFor([&] { return w.view().shownPath() == c.path; }));
    w.settle();
    GtkWidget* focus = gtk_window_get_focus(w.window.gobj());
    ASSERT_NE(focus, nullptr) << "no keyboard focus on " << c.path;
    EXPECT_TRUE(gtk_widget_is_ancestor(focus, shownPage(w))) << G_OBJECT_TYPE_NAME(focus);
    EXPECT_TRUE(GTK_IS_ENTRY(focus) || focus == GTK_WIDGET(w.view().backButton()->gobj()))
        << "focus starts on " << G_OBJECT_TYPE_NAME(focus);
    auto problems = w.audit();
    EXPECT_TRUE(problems.empty()) << c.path << joinLines(problems);

    pressKey(GTK_WIDGET(w.window.gobj()), GDK_KEY_Escape);
    ASSERT_TRUE(waitFor([&] { return w.view().shownPath() == "/app"; })) << "Escape did nothing";
    w.settle();
    EXPECT_EQ(gtk_window_get_focus(w.window.gobj()), rowWidget) << "focus did not come back";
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

// The home while the block on traffic outside the tunnel holds everything back (its notice
// with Reconnect and Unblock beside the error block), every tab of the shell with the block's
// two rows in use, and Unblock pressed through its action as a screen reader would.
TEST(AccessibilityAuditTest, TheBlockedHomeAndTheBlocksRowsInUse) {
  ensureGtk();
  HomeRig rig;
  rig.signIn();
  runUntilDone(rig.vpn().setBlockOutside(true));
  AppWindow w(rig);
  w.press("connect");
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == VpnStage::connected; }));
  // Time stands still, so that the back-off does not reconnect while the window is read.
  rig.clock->setHoldLimit(std::chrono::hours(1));
  TimerHandle hold = rig.clock->hold();
  rig.engine->emit({VpnStage::error, {}, std::string("sing-box exited (1)")});
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().blocked(); }));
  w.settle();
  ASSERT_NE(findNamed(w.window, "Reconnect"), nullptr);
  ASSERT_NE(findNamed(w.window, "Unblock"), nullptr);
  auditShown(w, "blocked home");

  w.press("Unblock");
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().block == BlockState::off; }));
  EXPECT_FALSE(rig.guard->isArmed());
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

// The recovery e-mail menu, opened through its button's action: drawn on the app's dark surface,
// not the toolkit's grey, and the item the keyboard is on stands out in the theme's colour rather
// than the toolkit's blue.
TEST(AccessibilityAuditTest, TheRecoveryEmailMenuIsInTheThemeWithAVisibleFocus) {
  ensureGtk();
  HomeRig rig;
  rig.backend.editAccount(rig.account.number, {{"email", "me@example.com"}});
  rig.signIn();
  AppWindow w(rig);
  auto* shell = dynamic_cast<MainShell*>(w.view().currentScreen());
  ASSERT_NE(shell, nullptr);
  shell->select(2);
  w.settle();
  AccountScreen& account = shell->account();
  ASSERT_TRUE(account.recoveryMenuButton().get_mapped());
  Gtk::Menu* menu = account.recoveryMenuButton().get_popup();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(atk_action_do_action(
      ATK_ACTION(gtk_widget_get_accessible(GTK_WIDGET(account.recoveryMenuButton().gobj()))), 0));
  ASSERT_TRUE(waitFor([&] { return menu->get_mapped(); })) << "the menu did not open";
  // Where the keyboard is, as after an arrow key.
  gtk_menu_shell_select_item(GTK_MENU_SHELL(menu->gobj()),
                             GTK_WIDGET(account.changeEmailItem().gobj()));
  // A busy machine may map the menu a frame before it lays out its items.
  ASSERT_TRUE(waitFor([&] {
    return account.changeEmailItem().get_allocated_height() > 1 &&
           account.removeEmailItem().get_allocated_height() > 1;
  })) << "the menu's items were never laid out";
  pump();

  auto drawn = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, menu->get_allocated_width(),
                                           menu->get_allocated_height());
  {
    auto cr = Cairo::Context::create(drawn);
    gtk_widget_draw(GTK_WIDGET(menu->gobj()), cr->cobj());
  }
  drawn->flush();
  const ColorScheme& scheme = KivaroTheme::dark().scheme;
  auto pixel = [&](int x, int y) {
    const unsigned char* p = drawn->get_data() + y * drawn->get_stride() + x * 4;
    return std::array<int, 3>{p[2], p[1], p[0]};  // BGRA in memory
  };
  auto near = [](std::array<int, 3> p, Argb c, int tolerance) {
    Rgba want = toRgba(c);
    return std::abs(p[0] - int(want.r * 255)) + std::abs(p[1] - int(want.g * 255)) +
               std::abs(p[2] - int(want.b * 255)) <
           tolerance;
  };
  auto rect = [&](Gtk::Widget& item) {
    int x = 0, y = 0;
    item.translate_coordinates(*menu, 0, 0, x, y);
    return Gdk::Rectangle(x, y, item.get_allocated_width(), item.get_allocated_height());
  };
  // Shares of an item's pixels: the menu's surface, the primary colour, the toolkit's blue.
  struct Look {
    double surface = 0, primary = 0, blue = 0;
  };
  auto look = [&](Gtk::Widget& item) {
    Gdk::Rectangle r = rect(item);
    Look out;
    int total = 0;
    for (int y = r.get_y(); y < r.get_y() + r.get_height(); ++y)
      for (int x = r.get_x(); x < r.get_x() + r.get_width(); ++x) {
        auto p = pixel(x, y);
        ++total;
        out.surface += near(p, scheme.surfaceContainerHigh, 24);
        out.primary += near(p, scheme.primary, 60);
        out.blue += p[2] > p[0] + 60 && p[2] > p[1] + 30;
      }
    if (total) out = {out.surface / total, out.primary / total, out.blue / total};
    return out;
  };
  Look selected = look(account.changeEmailItem()), plain = look(account.removeEmailItem());
  EXPECT_GT(plain.surface, 0.6) << "the menu is not on the app's surface";
  EXPECT_EQ(plain.blue, 0.0);
  EXPECT_EQ(selected.blue, 0.0) << "the selected item is in the toolkit's blue";
  EXPECT_LT(selected.surface, 0.2) << "the selected item does not stand out";
  EXPECT_GT(selected.primary, 0.02) << "the selected item has no mark in the theme's colour";

  if (!screenshotDir().empty()) {
    // The window with the menu open over it, where it is on the display.
    int wx = 0, wy = 0, mx = 0, my = 0;
    w.window.get_window()->get_origin(wx, wy);
    menu->get_window()->get_origin(mx, my);
    auto shot = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, w.window.get_allocated_width(),
                                            w.window.get_allocated_height());
    auto cr = Cairo::Context::create(shot);
    gtk_widget_draw(GTK_WIDGET(w.window.gobj()), cr->cobj());
    cr->set_source(drawn, mx - wx, my - wy);
    cr->paint();
    shot->write_to_png(screenshotDir() + "/account-email-menu-en.png");
  }
  menu->popdown();
  pump();
}
