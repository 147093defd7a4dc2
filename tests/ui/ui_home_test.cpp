/*
 * Drives the signed-in home screen through a HomeRig, whose fake backend, VPN engine, keyring,
 * opener, block guard and virtual clock let each test cause a connection state, a backend failure
 * or an account change. HomeView builds the shell from the rig, hosts it in a 1280 × 720 window
 * and presses the connect button with synthetic pointer events. Each test changes some state and
 * waits with waitFor until the controller or router reports it. It then calls pump so the widgets
 * catch up before their texts, accessible names, visibility and colours are checked. Several tests
 * repeat the same checks in English and Spanish, each language on a fresh rig, and some save
 * screenshots along the way.
 */
#include <gtest/gtest.h>

#include <atk/atk.h>

#include "screens/home.h"
#include "screens/main_shell.h"
#include "support/held_answer.h"
#include "support/log_capture.h"
#include "support/virtual_clock.h"
#include "ui/ui_home_rig.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// A widget counts as on screen only when it is both marked visible and mapped. A visible child of
// a hidden container stays unmapped, so the visibility flag alone would pass for rows the window
// does not show.
bool shown(Gtk::Widget& w) {
  return w.get_visible() && w.get_mapped();
}

// The signed-in shell with the home screen on its first tab, in a 1280 × 720 window.
struct HomeView {
  // Keeps a reference to the rig, so the rig must outlive the view. The host window is created
  // after the shell because it is built around it.
  explicit HomeView(HomeRig& rig) : rig(rig) {
    shell = rig.makeShell();
    host = std::make_unique<Host>(*shell, 1280, 720);
  }
  HomeScreen& home() { return shell->home(); }
  OverlayHost& overlay() { return shell->overlay(); }
  // Sends a press and then a release at (c, c), where c is half the button's allocated width. A
  // 96-pixel-wide button is hit at (48, 48), which is its centre only when it is as tall as it is
  // wide.
  void press() {
    ConnectButton& b = home().connectButton();
    double c = b.get_allocated_width() / 2.0;
    sendButton(b, GDK_BUTTON_PRESS, c, c);
    sendButton(b, GDK_BUTTON_RELEASE, c, c);
  }
  // Reads the stage from the rig's VPN controller, not from the widgets. A wait on it ends when
  // the controller changes, and a pump is still needed before the widgets show the change.
  VpnStage stage() { return rig.vpn().state().stage; }

  HomeRig& rig;
  // Members are destroyed in reverse order, so the host, declared after the shell, goes first and
  // never outlives the shell it was built around.
  std::unique_ptr<MainShell> shell;
  std::unique_ptr<Host> host;
};

}  // namespace

// The account is expired, but until the /api/me answer arrives the session has no account record.
// The home screen must not switch to the expired view before then.
TEST(HomeScreenTest, BeforeTheAccountRecordArrivesTheConnectViewIsShown) {
  HomeRig rig("en", "EXPIRED");
  // Holds back the /api/me answer, so the bootstrap started below waits on it and the session
  // stays without an account record.
  HeldAnswer me(rig.backend, *rig.clock, "/api/me");
  rig.start();  // starts the bootstrap
  HomeView view(rig);
  // The request must already have been sent when the view exists; otherwise the checks below would
  // pass only because nothing had been asked yet.
  ASSERT_TRUE(me.arrived());
  pump();
  EXPECT_FALSE(rig.session().state().me.has_value());
  EXPECT_FALSE(view.home().showsExpired());
  // Only after the held answer goes out and the sign-in completes does the record exist. The
  // expired view then follows from the EXPIRED status given to the rig.
  me.release();
  rig.signIn();
  pump();
  EXPECT_TRUE(view.home().showsExpired());
}

