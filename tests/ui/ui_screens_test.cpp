/*
 * Tests the brand mark's drawing, the splash screen's waiting and keyring-error faces, the main
 * shell's tabs and update checks, the router view's navigation and back control, and the
 * foreground watch. MarkRaster paints the mark onto a square ARGB image surface and reads back
 * per-pixel alpha for grid checks. RouterViewTest swaps every route builder for one that makes a
 * label of its own path and counts how often each path is built. These counts show which changes
 * rebuild a page and which reuse it.
 */
#include <gtest/gtest.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>

#include <cairo.h>

#include "app.h"
#include "root/router_view.h"
#include "screens/main_shell.h"
#include "screens/splash.h"
#include "ui/ui_appimage_sandbox.h"
#include "ui/ui_home_rig.h"
#include "ui/ui_support.h"
#include "widgets/kivaro_mark.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {
// The dark theme's colours, shared by the mark and splash tests.
const ColorScheme kScheme = KivaroTheme::dark().scheme;

bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}
}  // namespace

// ---- Brand mark ---------------------------------------------------------------------------

namespace {
// Alpha of the mark drawn at `size`, sampled at (x, y) in units.
class MarkRaster {
 public:
  // Paints once at construction, so each alpha() call only reads pixels.
  explicit MarkRaster(int size) : size_(size) {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface_);
    paintKivaroMark(cr, size, 0xFFFFFFFF);
    cairo_destroy(cr);
    // Flushed before the pixel data is read directly, so the reads see the finished drawing.
    cairo_surface_flush(surface_);
  }
  ~MarkRaster() { cairo_surface_destroy(surface_); }
  // Reads row y at y * stride bytes, then the x-th 32-bit pixel. ARGB32 keeps alpha in the top
  // byte, so >> 24 gives 0–255. x and y must lie within 0..size-1.
  int alpha(int x, int y) const {
    auto* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    return reinterpret_cast<uint32_t*>(data + y * stride)[x] >> 24;
  }

 private:
  int size_;
  // Owned: created in the constructor and destroyed in the destructor.
  cairo_surface_t* surface_;
};
}  // namespace

TEST(KivaroMarkTest, ShapesOnTheDesignGrid) {
  MarkRaster m(240);
  struct Case {
    int x, y;
    bool filled;
    const char* where;
  };
  // Points on the 240-pixel raster, each expected filled or clear, with a label used in failure
  // messages.
  const Case cases[] = {
      {20, 120, false, "left margin"},
      {28, 120, true, "left block edge"},
      {120, 120, false, "vertical gap"},
      {106, 60, false, "vertical gap, top"},
      {100, 60, true, "left block, above notch"},
      {88, 96, false, "notch"},
      {74, 96, true, "left block beside notch"},
      {180, 96, false, "right gap"},
      {180, 50, true, "top-right bar"},
      {180, 180, true, "bottom-right block"},
      {30, 30, false, "rounded corner"},
      {210, 30, false, "rounded corner"},
      {30, 210, false, "rounded corner"},
      {210, 210, false, "rounded corner"},
      {120, 20, false, "top margin"},
      {220, 120, false, "right margin"},
  };
  for (const auto& c : cases) {
    // Alpha above 128, half coverage, counts as filled, so antialiased edge pixels fall on one
    // side.
    EXPECT_EQ(m.alpha(c.x, c.y) > 128, c.filled) << c.where << " at " << c.x << "," << c.y;
  }
}

TEST(KivaroMarkTest, AtSixtyFourTheGapSpansAbout28To36) {
  MarkRaster m(64);
  // At 64 pixels every column from 28 to 35 in row 50 is mostly clear, while columns 26 and 37
  // beside it are filled.
  for (int x = 28; x <= 35; ++x) EXPECT_LT(m.alpha(x, 50), 128) << x;
  EXPECT_GT(m.alpha(26, 50), 128);
  EXPECT_GT(m.alpha(37, 50), 128);
}

