// From the split-tunnel screen's edits to the configuration the engine writes at the next
// connection: the app's controllers over the local backend and the real engine, with the
// sing-box and pkexec stand-ins.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "app_context.h"
#include "screens/split_tunnel.h"
#include "support/engine_rig.h"
#include "ui/ui_backend_rig.h"
#include "ui/ui_home_rig.h"

using namespace kivaro;
using namespace kivaro::test;

namespace {

// Signs a new account in over the running backend and hands the app one shared engine;
// construction waits until the session has loaded the account.
struct ConnectRig {
  ConnectRig() {
    ensureGtk();
    applyDarkTheme();
    // The keyring is filled before the AppContext exists, so the session starts with the account's
    // token and number, in English.
    auto account = backend.createAccount();
    keyring->values["kivaro_session"] = account.token;
    keyring->values["kivaro_account_number"] = account.number;
    keyring->values["locale_override"] = "en";
    // createEngine returns this same pointer, so the test can reach the engine's process and state
    // directory.
    engine = LinuxVpnEngine::create(appEngineOptions(clock, home, standins, backend.url() + "/ip"));
    AppServices s;
    s.clock = clock;
    s.keyring = keyring;
    s.bffBaseUrl = backend.url();
    s.createEngine = [this] { return engine; };
    s.appVersion = []() -> Task<std::string> { co_return "1.0.0 (1)"; };
    app = std::make_unique<AppContext>(std::move(s));
    auto& session = app->session;
    EXPECT_TRUE(runUntil([&] { return session.state().me.has_value(); }));
  }
  // Runs before any member is destroyed: a process the engine still runs is stopped, and a
  // registration in flight may finish while the app still exists.
  ~ConnectRig() {
    if (engine->currentPid() != 0) runUntilDone(engine->stop());
    runUntil([&] { return !app->session.registering(); });
  }
  VpnNotifier& vpn() { return app->vpn; }
  // Connects, reads what the engine handed sing-box, and disconnects again.
  Json connectAndRead() {
    runUntilDone(vpn().connect());
    // On a timeout the message names the stage reached and the error code, if any.
    EXPECT_TRUE(runUntil([&] { return vpn().state().stage == VpnStage::connected; },
                         std::chrono::seconds(20)))
        << toString(vpn().state().stage) << " "
        << vpn().state().error.value_or(TunnelError{}).code();
    // Read while connected, from the engine's state directory.
    Json written = Json::parse(readFile(engine->stateDir() / "config.json"));
    runUntilDone(vpn().disconnect());
    EXPECT_TRUE(runUntil([&] { return vpn().state().stage == VpnStage::disconnected; }));
    return written;
  }

  DevBackendProcess backend;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  TempDir home;
  Standins standins;
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::unique_ptr<AppContext> app;
};

}  // namespace

TEST(SplitTunnelConnectTest, TheScreensEditsAreTheRulesSingBoxGetsAtTheNextConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "setcap needs root (CI runs as root)";
  ConnectRig rig;
  OverlayHost layer(*rig.clock, homeScheme());
  auto* screen =
      Gtk::make_managed<SplitTunnelScreen>(rig.vpn(), rig.app->locale, homeScheme(), layer);
  layer.setContent(*screen);
  Host host(layer, 1280, 664);
  auto add = [&](const std::string& text) {
    screen->field().set_text(text);
    pressEnter(screen->field());
    pump();
  };
  // The first connection has no entries, so its route rules are the backend's alone, kept for the
  // last check.
  Json plain = rig.connectAndRead();
  const std::string backendRules = plain["route"]["rules"].dump();

  add("https://Video.Example.org/watch?v=1");
  add("off.example");
  add("gone.example");
  add("bank.example:443");
  // Trace: the list reads bank, gone, off, video; off is switched off, gone and video are removed,
  // and the undo brings video back, leaving bank.example and video.example.org enabled, in list
  // order.
  screen->row("off.example")->enabledSwitch().set_active(false);
  screen->row("gone.example")->deleteButton().clicked();
  screen->row("video.example.org")->deleteButton().clicked();
  layer.messageBar().action().clicked();  // undo the last removal only
  pump();

  Json written = rig.connectAndRead();
  Json rules = written["route"]["rules"];
  // The enabled entries share one rule appended after the backend's, and one matching DNS rule.
  ASSERT_EQ(rules.size(), plain["route"]["rules"].size() + 1);
  EXPECT_EQ(rules.back().dump(),
            R"({"domain_suffix":["bank.example","video.example.org"],"outbound":"direct"})");
  EXPECT_EQ(written["dns"]["rules"].back().dump(),
            R"({"domain_suffix":["bank.example","video.example.org"],"server":"local"})");
  // One subscription request per connection.
  EXPECT_EQ(rig.backend.requests("/api/subscription").size(), 2u);

  // Switched off as a whole: sing-box gets the backend's rules alone.
  screen->masterSwitch().set_active(false);
  pump();
  EXPECT_EQ(rig.connectAndRead()["route"]["rules"].dump(), backendRules);
}