TEST(HomeScreenTest, ConnectRefreshesTheAccountThenShowsTheExitAddressAndDisconnects) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  HomeScreen& home = view.home();
  EXPECT_EQ(home.title().get_text(), "Kivaro VPN");
  EXPECT_FALSE(home.showsExpired());
  EXPECT_EQ(home.pill().text(), "DISCONNECTED");
  EXPECT_EQ(accessibleName(home.pill()), "DISCONNECTED");
  EXPECT_EQ(accessibleName(home.connectButton()), "connect");
  EXPECT_EQ(home.serverLabel().get_text(), "Server");
  EXPECT_EQ(home.serverValue().get_text(), "Automatic");
  EXPECT_EQ(home.adblockLabel().get_text(), "Block ads");
  EXPECT_EQ(accessibleName(home.adblockSwitch()), "Block ads");
  EXPECT_FALSE(home.adblockSwitch().get_active());
  EXPECT_FALSE(shown(home.exitIpRow()));
  EXPECT_FALSE(shown(home.errorBlock()));
  // While disconnected with no error, the screen keeps its roomy spacing and shows no update slot.
  EXPECT_TRUE(home.roomy());
  EXPECT_FALSE(home.updateSlot().get_visible());
  // The glow behind the button is faint while disconnected, at 0.04. It rises to 0.11 in the
  // primary colour once connected, as checked further down.
  EXPECT_NEAR(home.glowTarget().opacity, 0.04, 1e-9);
  saveShot(*view.host, "home-disconnected-en", view.rig.clock.get());

  // Counting /api/me requests before the press shows that connecting asks for a fresh account
  // record rather than reusing the one from sign-in.
  size_t meBefore = rig.requestCount("/api/me");
  view.press();
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::connected; }));
  pump();
  EXPECT_GT(rig.requestCount("/api/me"), meBefore);  // the refresh alongside the connection
  // Exactly one configuration request is made for this one connection.
  EXPECT_EQ(rig.requestCount("/api/subscription"), 1u);
  EXPECT_EQ(home.pill().text(), "CONNECTED");
  EXPECT_EQ(accessibleName(home.connectButton()), "disconnect");
  ASSERT_TRUE(shown(home.exitIpRow()));
  EXPECT_EQ(home.exitIpLabel().get_text(), "Exit IP");
  EXPECT_EQ(home.exitIpValue().get_text(), "198.51.100.4");
  // The accessible name joins the label and the address with a space, so both are read out
  // together.
  EXPECT_EQ(accessibleName(home.exitIpValue()), "Exit IP 198.51.100.4");
  EXPECT_NEAR(home.glowTarget().opacity, 0.11, 1e-9);
  EXPECT_EQ(home.glowTarget().color, homeScheme().primary);
  saveShot(*view.host, "home-connected-en", view.rig.clock.get());

  view.press();
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::disconnected; }));
  pump();
  // The engine's stop counter shows that the second press ended the tunnel once, rather than only
  // changing what the screen shows.
  EXPECT_EQ(rig.engine->stops, 1);
  EXPECT_EQ(home.pill().text(), "DISCONNECTED");
  EXPECT_FALSE(shown(home.exitIpRow()));
}

TEST(HomeScreenTest, SpanishTextsAndALanguageSwitchRedraws) {
  HomeRig rig("es");
  rig.signIn();
  HomeView view(rig);
  HomeScreen& home = view.home();
  EXPECT_EQ(home.pill().text(), "DESCONECTADO");
  EXPECT_EQ(home.serverLabel().get_text(), "Servidor");
  EXPECT_EQ(home.serverValue().get_text(), "Automático");
  EXPECT_EQ(home.adblockLabel().get_text(), "Bloquear anuncios");
  saveShot(*view.host, "home-disconnected-es", view.rig.clock.get());
  view.press();
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::connected; }));
  pump();
  EXPECT_EQ(home.pill().text(), "CONECTADO");
  EXPECT_EQ(home.exitIpLabel().get_text(), "IP de salida");
  EXPECT_EQ(accessibleName(home.connectButton()), "disconnect");  // never translated
  saveShot(*view.host, "home-connected-es", view.rig.clock.get());

  // Switches the language through the started app's locale. The same home reference is checked
  // afterwards, so the screen redraws its texts in place instead of being rebuilt.
  runUntilDone(rig.start().locale.set("en"));
  pump();
  EXPECT_EQ(home.pill().text(), "CONNECTED");
  EXPECT_EQ(home.serverValue().get_text(), "Automatic");
}

TEST(HomeScreenTest, TheServerRowShowsTheChosenServersFlagAndCity) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  ServerInfo server;
  server.id = "de-fra";
  server.country = "DE";
  server.city = "Frankfurt";
  runUntilDone(rig.vpn().selectServer(server));
  pump();
  // The country code DE becomes the regional-indicator pair U+1F1E9 U+1F1EA, shown as a flag,
  // followed by a space and the city. Clearing the choice with nullopt returns to the automatic
  // label.
  EXPECT_EQ(view.home().serverValue().get_text(), "\U0001F1E9\U0001F1EA Frankfurt");
  runUntilDone(rig.vpn().selectServer(std::nullopt));
  pump();
  EXPECT_EQ(view.home().serverValue().get_text(), "Automatic");
}

