// What a person sees of the layout as the window and the state change: messages that leave the
// bottom controls free, a home column that does not move, pages that scroll in short windows,
// plain tabs, and the theme's colours on every switch, check and bar.
#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/switch.h>

#include "app.h"
#include "core/async/spawn.h"
#include "screens/devices.h"
#include "screens/main_shell.h"
#include "screens/number_reveal.h"
#include "screens/split_tunnel.h"
#include "screens/welcome.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/virtual_clock.h"
#include "ui/ui_appimage_sandbox.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"
#include "ui/ui_support.h"
#include "widgets/form_controls.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {
// Lays the window out once it has at least the size it asked for (more where its content needs
// it): a real window (when screenshots are taken) learns it from the display's answer, an
// offscreen one has it at once.
bool laidOutAt(Gtk::Window& window, int width, int height) {
  return runUntil([&] {
    layOut(window);
    return window.get_allocated_width() >= width && window.get_allocated_height() >= height;
  });
}

Gdk::Rectangle rectInWindow(Gtk::Widget& widget) {
  int x = 0, y = 0;
  widget.translate_coordinates(*widget.get_toplevel(), 0, 0, x, y);
  return Gdk::Rectangle(x, y, widget.get_allocated_width(), widget.get_allocated_height());
}

// Where a GDK window (one that takes pointer input) lies in its toplevel.
Gdk::Rectangle inputRectInWindow(GdkWindow* window) {
  int x = 0, y = 0;
  GdkWindow* top = gdk_window_get_toplevel(window);
  for (GdkWindow* w = window; w && w != top; w = gdk_window_get_parent(w)) {
    int dx = 0, dy = 0;
    gdk_window_get_position(w, &dx, &dy);
    x += dx;
    y += dy;
  }
  return Gdk::Rectangle(x, y, gdk_window_get_width(window), gdk_window_get_height(window));
}

bool overlaps(const Gdk::Rectangle& a, const Gdk::Rectangle& b) {
  return a.get_x() < b.get_x() + b.get_width() && b.get_x() < a.get_x() + a.get_width() &&
         a.get_y() < b.get_y() + b.get_height() && b.get_y() < a.get_y() + a.get_height();
}

// The message on show takes input only over itself and leaves `control` free.
void expectMessageClearOf(OverlayHost& layer, Gtk::Widget& control, VirtualClock& clock) {
  ASSERT_TRUE(layer.messageShown());
  // Laid out on the next frame; the message's own time stands still meanwhile.
  TimerHandle hold = clock.hold();
  pumpFor(100ms);
  ASSERT_TRUE(layer.messageShown());
  MessageBar& bar = layer.messageBar();
  Gdk::Rectangle message = rectInWindow(bar);
  Gdk::Rectangle input = inputRectInWindow(bar.get_parent_window()->gobj());
  Gdk::Rectangle free = rectInWindow(control);
  EXPECT_FALSE(overlaps(input, free)) << "message input at y " << input.get_y() << "+"
                                      << input.get_height() << ", control at y " << free.get_y();
  EXPECT_EQ(input.get_y(), message.get_y());
  EXPECT_EQ(input.get_height(), message.get_height());
  EXPECT_EQ(input.get_width(), message.get_width());
  EXPECT_LE(message.get_y() + message.get_height(), free.get_y());
}

template <typename T>
T* shownScreen(KivaroApp& root) {
  Gtk::Widget* screen = root.routerView().currentScreen();
  return screen ? findDescendant<T>(*screen) : nullptr;
}
}  // namespace