TEST(KivaroMarkTest, RepaintsOnlyWhenTheColourChanges) {
  ensureGtk();
  KivaroMark mark(64, kScheme.primary);
  Host host(mark);
  mark.setColor(kScheme.primary);
  // Setting the colour already in use leaves no update area pending, so nothing is queued for
  // repaint.
  EXPECT_FALSE(gdk_window_get_update_area(mark.get_window()->gobj()));
  mark.setColor(kScheme.error);
  // The returned region belongs to the caller and is destroyed after the check.
  cairo_region_t* dirty = gdk_window_get_update_area(mark.get_window()->gobj());
  EXPECT_TRUE(dirty);
  if (dirty) cairo_region_destroy(dirty);
}

// ---- Splash --------------------------------------------------------------------------------

TEST(SplashScreenTest, WaitingFaceThenKeyringErrorAndRetry) {
  ensureGtk();
  applyDarkTheme();
  FakeSession session;
  FakeLocale locale("en");
  int retries = 0;
  // The retry callback counts presses and puts the session back to restoring, the state that shows
  // the waiting face.
  SplashScreen splash(session, locale, kScheme, [&] {
    ++retries;
    session.set(SessionState::restoring());
  });
  Host host(splash, 1280, 720);
  EXPECT_TRUE(shown(splash));
  EXPECT_TRUE(splash.showsWaiting());
  EXPECT_FALSE(splash.showsError());
  // Screenshots are saved only when a screenshot directory is set.
  if (!screenshotDir().empty()) host.save(screenshotDir() + "/splash.png");

  // The error state carries a detail string that the splash shows exactly as given.
  session.set(SessionState::keyringError("secret-error:2"));
  pump();
  EXPECT_FALSE(splash.showsWaiting());
  EXPECT_TRUE(splash.showsError());
  EXPECT_EQ(splash.title().get_text(), "Couldn't open the keystore");
  EXPECT_EQ(splash.body().get_text(),
            "Your session is stored in the login keyring, and it's locked. Unlock it with "
            "Passwords and Keys (seahorse), then retry.");
  EXPECT_EQ(splash.detail().get_text(), "secret-error:2");
  EXPECT_EQ(splash.retryButton().get_label(), "Retry");
  EXPECT_TRUE(splash.retryButton().is_sensitive());
  if (!screenshotDir().empty()) host.save(screenshotDir() + "/splash-keyring-error.png");

  // Only the title, the explanation and the button follow the language.
  locale.choose("es");
  EXPECT_EQ(splash.title().get_text(), "No se pudo abrir el almacén de claves");
  EXPECT_EQ(splash.retryButton().get_label(), "Reintentar");
  EXPECT_EQ(splash.detail().get_text(), "secret-error:2");

  splash.retryButton().clicked();
  EXPECT_EQ(retries, 1);
  EXPECT_TRUE(splash.showsWaiting());  // back to Restoring at once
  EXPECT_FALSE(splash.showsError());
}

// ---- Main shell ----------------------------------------------------------------------------