namespace {

// Makes the next configuration request fail while registering this device, with `status`.
std::function<void(HomeRig&)> refuseDevice(int status, Json body) {
  // Captures status and body by value, so the returned function can be applied after refuseDevice
  // has returned. The forced 409 device_not_registered answer to the configuration request makes
  // the controller register this device with a POST to /api/devices. That POST then answers with
  // the given status and body.
  return [=](HomeRig& rig) {
    rig.backend.force("/api/subscription",
                      {{"status", 409}, {"body", {{"error", "device_not_registered"}}}});
    rig.backend.force("/api/devices", {{"method", "POST"}, {"status", status}, {"body", body}});
  };
}

// Returns false when the controller holds no error. Otherwise it compares the error's text form,
// such as "throttled:120", with the expected code.
bool errorIs(HomeRig& rig, const std::string& code) {
  const auto& error = rig.vpn().state().error;
  return error && error->code() == code;
}

}  // namespace

TEST(HomeScreenTest, ErrorTextsInBothLanguagesWithManageDevicesOnlyForTheDeviceLimit) {
  struct Case {
    std::string code;  // the controller's error in its text form
    // Makes the next connection fail so; none: the engine reports it.
    std::function<void(HomeRig&)> cause;
    std::string en, es;
    bool manage;
  };
  const std::vector<Case> cases = {
      {"no_nodes_available", [](HomeRig& rig) { rig.backend.setNodesAvailable(false); },
       "No servers are available right now. Please try again shortly.",
       "No hay servidores disponibles en este momento. Inténtalo de nuevo en un rato.", false},
      {"device_limit_reached", refuseDevice(409, {{"error", "device_limit_reached"}}),
       "Your account reached its device limit. Free up a device to connect from here.",
       "Tu cuenta alcanzó el límite de dispositivos. Libera uno para conectarte desde aquí.", true},
      {"throttled:120", refuseDevice(429, {{"retryAfterSec", 120}}), "Wait 120s and try again.",
       "Espera 120 s e inténtalo de nuevo.", false},
      {"elevation_failed", [](HomeRig& rig) { rig.engine->elevationFailure = "not authorised"; },
       "Couldn't get administrator permission to start the VPN.",
       "No se pudo obtener permiso de administrador para iniciar la VPN.", false},
      {"sing-box exited (1)", nullptr, "sing-box exited (1)", "sing-box exited (1)", false},
  };
  // Each language gets its own rig and view, but the cases run one after another on the same view,
  // so each case must undo what the one before it set up.
  for (const std::string language : {"en", "es"}) {
    HomeRig rig(language);
    rig.signIn();
    HomeView view(rig);
    HomeScreen& home = view.home();
    rig.vpn();
    for (const Case& c : cases) {
      SCOPED_TRACE(language + " " + c.code);
      // Undoes the previous case's cause: servers become available again and the engine no longer
      // refuses elevation.
      rig.backend.setNodesAvailable(true);
      rig.engine->elevationFailure.reset();
      // Cases with a cause fail through a real connect press. The last case has none, so the
      // engine reports the error itself, with the code as its message.
      if (c.cause) {
        c.cause(rig);
        view.press();
      } else {
        rig.engine->emit({VpnStage::error, {}, c.code});
      }
      ASSERT_TRUE(waitFor([&] { return errorIs(rig, c.code); }));
      pump();
      ASSERT_TRUE(shown(home.errorBlock()));
      EXPECT_EQ(home.errorText().get_text(), language == "en" ? c.en : c.es);
      EXPECT_EQ(shown(home.manageDevicesButton()), c.manage);
      // Showing the error block costs the roomy spacing, and the top space shrinks to 12.
      EXPECT_FALSE(home.roomy());
      EXPECT_EQ(home.topSpace(), 12);
      EXPECT_EQ(home.pill().text(), language == "en" ? "CONNECTION ERROR" : "ERROR DE CONEXIÓN");
      EXPECT_EQ(accessibleName(home.connectButton()), "connect");
      EXPECT_EQ(home.glowTarget().color, homeScheme().error);
      // Only the device-limit case has manage set. Each language therefore saves one error
      // screenshot, with the Manage devices button shown and its accessible name equal to its
      // label.
      if (c.manage) {
        EXPECT_EQ(home.manageDevicesButton().get_label(),
                  language == "en" ? "Manage devices" : "Gestionar dispositivos");
        EXPECT_EQ(accessibleName(home.manageDevicesButton()),
                  home.manageDevicesButton().get_label());
        saveShot(*view.host, "home-error-" + language, view.rig.clock.get());
      }
    }
  }
}