TEST(LayoutTest, MessagesLeaveTheBottomControlsFree) {
  {
    SignedOutRig rig;
    KivaroApp root(*rig.app);
    Host host(root, 1280, 720);
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/welcome"; }, 10s));
    pump();
    auto* layer = dynamic_cast<OverlayHost*>(root.routerView().currentScreen());
    auto* welcome = shownScreen<WelcomeScreen>(root);
    ASSERT_TRUE(layer && welcome);
    layer->showMessage("Couldn't open the channel.");
    expectMessageClearOf(*layer, welcome->createButton(), rig.clock());
  }
  HomeRig rig("en");
  rig.signIn();
  KivaroApp root(rig.start());
  Host host(root, 1280, 720);
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
  pump();
  auto* shell = dynamic_cast<MainShell*>(root.routerView().currentScreen());
  ASSERT_TRUE(shell);
  shell->overlay().showMessage("Reconnect to apply the change.");
  expectMessageClearOf(shell->overlay(), shell->navigationBar(), *rig.clock);
  // With a sheet open, its controls are the bottom ones: the message goes above the sheet.
  Gtk::Button sheet("Redeem");
  sheet.set_size_request(-1, 200);
  spawn(shell->overlay().presentSheet(sheet), "presenting a sheet");
  pump();
  ASSERT_TRUE(shell->overlay().sheetShown());
  shell->overlay().showMessage("Invalid code");
  expectMessageClearOf(shell->overlay(), shell->overlay().sheetLayer()->panel(), *rig.clock);
  shell->overlay().closeSheet();
  pump();

  // "Copied" on the reveal screen leaves "I saved it" free to press.
  rig.router().go("/reveal");
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/reveal"; }, 10s));
  pump();
  auto* layer = dynamic_cast<OverlayHost*>(root.routerView().currentScreen());
  auto* reveal = shownScreen<NumberRevealScreen>(root);
  ASSERT_TRUE(layer && reveal);
  reveal->copyButton().clicked();
  EXPECT_EQ(layer->messageText(), "Copied");
  expectMessageClearOf(*layer, reveal->savedButton(), *rig.clock);
  saveShot(host, "reveal-copied-en", rig.clock.get());
}

TEST(LayoutTest, TheHomeColumnStaysPutWhenTheExitAddressComesAndGoes) {
  HomeRig rig("en");
  rig.signIn();
  auto shell = rig.makeShell();
  Host host(*shell, 1280, 720);
  HomeScreen& home = shell->home();
  auto place = [&] {
    return std::pair(rectInWindow(home.pill()).get_y(), rectInWindow(home.connectButton()).get_y());
  };
  auto before = place();
  const VpnStatus steps[] = {{VpnStage::connecting},
                             {VpnStage::verifying},
                             {VpnStage::connected, std::string("203.0.113.9")},
                             {VpnStage::noInternet},
                             {VpnStage::connected, std::string("203.0.113.9")},
                             {VpnStage::disconnected}};
  for (const VpnStatus& s : steps) {
    rig.engine->emit(s);
    ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == s.stage; }));
    pump();
    EXPECT_EQ(home.exitIpRow().get_mapped(), s.egressIp.has_value()) << int(s.stage);
    EXPECT_EQ(place(), before) << int(s.stage);
  }
}

