#include <gtest/gtest.h>

#include "state/connect_on_start.h"
#include "support/fake_connectivity.h"
#include "support/fake_keyring_store.h"
#include "support/fake_tunnel_guard.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using test::ScriptedServer;

namespace {

// Runs what the loop has ready, without waiting for time to pass.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

const char* kActive = R"({"status":"ACTIVE","expireAt":"2099-01-01T00:00:00Z"})";
const char* kExpired = R"({"status":"EXPIRED","expireAt":"2020-01-01T00:00:00Z"})";

// A stored session over a scripted backend and a fake engine, with the start-up choices as
// stored; the connect on start runs on a virtual clock of its own.
struct Rig {
  ScriptedServer server;
  SystemClock httpClock;
  VirtualClock clock;
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<test::FakeVpnEngine> engine = std::make_shared<test::FakeVpnEngine>();
  std::shared_ptr<test::FakeTunnelGuard> guard = std::make_shared<test::FakeTunnelGuard>();
  std::shared_ptr<test::FakeConnectivityEvents> network =
      std::make_shared<test::FakeConnectivityEvents>();
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;
  std::unique_ptr<StartupSettings> settings;
  std::unique_ptr<ConnectOnStart> onStart;
  // Time stands while the start is under way: only the test moves it.
  TimerHandle settling = clock.hold();

  Rig(bool chosen, ScriptedServer::Answer me, bool blockOutside = false) {
    keyring->values["kivaro_device_id"] = "0f8e3b1a-1111-4222-8333-444455556666";
    keyring->values["kivaro_session"] = "tok";
    keyring->values["kivaro_account_number"] = "1234567812345678";
    keyring->values["connect_on_start"] = chosen ? "1" : "0";
    if (blockOutside) keyring->values["block_outside_tunnel"] = "1";
    server.on("/api/me", std::move(me));
    server.on("/api/subscription",
              ScriptedServer::json(200, R"({"inbounds":[{"type":"tun"}],"outbounds":[]})"));
    client = std::make_shared<BffClient>(httpClock, keyring, server.origin());
    vpn = VpnNotifier::create(httpClock, engine, client, keyring, guard);
    session =
        SessionNotifier::create(client, [this]() -> Task<void> { co_await vpn->disconnect(); });
    settings = std::make_unique<StartupSettings>(
        keyring, AutostartPlace{[](std::string_view) { return std::nullopt; }, ""});
    onStart = std::make_unique<ConnectOnStart>(*settings, *session, *vpn, clock, network);
  }
  bool settled() {
    return runUntil([&] { return onStart->state() != StartConnect::waiting; },
                    std::chrono::seconds(20));
  }
};

}  // namespace

// Once the stored account is known: an account that may connect connects as the button would
// (behind the block when the kill switch is on); no choice or an expired account does nothing;
// a tunnel that would need the administrator prompt is not started and nothing is asked.
TEST(ConnectOnStart, ConnectsOnlyAnAccountThatMayWithoutEverPrompting) {
  struct Case {
    const char* name;
    bool chosen;
    const char* me;
    bool needsPrompt;
    bool blockOutside;
    StartConnect outcome;
  };
  const Case cases[] = {
      {"active", true, kActive, false, false, StartConnect::connecting},
      {"active, kill switch on", true, kActive, false, true, StartConnect::connecting},
      {"not chosen", false, kActive, false, false, StartConnect::off},
      {"expired", true, kExpired, false, false, StartConnect::off},
      {"needs the prompt", true, kActive, true, false, StartConnect::needsPrompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.chosen, ScriptedServer::json(200, c.me), c.blockOutside);
    rig.engine->needsPrompt = c.needsPrompt;
    ASSERT_TRUE(rig.settled());
    EXPECT_EQ(rig.onStart->state(), c.outcome);
    const bool connects = c.outcome == StartConnect::connecting;
    if (connects) {
      EXPECT_TRUE(runUntil([&] { return rig.vpn->state().stage == VpnStage::connected; }));
    }
    EXPECT_EQ(rig.engine->started.size(), connects ? 1u : 0u);
    // The prompt comes only from prepare: never run unless connecting.
    EXPECT_EQ(rig.engine->prepares, connects ? 1 : 0);
    EXPECT_EQ(rig.engine->guardPrepares, connects && c.blockOutside ? 1 : 0);
    EXPECT_EQ(rig.guard->armed.size(), connects && c.blockOutside ? 1u : 0u);
    if (connects) runUntilDone(rig.vpn->disconnect());
  }
}

// Offline at login: the account is asked for again at every change of the network, and the
// tunnel comes up once it loads; with no network within the wait, nothing is tried.
TEST(ConnectOnStart, OfflineItWaitsForTheNetworkAtMostAFewMinutes) {
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "network comes" : "network never comes");
    Rig rig(true, ScriptedServer::drop());
    ASSERT_TRUE(runUntil([&] { return rig.session->state().authenticated; }));
    EXPECT_FALSE(rig.session->state().me);
    drain();
    EXPECT_EQ(rig.onStart->state(), StartConnect::waiting);
    rig.clock.advance(ConnectOnStart::kNetworkWait - Millis(1));
    EXPECT_EQ(rig.onStart->state(), StartConnect::waiting);
    if (online) {
      rig.server.on("/api/me", ScriptedServer::json(200, kActive));
      rig.network->fire(ConnectivityEvent::networkChanged);
      ASSERT_TRUE(rig.settled());
      EXPECT_EQ(rig.onStart->state(), StartConnect::connecting);
      EXPECT_TRUE(runUntil([&] { return rig.vpn->state().stage == VpnStage::connected; }));
      runUntilDone(rig.vpn->disconnect());
    } else {
      rig.clock.advance(Millis(1));
      EXPECT_EQ(rig.onStart->state(), StartConnect::gaveUp);
      // A network that comes afterwards starts nothing.
      rig.server.on("/api/me", ScriptedServer::json(200, kActive));
      rig.network->fire(ConnectivityEvent::networkChanged);
      drain();
      EXPECT_EQ(rig.engine->prepares, 0);
    }
  }
}