// Waits for the router to reach /app before failing the connection. The Manage devices click then
// pushes /app/devices on top of the shell, and pop returns to it.
TEST(HomeScreenTest, ManageDevicesOpensTheDevicesPageOnTopOfTheShell) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  Router& router = rig.router();
  ASSERT_TRUE(waitFor([&] { return router.state().current().path == "/app"; }));
  refuseDevice(409, {{"error", "device_limit_reached"}})(rig);
  view.press();
  ASSERT_TRUE(waitFor([&] { return shown(view.home().manageDevicesButton()); }));
  view.home().manageDevicesButton().clicked();
  EXPECT_EQ(router.state().current().path, "/app/devices");
  EXPECT_TRUE(router.state().canPop());
  router.pop();
  EXPECT_EQ(router.state().current().path, "/app");
}

// Two failures run on the same view one after the other. The second press replaces the no-servers
// text with the throttling text. The retry time, 45 seconds, is carried from the backend's
// retryAfterSec into the code "throttled:45" and into the shown text.
TEST(HomeScreenTest, FailuresFromTheBackendReachTheErrorBlock) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  rig.backend.setNodesAvailable(false);
  view.press();
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::error; }));
  pump();
  EXPECT_EQ(view.home().errorText().get_text(),
            "No servers are available right now. Please try again shortly.");

  rig.backend.setNodesAvailable(true);
  // Throttled while registering the device that the configuration request asked for.
  rig.backend.force("/api/subscription",
                    {{"status", 409}, {"body", {{"error", "device_not_registered"}}}});
  rig.backend.force("/api/devices",
                    {{"method", "POST"}, {"status", 429}, {"body", {{"retryAfterSec", 45}}}});
  view.press();
  ASSERT_TRUE(waitFor([&] { return errorIs(rig, "throttled:45"); }));
  pump();
  EXPECT_EQ(view.home().errorText().get_text(), "Wait 45s and try again.");
}

// The engine reports an error stage with neither address nor message. With no text to show, the
// error block stays hidden and the spacing stays roomy.
TEST(HomeScreenTest, AnErrorStageWithoutATextShowsNoBlockAndKeepsTheRoomySpacing) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  rig.engine->emit({VpnStage::error, {}, {}});
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::error; }));
  pump();
  EXPECT_FALSE(shown(view.home().errorBlock()));
  EXPECT_TRUE(view.home().roomy());
}

TEST(HomeScreenTest, TheExitAddressShowsOnlyWhileConnected) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  struct Step {
    VpnStage stage;
    std::optional<std::string> ip;
    bool shown;
  };
  const Step steps[] = {
      {VpnStage::verifying, std::nullopt, false},  {VpnStage::connected, "203.0.113.9", true},
      {VpnStage::noInternet, std::nullopt, false}, {VpnStage::connected, "203.0.113.10", true},
      {VpnStage::verifying, std::nullopt, false},
  };
  for (const Step& s : steps) {
    rig.engine->emit({s.stage, s.ip, {}});
    ASSERT_TRUE(waitFor([&] { return view.stage() == s.stage; }));
    pump();
    // Printing the stage as a number tells which step failed.
    EXPECT_EQ(shown(view.home().exitIpRow()), s.shown) << int(s.stage);
    if (s.shown) {
      EXPECT_EQ(view.home().exitIpValue().get_text(), *s.ip);
    }
  }
}