// Every screen fits a short window by scrolling: its minimum height stays far below the window's,
// at 800 pixels wide and at the narrowest the window can be.
TEST(LayoutTest, EveryScreenScrollsInAShortWindow) {
  // An 800 × 600 window keeps about 550 pixels under its title bar.
  constexpr int kShortContent = 550;
  struct Shot {
    const char* path;
    int tab;
    const char* name;
  };
  // Screenshots re-host the root at each size, so the test's own window lets go of it meanwhile.
  auto check = [](KivaroApp& root, std::optional<Host>& host, const Shot& s) {
    SCOPED_TRACE(std::string(s.path) + " tab " + std::to_string(s.tab));
    int minW = 0, natW = 0;
    root.get_preferred_width(minW, natW);
    for (int width : {1280, 800, minW}) {
      int minH = 0, natH = 0;
      root.get_preferred_height_for_width(width, minH, natH);
      EXPECT_LE(minH, kShortContent / 2) << "at " << width << " pixels wide";
    }
    EXPECT_LE(minW, 800);
    if (!s.name || screenshotDir().empty()) return;
    host.reset();
    for (auto [w, h] : {std::pair(1280, 720), std::pair(800, 600), std::pair(minW, 600)}) {
      Host sized(root, w, h);
      pump();
      std::string size = w == minW ? "narrowest" : std::to_string(w) + "x" + std::to_string(h);
      sized.save(screenshotDir() + "/size-" + s.name + "-" + size + ".png");
    }
    host.emplace(root, 1280, 720);
  };
  {
    SignedOutRig rig;
    KivaroApp root(*rig.app);
    std::optional<Host> host(std::in_place, root, 1280, 720);
    for (Shot s : {Shot{"/welcome", 0, "welcome"}, Shot{"/login", 0, "login"},
                   Shot{"/recovery", 0, nullptr}}) {
      rig.router().go(s.path);
      ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == s.path; }, 10s));
      pump();
      check(root, host, s);
    }
    rig.router().go("/recovery/code", RecoveryCodeArgs{"name@example.com", OtpStart{"r1", 60}});
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/recovery/code"; }, 10s));
    check(root, host, Shot{"/recovery/code", 0, nullptr});
  }
  HomeRig rig("en");
  rig.signIn();
  KivaroApp root(rig.start());
  std::optional<Host> host(std::in_place, root, 1280, 720);
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
  auto* shell = dynamic_cast<MainShell*>(root.routerView().currentScreen());
  ASSERT_TRUE(shell);
  for (Shot s : {Shot{"/app", 0, "home"}, Shot{"/app", 1, nullptr}, Shot{"/app", 2, "account"}}) {
    shell->select(s.tab);
    pump();
    check(root, host, s);
  }
  shell->select(0);
  for (const char* path : {"/app/devices", "/app/split-tunnel", "/app/email"}) {
    rig.router().push(path);
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == path; }, 10s));
    pump();
    check(root, host, Shot{path, 0, nullptr});
    rig.router().pop();
    ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
  }
  rig.router().go("/reveal");
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/reveal"; }, 10s));
  pump();
  check(root, host, Shot{"/reveal", 0, nullptr});
}

namespace {
// The gap between two rectangles (negative when they overlap).
int gapBetween(const Gdk::Rectangle& a, const Gdk::Rectangle& b) {
  int dx =
      std::max(b.get_x() - (a.get_x() + a.get_width()), a.get_x() - (b.get_x() + b.get_width()));
  int dy =
      std::max(b.get_y() - (a.get_y() + a.get_height()), a.get_y() - (b.get_y() + b.get_height()));
  return std::max(dx, dy);
}
}  // namespace