TEST(MainShellTest, ThreeTabsKeptAliveOneUpdateCheckPerCreation) {
  // Run as an AppImage, so every release check reaches the backend (which has no release).
  AppImageSandbox sandbox;
  // The sandbox is installed into the app's services before the shell is built, so the shell's
  // release check goes to the backend.
  HomeRig rig("en", "ACTIVE", {}, [&](AppServices& s) { sandbox.install(s); });
  rig.signIn();
  auto checks = [&] { return rig.requestCount("/api/app/latest"); };
  auto shell = rig.makeShell();
  Host host(*shell, 1280, 720);
  // Wait for the first check, then require that there is exactly one.
  ASSERT_TRUE(waitFor([&] { return checks() > 0; }));
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(shell->selectedIndex(), 0);

  // Tab addresses are kept so that later checks can prove switching reuses the same widgets.
  Gtk::Widget* tabs[3] = {&shell->tab(0), &shell->tab(1), &shell->tab(2)};
  const char* labels[3] = {"Home", "Servers", "Account"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shell->destinationLabel(i).get_text(), labels[i]);
  EXPECT_EQ(shell->destinationIcon(0).name(), "shield-fill");
  EXPECT_EQ(shell->destinationIcon(1).name(), "dns");

  shell->destination(2).clicked();
  pump();
  EXPECT_EQ(shell->selectedIndex(), 2);
  EXPECT_EQ(shell->stack().get_visible_child(), tabs[2]);
  // The selected destination shows the filled icon and the others the outline one.
  EXPECT_EQ(shell->destinationIcon(2).name(), "person-fill");
  EXPECT_EQ(shell->destinationIcon(0).name(), "shield");
  EXPECT_FALSE(shell->destination(0).get_active());
  if (!screenshotDir().empty()) host.save(screenshotDir() + "/main-shell.png");

  shell->destination(0).clicked();
  pump();
  EXPECT_EQ(shell->stack().get_visible_child(), tabs[0]);
  // Switching never rebuilds a tab.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(&shell->tab(i), tabs[i]);

  // Clicking the selected destination keeps it selected.
  shell->destination(0).clicked();
  EXPECT_TRUE(shell->destination(0).get_active());

  // A language change relabels the destinations but sends no new release check.
  runUntilDone(rig.start().locale.set("es"));
  pump();
  const char* es[3] = {"Inicio", "Servidores", "Cuenta"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shell->destinationLabel(i).get_text(), es[i]);
  EXPECT_EQ(checks(), 1u);

  // A second shell makes a second check: one per shell built.
  auto again = rig.makeShell();
  ASSERT_TRUE(waitFor([&] { return checks() > 1; }));
  pump();
  EXPECT_EQ(checks(), 2u);
}

// ---- Router view ---------------------------------------------------------------------------

namespace {
class RouterViewTest : public ::testing::Test {
 protected:
  // Each route path gets a builder that counts its builds and returns a label showing the path, so
  // the shown screen names its route.
  void SetUp() override {
    ensureGtk();
    router = std::make_unique<Router>(session);
    std::map<std::string, PageBuilder> builders;
    for (const std::string& path : Router::paths()) {
      // Captures path by value, so each builder counts its own entry even after the loop variable
      // is gone.
      builders[path] = [this, path](const Page&) -> std::unique_ptr<Gtk::Widget> {
        ++built[path];
        return std::make_unique<Gtk::Label>(path);
      };
    }
    view = std::make_unique<RouterView>(*router, locale, builders);
    host = std::make_unique<Host>(*view, 800, 600);
  }
  // Empty when the current screen is not a label, such as before any page is built.
  std::string shownLabel() {
    auto* label = dynamic_cast<Gtk::Label*>(view->currentScreen());
    return label ? std::string(label->get_text()) : "";
  }

  FakeSession session;
  FakeLocale locale{"en"};
  std::unique_ptr<Router> router;
  std::map<std::string, int> built;
  std::unique_ptr<RouterView> view;
  std::unique_ptr<Host> host;
};
}  // namespace