// The reconnect hint is expected only in noInternet, verifying and connected; disconnected and
// error get none.
TEST(HomeScreenTest, AdBlockingSwitchStoresTheChoiceAndHintsAtReconnectingOnlyWhileUp) {
  struct Case {
    VpnStage stage;
    bool hint;
  };
  const Case cases[] = {{VpnStage::disconnected, false},
                        {VpnStage::error, false},
                        {VpnStage::noInternet, true},
                        {VpnStage::verifying, true},
                        {VpnStage::connected, true}};
  for (const std::string language : {"en", "es"}) {
    HomeRig rig(language);
    rig.signIn();
    HomeView view(rig);
    for (const Case& c : cases) {
      SCOPED_TRACE(language + " stage " + std::to_string(int(c.stage)));
      // Every stage is emitted with the same address and message, so whether the hint shows can
      // depend only on the stage.
      rig.engine->emit({c.stage, std::string("198.51.100.4"), std::string("x")});
      ASSERT_TRUE(waitFor([&] { return view.stage() == c.stage; }));
      pump();
      // Clears any message left by the previous case, so messageShown reflects only this toggle.
      view.overlay().hideMessage();
      // Flips whatever is stored, so the five cases alternate the value and each one is a real
      // change. The controller state must follow the switch at once, before any pump.
      bool before = rig.vpn().state().adblockEnabled;
      view.home().adblockSwitch().set_active(!before);
      EXPECT_EQ(rig.vpn().state().adblockEnabled, !before);
      EXPECT_EQ(view.overlay().messageShown(), c.hint);
      if (c.hint) {
        EXPECT_EQ(view.overlay().messageText(), language == "en"
                                                    ? "Reconnect to apply the change."
                                                    : "Reconéctate para aplicar el cambio.");
      }
    }
    pump();
    // After the last pump, the keyring holds exactly one adblock_enabled entry, the stored choice.
    EXPECT_EQ(rig.keyring->values.count("adblock_enabled"), 1u);
  }
}

TEST(HomeScreenTest, AnAdBlockingChoiceTheKeyringRefusesLeavesALogLine) {
  // Clears the captured log first, so lines left by earlier tests cannot satisfy the check below.
  test::capturedLog().clear();
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  // Makes the keyring refuse writes to this key, so nothing is stored and the failure is expected
  // to show only as a log line.
  rig.keyring->failWrites.insert("adblock_enabled");
  view.home().adblockSwitch().set_active(true);
  pump();
  EXPECT_EQ(rig.keyring->values.count("adblock_enabled"), 0u);
  EXPECT_TRUE(test::kivaroLogHas("saving ad blocking failed"))
      << ::testing::PrintToString(test::kivaroMessages());
}

namespace {
// One free-plan situation and what the expired view should offer for it in each language. An empty
// button text or used-up text means that element stays hidden.
struct PlanCase {
  const char* name;
  Json freePlan;  // null: no record
  bool expired;
  std::string buttonEn, buttonEs;  // empty: no free-plan button
  std::string usedUpEn, usedUpEs;  // empty: no used-up text
};
}  // namespace