// At the sizes above, with and without an update on offer, disconnected and connected: the pill
// keeps clear of what is above it, the button's circle of the pill and the card, and the card
// with its rows (the exit address too) is in view above the tab bar without scrolling.
TEST(LayoutTest, TheHomeKeepsItsSpacingAndItsDetailsInViewWithAndWithoutAnUpdate) {
  AppImageSandbox sandbox;
  ReleaseFolder releases;
  // Nothing is on offer until the release is published below: the shell looks once on its own.
  HomeRig rig("en", "ACTIVE", {"--releases", releases.path()},
              [&](AppServices& s) { sandbox.install(s); });
  rig.signIn();
  KivaroApp root(rig.start());
  int minW = 0, natW = 0;
  root.get_preferred_width(minW, natW);
  std::optional<Host> host;
  host.emplace(root, 1280, 720);
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
  auto* shell = dynamic_cast<MainShell*>(root.routerView().currentScreen());
  ASSERT_TRUE(shell);
  HomeScreen& home = shell->home();
  UpdateNotifier& updates = rig.start().updates;
  for (bool offered : {false, true}) {
    if (offered) {
      releases.publish("Kivaro-2.4.0.AppImage", fakeAppImage("echo new"), 42);
      updates.startCheck();
      ASSERT_TRUE(waitFor([&] { return updates.state().phase == UpdatePhase::available; }));
    }
    for (auto [w, h] : {std::pair(1280, 720), std::pair(800, 600), std::pair(minW, 600)}) {
      host.reset();
      host.emplace(root, w, h);
      for (const VpnStatus& s : {VpnStatus{VpnStage::disconnected},
                                 VpnStatus{VpnStage::connected, std::string("203.0.113.9")}}) {
        std::string scene = std::to_string(w) + "x" + std::to_string(h) +
                            (offered ? " with the update card" : "") +
                            (s.stage == VpnStage::connected ? ", connected" : "");
        SCOPED_TRACE(scene);
        rig.engine->emit(s);
        ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == s.stage; }));
        ASSERT_TRUE(laidOutAt(host->window(), w, h));
        ASSERT_EQ(home.updateCard() != nullptr, offered);
        Gdk::Rectangle above = rectInWindow(offered ? static_cast<Gtk::Widget&>(*home.updateCard())
                                                    : static_cast<Gtk::Widget&>(home.title()));
        Gdk::Rectangle pill = rectInWindow(home.pill());
        Gdk::Rectangle card = rectInWindow(home.detailsCard());
        Gdk::Rectangle view = rectInWindow(home.scroller());
        Gdk::Rectangle button = rectInWindow(home.connectButton());
        int d = int(home.connectButton().diameter());
        Gdk::Rectangle circle(button.get_x() + (button.get_width() - d) / 2,
                              button.get_y() + (button.get_height() - d) / 2, d, d);
        EXPECT_GE(pill.get_y() - (above.get_y() + above.get_height()), 12)
            << "the pill is against what is above it";
        EXPECT_GE(gapBetween(circle, pill), 20);
        EXPECT_GE(gapBetween(circle, card), 20);
        EXPECT_GE(card.get_y(), view.get_y());
        EXPECT_LE(card.get_y() + card.get_height(), view.get_y() + view.get_height())
            << "the card ends at " << card.get_y() + card.get_height()
            << ", the view it scrolls in at " << view.get_y() + view.get_height();
        EXPECT_LE(view.get_y() + view.get_height(), rectInWindow(shell->navigationBar()).get_y());
        EXPECT_TRUE(home.exitIpRow().get_mapped() == (s.stage == VpnStage::connected));
        if (offered && s.stage == VpnStage::disconnected)
          saveShot(*host,
                   "size-home-update-" + (w == minW ? std::string("narrowest")
                                                    : std::to_string(w) + "x" + std::to_string(h)),
                   rig.clock.get());
      }
    }
  }
  rig.engine->emit({VpnStage::disconnected});
  pump();
}

// The account, devices and split-tunnel pages share one centred column: it keeps its width
// whatever it holds (a linked e-mail, the devices notice, the split-tunnel note), and long texts
// wrap inside it.
TEST(LayoutTest, PagesThatShareTheColumnKeepOneWidthWhateverTheyHold) {
  HomeRig rig("en");
  // This installation holds an id, but the one slot is another device's: the notice shows.
  rig.backend.editAccount(rig.account.number, {{"deviceLimit", 1}});
  rig.keyring->values["kivaro_device_id"] = "layout-this-device";
  auto reply =
      rig.backend.send("POST", "/api/devices", Json{{"deviceId", "other-1"}, {"name", "Pixel 8"}},
                       DevBackendProcess::authHeaders(rig.account, "other-1"));
  ASSERT_EQ(reply.status, 200);
  rig.signIn();
  KivaroApp root(rig.start());
  Host host(root, 1280, 720);
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
  auto* shell = dynamic_cast<MainShell*>(root.routerView().currentScreen());
  ASSERT_TRUE(shell);
  shell->select(2);
  auto widthOf = [&](Gtk::Widget& widget) {
    layOut(host.window());
    return widget.get_allocated_width();
  };
  AccountScreen& account = shell->account();
  Gtk::Widget& settings = *account.recoveryRow().get_parent();
  std::vector<std::pair<std::string, int>> widths;
  widths.emplace_back("account", widthOf(settings));
  rig.editAndRefresh({{"email", "me@example.com"}});
  ASSERT_TRUE(account.recoveryMenuButton().get_visible());
  widths.emplace_back("account with a recovery e-mail", widthOf(settings));

  rig.router().push("/app/devices");
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app/devices"; }, 10s));
  auto* devices = findDescendant<DevicesScreen>(*root.routerView().currentScreen());
  ASSERT_TRUE(devices);
  ASSERT_TRUE(waitFor([&] { return devices->noticeCard().get_mapped(); }));
  widths.emplace_back("devices with the notice", widthOf(devices->noticeCard()));
  rig.router().pop();
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));

  rig.router().push("/app/split-tunnel");
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app/split-tunnel"; }, 10s));
  auto* split = findDescendant<SplitTunnelScreen>(*root.routerView().currentScreen());
  ASSERT_TRUE(split);
  widths.emplace_back("split tunneling", widthOf(*split->masterSwitch().get_parent()));
  for (const auto& [page, width] : widths)
    EXPECT_EQ(width, widths.front().second) << page << " is " << width << " pixels wide";
}