TEST_F(RouterViewTest, FollowsTheGuardWithBackControlsOnlyOnPushedPages) {
  // Before any session state arrives the view shows "/" with no back control.
  EXPECT_EQ(view->shownPath(), "/");
  EXPECT_FALSE(view->hasBackControl());

  session.set(SessionState::signedOut());
  pump();
  EXPECT_EQ(view->shownPath(), "/welcome");
  EXPECT_EQ(shownLabel(), "/welcome");
  EXPECT_FALSE(view->hasBackControl());

  session.set(SessionState::signedIn(std::nullopt, "1234567812345678"));
  pump();
  EXPECT_EQ(view->shownPath(), "/app");
  // The first sign-in builds the shell page once; the count is compared after going back and after
  // signing in again.
  EXPECT_EQ(built["/app"], 1);

  router->push("/app/devices");
  pump();
  EXPECT_EQ(view->shownPath(), "/app/devices");
  ASSERT_TRUE(view->hasBackControl());
  // Pushed pages get a back button that is visible and mapped.
  EXPECT_TRUE(shown(*view->backButton()));

  // The arrow is named in the language shown, and follows a change of language.
  auto backName = [&] {
    return std::string(atk_object_get_name(
               gtk_widget_get_accessible(GTK_WIDGET(view->backButton()->gobj())))) +
           "|" + std::string(view->backButton()->get_tooltip_text());
  };
  EXPECT_EQ(backName(), "Back|Back");
  locale.choose("es");
  EXPECT_EQ(backName(), "Atrás|Atrás");
  locale.choose("en");

  // Back returns to the page below without rebuilding it.
  view->backButton()->clicked();
  pump();
  EXPECT_EQ(view->shownPath(), "/app");
  EXPECT_FALSE(view->hasBackControl());
  EXPECT_EQ(built["/app"], 1);

  // So does Escape on a pushed page.
  router->push("/app/devices");
  pump();
  view->backButton()->grab_focus();
  // Escape is sent to the window while the back button has focus, and it pops the page like a
  // click.
  pressKey(GTK_WIDGET(host->window().gobj()), GDK_KEY_Escape);
  pump();
  EXPECT_EQ(view->shownPath(), "/app");

  // Signing out while a pushed page is shown lands on /welcome with no back control.
  router->push("/app/devices");
  pump();
  session.set(SessionState::signedOut());
  pump();
  EXPECT_EQ(view->shownPath(), "/welcome");
  EXPECT_FALSE(view->hasBackControl());

  session.set(SessionState::signedIn(std::nullopt, "1234567812345678"));
  pump();
  // Signing out dropped the old shell, so signing in again builds a second one.
  EXPECT_EQ(built["/app"], 2);  // a new shell for each sign-in
}

TEST_F(RouterViewTest, RecoveryCodeWithoutArgumentsShowsRecovery) {
  session.set(SessionState::signedOut());
  pump();
  // Going to the code page without its arguments ends on /recovery instead.
  router->go("/recovery/code");
  pump();
  EXPECT_EQ(view->shownPath(), "/recovery");
  router->push("/recovery/code", RecoveryCodeArgs{"a@b.c", OtpStart{"req-1", 60}});
  pump();
  EXPECT_EQ(view->shownPath(), "/recovery/code");
  EXPECT_TRUE(view->hasBackControl());
}

TEST_F(RouterViewTest, SeveralChangesInOneTurnBuildOnlyTheLastPage) {
  session.set(SessionState::signedOut());
  // Two session changes before the loop runs: only the final state's page is built, and /welcome
  // never is.
  session.set(SessionState::signedIn(std::nullopt, "1"));
  pump();
  EXPECT_EQ(view->shownPath(), "/app");
  EXPECT_EQ(built["/welcome"], 0);
}

// ---- Root lifecycle ------------------------------------------------------------------------

TEST(ForegroundWatchTest, OnlyAReturnToTheForegroundCounts) {
  struct Case {
    std::vector<bool> changes;
    std::vector<bool> resumed;
  };
  // A step reports a return only when it becomes active after being inactive and after an earlier
  // active step. The first activation, even after an inactive start, and a repeated active both
  // report false.
  const Case cases[] = {
      {{true}, {false}},                            // first activation at start
      {{false, true}, {false, false}},              // shown, then first focus
      {{true, false, true}, {false, false, true}},  // away and back
      {{true, false, false, true}, {false, false, false, true}},
      {{true, true}, {false, false}},  // no change in between
      {{true, false, true, false, true}, {false, false, true, false, true}},
  };
  for (const auto& c : cases) {
    ForegroundWatch watch;
    for (size_t i = 0; i < c.changes.size(); ++i)
      EXPECT_EQ(watch.update(c.changes[i]), c.resumed[i]) << "step " << i;
  }
}