// The virtual clock reads 2026-01-01T00:00Z.
TEST(HomeScreenTest, ExpiredViewOffersTheFreePlanByItsState) {
  // Each case is read against the clock's date. No record offers the free plan. A period that
  // ended the day before offers to renew it. bytesUsed equal to byteLimit, 1073741824 each, counts
  // as used up and names the period's end date. An active plan with room left hides the expired
  // view even though the status is EXPIRED.
  const std::vector<PlanCase> cases = {
      {"no plan", nullptr, true, "Get 1 GB free with Telegram", "Consigue 1 GB gratis con Telegram",
       "", ""},
      {"period ended yesterday",
       {{"active", false}, {"periodEnd", "2025-12-31T00:00:00Z"}},
       true,
       "Renew the free plan with Telegram",
       "Renovar el plan gratis con Telegram",
       "",
       ""},
      {"used up",
       {{"active", true},
        {"periodEnd", "2026-01-20T12:00:00Z"},
        {"byteLimit", 1073741824},
        {"bytesUsed", 1073741824}},
       true,
       "",
       "",
       "Free plan used up — come back on Jan 20, 2026 or add time.",
       "Plan gratis agotado — vuelve el 20 ene 2026 o añade tiempo."},
      {"active plan",
       {{"active", true}, {"periodEnd", "2099-01-20T12:00:00Z"}, {"bytesUsed", 0}},
       false,
       "",
       "",
       "",
       ""},
  };
  for (const std::string language : {"en", "es"}) {
    HomeRig rig(language, "EXPIRED");
    rig.signIn();
    HomeView view(rig);
    HomeScreen& home = view.home();
    ASSERT_TRUE(home.showsExpired());
    bool en = language == "en";
    EXPECT_EQ(home.expiredTitle().get_text(),
              en ? "Your account isn't active" : "Tu cuenta no está activa");
    EXPECT_EQ(home.expiredBody().get_text(),
              en ? "Top up with your account number or redeem a prepaid code to activate your "
                   "service."
                 : "Recarga con tu número de cuenta o canjea un código prepagado para activar tu "
                   "servicio.");
    EXPECT_EQ(accessibleName(home.topUpButton()), en ? "Top up" : "Recargar");
    EXPECT_EQ(accessibleName(home.redeemButton()), en ? "Redeem code" : "Canjear código");
    for (const PlanCase& c : cases) {
      SCOPED_TRACE(language + " " + c.name);
      // Each case replaces the account's freePlan field and refreshes on the same view, so the
      // checks also show that the view follows a change.
      rig.editAndRefresh({{"freePlan", c.freePlan}});
      EXPECT_EQ(home.showsExpired(), c.expired);
      if (!c.expired) continue;
      std::string button = en ? c.buttonEn : c.buttonEs;
      EXPECT_EQ(shown(home.freePlanButton()), !button.empty());
      if (!button.empty()) {
        EXPECT_EQ(home.freePlanButtonLabel().get_text(), button);
        EXPECT_EQ(accessibleName(home.freePlanButton()), button);
      }
      std::string usedUp = en ? c.usedUpEn : c.usedUpEs;
      EXPECT_EQ(shown(home.usedUpText()), !usedUp.empty());
      if (!usedUp.empty()) {
        EXPECT_EQ(home.usedUpText().get_text(), usedUp);
      }
      // Top up and Redeem stay pressable in every expired case, whatever the free plan offers.
      EXPECT_TRUE(home.topUpButton().is_sensitive());
      EXPECT_TRUE(home.redeemButton().is_sensitive());
      if (std::string(c.name) == "used up")
        saveShot(*view.host, "home-expired-" + language, view.rig.clock.get());
    }
  }
}

TEST(HomeScreenTest, TopUpOpensTheTopUpPageForTheAccountInTheCurrentLanguage) {
  for (const std::string language : {"en", "es"}) {
    HomeRig rig(language, "EXPIRED");
    rig.signIn();
    HomeView view(rig);
    // The opener reports failure, yet the check at the end expects no message, so a refused open
    // is not reported on screen.
    rig.opener->answer = false;  // the answer is not shown either way
    view.home().topUpButton().clicked();
    ASSERT_TRUE(waitFor([&] { return !rig.opener->opened.empty(); }));
    const std::string& uri = rig.opener->opened.front();
    // The URI must end with the language's top-up path followed by #account= and the account
    // number. For English it must hold no /es/ anywhere.
    std::string tail =
        (language == "es" ? "/es/topup#account=" : "/topup#account=") + rig.account.number;
    ASSERT_GE(uri.size(), tail.size());
    EXPECT_EQ(uri.substr(uri.size() - tail.size()), tail);
    if (language == "en") {
      EXPECT_EQ(uri.find("/es/"), std::string::npos);
    }
    pump();
    EXPECT_FALSE(view.overlay().messageShown());
  }
}

// The subscription expires while a tunnel is running. The expired view appears, but the stage
// stays connected and the engine is never stopped. A later refresh back to ACTIVE brings the
// connect view back, with the pill still reading CONNECTED.
TEST(HomeScreenTest, LosingTheSubscriptionWhileUpShowsTheExpiredViewAndKeepsTheTunnel) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  view.press();
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::connected; }));
  rig.editAndRefresh({{"status", "EXPIRED"}, {"expireAt", "2025-06-01T00:00:00Z"}});
  EXPECT_TRUE(view.home().showsExpired());
  EXPECT_EQ(view.stage(), VpnStage::connected);
  EXPECT_EQ(rig.engine->stops, 0);

  // Service back (a top-up elsewhere): the connect view returns by itself.
  rig.editAndRefresh({{"status", "ACTIVE"}, {"expireAt", "2027-06-01T00:00:00Z"}});
  EXPECT_FALSE(view.home().showsExpired());
  EXPECT_EQ(view.home().pill().text(), "CONNECTED");
}