// The split-tunnel card keeps the padding of the settings rows around its label and switch.
TEST(LayoutTest, TheSplitTunnelCardIsPaddedLikeTheSettingsRows) {
  HomeRig rig("en");
  rig.signIn();
  AccountScreen account(rig.accountServices(), homeScheme());
  OverlayHost layer(*rig.clock, homeScheme());
  SplitTunnelScreen split(rig.vpn(), rig.start().locale, homeScheme(), layer);
  layer.setContent(split);
  Host accountHost(account, 1280, 720), splitHost(layer, 1280, 720);
  layOut(accountHost.window());
  layOut(splitHost.window());
  struct Insets {
    int top, bottom, end;
  };
  auto insets = [](Gtk::Widget& control, Gtk::Widget& box) {
    Gdk::Rectangle c = rectInWindow(control), b = rectInWindow(box);
    return Insets{c.get_y() - b.get_y(), b.get_y() + b.get_height() - c.get_y() - c.get_height(),
                  b.get_x() + b.get_width() - c.get_x() - c.get_width()};
  };
  Insets row = insets(account.splitTunnelSwitch(), account.splitTunnelRow());
  Insets card = insets(split.masterSwitch(), *split.masterSwitch().get_parent());
  EXPECT_GE(card.top, 12);
  EXPECT_GE(card.bottom, 12);
  EXPECT_NEAR(card.top, card.bottom, 1);
  EXPECT_EQ(card.end, row.end);
  Gdk::Rectangle label = rectInWindow(split.switchLabel());
  EXPECT_GE(label.get_x() - rectInWindow(*split.masterSwitch().get_parent()).get_x(), 16);
}

TEST(LayoutTest, TabsCarryNoTooltips) {
  HomeRig rig("en");
  rig.signIn();
  auto shell = rig.makeShell();
  Host host(*shell, 1280, 720);
  for (int i = 0; i < MainShell::kTabs; ++i) {
    EXPECT_FALSE(shell->destination(i).get_has_tooltip()) << i;
    EXPECT_TRUE(shell->destinationLabel(i).get_mapped()) << i;
  }
}

namespace {
// Share of the widget's pixels close to `color`, and whether any is the toolkit's blue.
struct Colours {
  double share;
  bool blue;
};
Colours coloursOf(Gtk::Widget& widget, Argb color) {
  Host host(widget);
  pumpFor(100ms);
  auto pixels = host.pixbuf();
  Rgba want = toRgba(color);
  int near = 0, total = 0;
  bool blue = false;
  for (int y = 0; y < pixels->get_height(); ++y) {
    const guint8* row = pixels->get_pixels() + y * pixels->get_rowstride();
    for (int x = 0; x < pixels->get_width(); ++x) {
      const guint8* p = row + x * pixels->get_n_channels();
      int r = p[0], g = p[1], b = p[2];
      ++total;
      if (std::abs(r - int(want.r * 255)) + std::abs(g - int(want.g * 255)) +
              std::abs(b - int(want.b * 255)) <
          40)
        ++near;
      if (b > r + 60 && b > g + 30) blue = true;
    }
  }
  return {total ? double(near) / total : 0.0, blue};
}
}  // namespace