TEST(HomeScreenTest, AConnectPressThatFindsTheAccountExpiredSwitchesToTheExpiredView) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  // The account is expired on the backend only, so the app learns of it from the refresh that the
  // connect press makes.
  rig.backend.editAccount(rig.account.number,
                          {{"status", "EXPIRED"}, {"expireAt", "2025-06-01T00:00:00Z"}});
  view.press();
  ASSERT_TRUE(waitFor([&] { return view.home().showsExpired(); }));
}

namespace {
// Test time stands still while it lives, so that the controller's back-off does not reconnect
// behind the test's back.
struct HeldTime {
  // Saves the current hold limit before changing it, which the member order guarantees. It then
  // raises the limit to one hour and takes a hold on the clock.
  explicit HeldTime(VirtualClock& clock) : clock(clock), usual(clock.holdLimit()) {
    clock.setHoldLimit(std::chrono::hours(1));
    hold = clock.hold();
  }
  // Restores the saved limit. The hold handle is a member and is destroyed after this body runs.
  ~HeldTime() { clock.setHoldLimit(usual); }
  VirtualClock& clock;
  Millis usual;
  TimerHandle hold;
};
}  // namespace

// With the block on, a tunnel that drops leaves a notice above the error: Reconnect tries at
// once, Unblock ends the block and the attempts, and the tunnel stays down.
TEST(HomeScreenTest, BehindTheBlockANoticeOffersReconnectAndUnblockInBothLanguages) {
  struct Texts {
    std::string language, title, body, waiting, reconnect, unblock;
  };
  const Texts cases[] = {
      {"en", "Traffic outside the tunnel is blocked",
       "The VPN is down, so nothing leaves this device. Kivaro VPN keeps trying to reconnect.",
       "The VPN is down, so nothing leaves this device. Reconnect, or unblock to use the "
       "internet without the VPN.",
       "Reconnect", "Unblock"},
      {"es", "El tráfico fuera del túnel está bloqueado",
       "La VPN está caída, así que nada sale de este dispositivo. Kivaro VPN sigue intentando "
       "reconectar.",
       "La VPN está caída, así que nada sale de este dispositivo. Reconéctate o desbloquea para "
       "usar internet sin la VPN.",
       "Reconectar", "Desbloquear"},
  };
  for (const Texts& t : cases) {
    SCOPED_TRACE(t.language);
    HomeRig rig(t.language);
    rig.signIn();
    HomeView view(rig);
    HomeScreen& home = view.home();
    // The block is switched on before connecting, so the guard arms under the new tunnel.
    runUntilDone(rig.vpn().setBlockOutside(true));
    view.press();
    ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::connected; }));
    pump();
    EXPECT_TRUE(rig.guard->isArmed());
    EXPECT_FALSE(shown(home.blockNotice())) << "armed under a running tunnel: nothing to say";

    // Emits an engine error and waits until the controller reports the traffic as blocked; the
    // caller checks the notice afterwards.
    auto loseTunnel = [&] {
      rig.engine->emit({VpnStage::error, {}, std::string("sing-box exited (1)")});
      ASSERT_TRUE(waitFor([&] { return rig.vpn().state().blocked(); }));
      pump();
    };
    {
      // Keeps time still for the whole block, and the usual limit returns when the block ends.
      HeldTime held(*rig.clock);
      loseTunnel();
      ASSERT_TRUE(shown(home.blockNotice()));
      EXPECT_EQ(home.blockTitle().get_text(), t.title);
      EXPECT_EQ(home.blockBody().get_text(), t.body);
      EXPECT_EQ(home.blockIcon().color(), homeScheme().tertiary);
      EXPECT_EQ(accessibleName(home.blockReconnectButton()), t.reconnect);
      EXPECT_EQ(accessibleName(home.unblockButton()), t.unblock);
      EXPECT_TRUE(home.blockReconnectButton().is_sensitive());
      EXPECT_TRUE(shown(home.unblockButton()));
      // The error block keeps telling what went wrong.
      ASSERT_TRUE(shown(home.errorBlock()));
      EXPECT_EQ(home.errorText().get_text(), "sing-box exited (1)");
      EXPECT_FALSE(home.roomy());
      saveShot(*view.host, "home-blocked-" + t.language, rig.clock.get());

      // Reconnect tries now, with the last configuration, behind the block. The keyboard,
      // which pressed it, lands on the connect button once the notice goes.
      const size_t starts = rig.engine->started.size();
      // Focus goes to the notice button first, as a keyboard press would leave it, so the focus
      // check below shows focus moving to the connect button once the notice disappears. The count
      // of starts taken just before shows the click starts exactly one new engine run.
      home.blockReconnectButton().grab_focus();
      home.blockReconnectButton().clicked();
      ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::connected; }));
      pump();
      EXPECT_EQ(rig.engine->started.size(), starts + 1);
      EXPECT_FALSE(shown(home.blockNotice()));
      EXPECT_TRUE(rig.guard->isArmed());
      EXPECT_EQ(view.host->window().get_focus(), &home.connectButton());

      loseTunnel();
      // The administrator prompt turned down: no more attempts, and the notice stops promising
      // them; the block stays.
      rig.engine->prepareAnswer = false;
      // The engine's prepare step now refuses, standing for a turned-down administrator prompt.
      // After the click the controller ends disconnected and stops reconnecting, and the notice
      // swaps its body for the waiting text.
      home.blockReconnectButton().clicked();
      ASSERT_TRUE(waitFor([&] {
        return view.stage() == VpnStage::disconnected && !rig.vpn().state().reconnecting;
      }));
      pump();
      ASSERT_TRUE(shown(home.blockNotice()));
      EXPECT_EQ(home.blockBody().get_text(), t.waiting);
      EXPECT_TRUE(rig.guard->isArmed());

      // Counts disarms so that Unblock is shown to disarm the guard exactly once, ending the block
      // and leaving the stage disconnected.
      const int disarms = rig.guard->disarms;
      home.unblockButton().clicked();
      ASSERT_TRUE(waitFor([&] {
        return rig.vpn().state().block == BlockState::off && view.stage() == VpnStage::disconnected;
      }));
      pump();
      EXPECT_EQ(rig.guard->disarms, disarms + 1);
      EXPECT_FALSE(rig.guard->isArmed());
      EXPECT_FALSE(shown(home.blockNotice()));
      EXPECT_FALSE(rig.vpn().state().reconnecting);
      EXPECT_TRUE(rig.vpn().state().blockOutside) << "Unblock leaves the switch as it was";
    }
  }
}

// The block's guard dies under a running tunnel: traffic would leave unprotected if the tunnel
// dropped, so a warning says the block is gone, and "Block again" sets it up again.
TEST(HomeScreenTest, ABlockThatGaveWayIsAWarningWithBlockAgain) {
  HomeRig rig("en");
  rig.signIn();
  HomeView view(rig);
  HomeScreen& home = view.home();
  runUntilDone(rig.vpn().setBlockOutside(true));
  view.press();
  ASSERT_TRUE(waitFor([&] { return view.stage() == VpnStage::connected; }));
  // Takes the guard away under a connected tunnel; the controller then moves the block to failed.
  rig.guard->lose();
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().block == BlockState::failed; }));
  pump();
  ASSERT_TRUE(shown(home.blockNotice()));
  EXPECT_EQ(home.blockTitle().get_text(), "Traffic outside the tunnel is no longer blocked");
  EXPECT_EQ(home.blockBody().get_text(),
            "The block stopped, so apps can reach the internet without the VPN.");
  EXPECT_EQ(home.blockIcon().color(), homeScheme().error);
  EXPECT_EQ(accessibleName(home.blockReconnectButton()), "Block again");
  EXPECT_FALSE(shown(home.unblockButton())) << "nothing is blocked";
  EXPECT_EQ(home.pill().text(), "CONNECTED");

  // Counts arming calls so that Block again is shown to arm the guard once more, without touching
  // the running tunnel.
  const size_t arms = rig.guard->armed.size();
  home.blockReconnectButton().clicked();
  ASSERT_TRUE(waitFor([&] { return rig.vpn().state().block == BlockState::armed; }));
  pump();
  EXPECT_EQ(rig.guard->armed.size(), arms + 1);
  EXPECT_TRUE(rig.guard->isArmed());
  EXPECT_FALSE(shown(home.blockNotice()));
  EXPECT_EQ(view.stage(), VpnStage::connected) << "the running tunnel was not touched";
}