TEST(ThemeColoursTest, SwitchesChecksAndBarsUseTheSchemeAndDisabledTextButtonsLookDisabled) {
  ensureGtk();
  applyDarkTheme();
  const ColorScheme& scheme = KivaroTheme::dark().scheme;
  Gtk::Switch on;
  on.set_active(true);
  Gtk::CheckButton check;
  check.set_active(true);
  Gtk::ProgressBar bar;
  bar.set_fraction(1.0);
  bar.set_size_request(200, -1);
  struct Case {
    const char* name;
    Gtk::Widget& widget;
    double minShare;
  };
  for (Case c : {Case{"switch", on, 0.3}, Case{"check", check, 0.05}, Case{"bar", bar, 0.2}}) {
    Colours seen = coloursOf(c.widget, scheme.primary);
    EXPECT_GE(seen.share, c.minShare) << c.name;
    EXPECT_FALSE(seen.blue) << c.name;
  }

  TextButton resend;
  resend.setText("Resend in 59s");
  Host host(resend);
  auto colour = [&] {
    auto ctx = resend.get_style_context();
    return ctx->get_color(ctx->get_state());
  };
  Gdk::RGBA live = colour();
  resend.set_sensitive(false);
  pump();
  Gdk::RGBA dead = colour();
  EXPECT_NE(live.to_string(), dead.to_string());
  EXPECT_LT(dead.get_alpha(), 0.5);
}

// The block's notice makes the home's column its tallest: at every window size it stays whole
// and beside or under the button, its buttons inside it, and the column scrolls to reach it.
TEST(LayoutTest, TheBlockedHomeKeepsItsNoticeWholeAtEverySize) {
  HomeRig rig("es");  // the longer texts
  rig.signIn();
  runUntilDone(rig.vpn().setBlockOutside(true));
  KivaroApp root(rig.start());
  int minW = 0, natW = 0;
  root.get_preferred_width(minW, natW);
  std::optional<Host> host;
  host.emplace(root, 1280, 720);
  ASSERT_TRUE(runUntil([&] { return root.routerView().shownPath() == "/app"; }, 10s));
  auto* shell = dynamic_cast<MainShell*>(root.routerView().currentScreen());
  ASSERT_TRUE(shell);
  HomeScreen& home = shell->home();
  runUntilDone(rig.vpn().connect());
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().stage == VpnStage::connected; }));
  // Time stands still, so that the back-off does not reconnect meanwhile.
  rig.clock->setHoldLimit(1h);
  TimerHandle hold = rig.clock->hold();
  rig.engine->emit({VpnStage::error, {}, std::string("sing-box exited (1)")});
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().blocked(); }));
  for (auto [w, h] : {std::pair(1280, 720), std::pair(800, 600), std::pair(minW, 600)}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    host.reset();
    host.emplace(root, w, h);
    ASSERT_TRUE(laidOutAt(host->window(), w, h));
    ASSERT_TRUE(home.blockNotice().get_mapped());
    Gdk::Rectangle notice = rectInWindow(home.blockNotice());
    Gdk::Rectangle view = rectInWindow(home.scroller());
    EXPECT_GE(notice.get_x(), view.get_x());
    EXPECT_LE(notice.get_x() + notice.get_width(), view.get_x() + view.get_width());
    for (Gtk::Widget* b : {static_cast<Gtk::Widget*>(&home.blockReconnectButton()),
                           static_cast<Gtk::Widget*>(&home.unblockButton())}) {
      Gdk::Rectangle r = rectInWindow(*b);
      EXPECT_GE(r.get_x(), notice.get_x());
      EXPECT_LE(r.get_x() + r.get_width(), notice.get_x() + notice.get_width());
      EXPECT_LE(r.get_y() + r.get_height(), notice.get_y() + notice.get_height());
    }
    auto adjustment = home.scroller().get_vadjustment();
    EXPECT_GE(adjustment->get_upper(),
              notice.get_y() + notice.get_height() - view.get_y() + adjustment->get_value())
        << "the notice ends below what the view can scroll to";
    saveShot(*host,
             "size-home-blocked-" + (w == minW ? std::string("narrowest")
                                               : std::to_string(w) + "x" + std::to_string(h)),
             rig.clock.get());
  }
}
