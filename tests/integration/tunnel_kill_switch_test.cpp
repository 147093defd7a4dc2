// The tunnel controller's side of the kill switch: when the block is armed and ended, what
// sing-box is started with behind it, and how a lost tunnel comes back by itself.
#include <gtest/gtest.h>

#include "state/vpn.h"
#include "support/fake_keyring_store.h"
#include "support/fake_tunnel_guard.h"
#include "support/fake_vpn_engine.h"
#include "support/run_loop.h"
#include "support/scripted_server.h"
#include "support/virtual_clock.h"
#include "vpn/guard_rules.h"

using namespace kivaro;
using namespace std::chrono_literals;
using test::ScriptedServer;

namespace {

// The tun inbound's interface_name is the interface the guard is expected to receive, as
// GuardRules{"kv-test0", ...} checks below. With the switch off, the started configuration must
// equal this text after a JSON round trip. With it on, route.default_mark is expected to carry
// kTunnelMark.
const char* kConfig = R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"kv-test0"}],)"
                      R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"rules":[]}})";

// A controller over a fake engine and guard, a scripted backend, a keyring in memory and test
// time, so the back-off's minutes pass at once.
struct Rig {
  ScriptedServer server;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<test::FakeKeyringStore> keyring = std::make_shared<test::FakeKeyringStore>();
  std::shared_ptr<test::FakeVpnEngine> engine = std::make_shared<test::FakeVpnEngine>();
  std::shared_ptr<test::FakeTunnelGuard> guard = std::make_shared<test::FakeTunnelGuard>();
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;

  // The subscription path always answers 200 with kConfig, so configRequests() can tell a fetched
  // configuration from a reused one by counting requests to that path.
  Rig() {
    keyring->values["kivaro_device_id"] = "0f8e3b1a-1111-4222-8333-444455556666";
    server.on("/api/subscription", ScriptedServer::json(200, kConfig));
  }
  // The setting is written to the keyring before the controller is created, and the wait ensures
  // it has been read before the test acts. With false the key is left unset, and the controller is
  // expected to read that as off.
  void start(bool blockOutside = true) {
    if (blockOutside) keyring->values["block_outside_tunnel"] = "1";
    client = std::make_shared<BffClient>(*clock, keyring, server.origin());
    // The token is set and awaited before the controller exists.
    runUntilDone(client->_setToken("tok"));
    vpn = VpnNotifier::create(*clock, engine, client, keyring, guard);
    EXPECT_TRUE(runUntil([&] { return vpn->state().blockOutside == blockOutside; }));
  }
  // A rig whose test never reached a disconnect still ends connected or blocked state here, so
  // nothing carries into the next loop iteration of the multi-way tests.
  ~Rig() {
    if (vpn) runUntilDone(vpn->disconnect());
  }
  const VpnUiState& state() const { return vpn->state(); }
  bool reach(VpnStage s) {
    return runUntil([&] { return vpn->state().stage == s; }, 10s);
  }
  size_t configRequests() const {
    size_t n = 0;
    // Adding the comparison counts each request to the subscription path once.
    for (const auto& r : server.requests()) n += r.path == "/api/subscription";
    return n;
  }
  // sing-box exits on its own, as a crash would report it.
  void singBoxDies() {
    // running is cleared before the error is emitted, so a listener reacting to the error already
    // sees the engine as stopped.
    engine->running = false;
    engine->emit({VpnStage::error, {}, "sing-box exited (-9)"});
  }
};

}  // namespace

TEST(TunnelKillSwitch, ArmsBeforeSingBoxStartsAndMarksItsPackets) {
  Rig rig;
  rig.start();
  // The guard's answer is held: sing-box must not start before the block stands.
  rig.guard->holdArm = true;
  // startConnect is not awaited: connect() would block on the held arm, and the test must look at
  // the engine while the guard is still holding.
  rig.vpn->startConnect();
  ASSERT_TRUE(runUntil([&] { return !rig.guard->armed.empty(); }));
  EXPECT_TRUE(rig.engine->started.empty());
  EXPECT_EQ(rig.engine->guardPrepares, 1) << "one prompt grants sing-box and the guard together";
  rig.guard->releaseArm.set();
  ASSERT_TRUE(rig.reach(VpnStage::connected));

  // The third field tracks the allow-local-network setting. It is true here because the key is
  // unset; after setAllowLan(false) further down it becomes false.
  EXPECT_EQ(rig.guard->armed.at(0), (GuardRules{"kv-test0", kTunnelMark, true}));
  ASSERT_EQ(rig.engine->started.size(), 1u);
  EXPECT_EQ(rig.engine->started[0]["route"]["default_mark"], kTunnelMark);
  EXPECT_EQ(rig.state().block, BlockState::armed);
  EXPECT_FALSE(rig.state().blocked()) << "connected: nothing to say about the block";
}

TEST(TunnelKillSwitch, OffLeavesTheConfigurationAndTheGuardAlone) {
  Rig rig;
  rig.start(false);
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // Both sides are dumped from parsed JSON, so only content is compared and not the spacing of the
  // literal.
  EXPECT_EQ(rig.engine->started.at(0).dump(), Json::parse(kConfig).dump());
  EXPECT_EQ(rig.engine->guardPrepares, 0);
  EXPECT_TRUE(rig.guard->armed.empty());
  runUntilDone(rig.vpn->disconnect());
  EXPECT_EQ(rig.guard->disarms, 0);
  EXPECT_EQ(rig.guard->statusCalls, 1) << "only the look for an earlier run's block";
}

TEST(TunnelKillSwitch, AGuardThatCannotArmKeepsTheTunnelDownWithItsOwnError) {
  Rig rig;
  rig.start();
  rig.guard->armFailure = "the kernel refused the table";
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::error));
  EXPECT_TRUE(rig.engine->started.empty());
  ASSERT_TRUE(rig.state().error);
  EXPECT_EQ(rig.state().error->kind, TunnelError::Kind::guardFailed);
  EXPECT_EQ(rig.state().block, BlockState::off);
}

// The guard stays armed across every failed restart, so the machine stays blocked the whole time
// the back-off runs.
TEST(TunnelKillSwitch, ALostTunnelComesBackBehindTheBlockWithBackOff) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  const size_t fetched = rig.configRequests();

  // Every restart fails at once: the pauses between attempts grow from 2 s to at most 60 s.
  rig.engine->prepareFailure = "sing-box cannot start";
  // Each entry into connecting is stamped with test time, so the gaps between entries are exactly
  // the pauses the controller waited.
  std::vector<WallTime> attempts;
  const int prepared = rig.engine->prepares;
  auto sub = rig.vpn->listen([&](const VpnUiState& s) {
    if (s.stage == VpnStage::connecting) attempts.push_back(rig.clock->now());
  });
  const WallTime lost = rig.clock->now();
  rig.singBoxDies();
  ASSERT_TRUE(runUntil([&] { return attempts.size() >= 8; }, 60s));
  EXPECT_TRUE(rig.state().blocked());
  EXPECT_TRUE(rig.state().reconnecting);
  // Seven gaps are checked, from the loss to attempt 0 and then between attempts 0 to 7. Each must
  // lie in [expected, expected + 1 s): 2, 4, 8, 16 and 32 s, then 60 s twice, because 64 s would
  // pass the cap.
  const std::vector<Millis> expected{2s, 4s, 8s, 16s, 32s, 60s, 60s};
  WallTime before = lost;
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto pause = std::chrono::duration_cast<Millis>(attempts[i] - before);
    EXPECT_GE(pause, expected[i]) << "attempt " << i;
    EXPECT_LT(pause, expected[i] + 1s) << "attempt " << i;
    before = attempts[i];
  }
  EXPECT_GE(rig.engine->prepares - prepared, 7);

  // The last configuration first; only after that failed does one come from the backend.
  rig.engine->prepareFailure.reset();
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  EXPECT_GT(rig.configRequests(), fetched);
  EXPECT_FALSE(rig.state().reconnecting);
  EXPECT_EQ(rig.state().block, BlockState::armed);
}

TEST(TunnelKillSwitch, TheFirstAttemptAfterALossReusesTheLastConfiguration) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  const size_t fetched = rig.configRequests();
  rig.singBoxDies();
  ASSERT_TRUE(rig.reach(VpnStage::error));
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // No fetch and an identical start show that the stored configuration served the retry.
  EXPECT_EQ(rig.configRequests(), fetched);
  ASSERT_EQ(rig.engine->started.size(), 2u);
  EXPECT_EQ(rig.engine->started[1].dump(), rig.engine->started[0].dump());
}

TEST(TunnelKillSwitch, EveryWayOutEndsTheBlockAfterSingBox) {
  enum class Way { disconnect, unblock, switchOff };
  for (Way way : {Way::disconnect, Way::unblock, Way::switchOff}) {
    SCOPED_TRACE(static_cast<int>(way));
    Rig rig;
    rig.start();
    runUntilDone(rig.vpn->connect());
    ASSERT_TRUE(rig.reach(VpnStage::connected));
    rig.singBoxDies();
    ASSERT_TRUE(runUntil([&] { return rig.state().blocked(); }));
    switch (way) {
      case Way::disconnect:
        runUntilDone(rig.vpn->disconnect());
        break;
      case Way::unblock:
        runUntilDone(rig.vpn->unblock());
        break;
      case Way::switchOff:
        runUntilDone(rig.vpn->setBlockOutside(false));
        EXPECT_EQ(rig.keyring->values["block_outside_tunnel"], "0");
        break;
    }
    EXPECT_FALSE(rig.guard->isArmed());
    EXPECT_EQ(rig.state().block, BlockState::off);
    EXPECT_FALSE(rig.state().blocked());
    EXPECT_FALSE(rig.state().reconnecting);
    // No attempt comes back later.
    const size_t started = rig.engine->started.size();
    // 120 s is past the 60 s longest pause, so any reconnect timer left behind would have fired
    // and started the engine again.
    rig.clock->advance(120s);
    EXPECT_EQ(rig.engine->started.size(), started);
  }
}

TEST(TunnelKillSwitch, DisconnectStopsSingBoxBeforeTheBlockEnds) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  std::optional<bool> armedWhileStopping;
  auto sub = rig.vpn->listen([&](const VpnUiState& s) {
    // Only the first disconnecting update is recorded, so the value shows whether the guard was
    // still armed when stopping began.
    if (s.stage == VpnStage::disconnecting && !armedWhileStopping)
      armedWhileStopping = rig.guard->isArmed();
  });
  runUntilDone(rig.vpn->disconnect());
  EXPECT_EQ(armedWhileStopping, true);
  EXPECT_EQ(rig.engine->stops, 1);
  EXPECT_EQ(rig.guard->disarms, 1);
}

TEST(TunnelKillSwitch, ARestartFindsAnEarlierRunsBlockAndReconnectsBehindIt) {
  Rig rig;
  // An earlier run's block is simulated, with local network off and a stored configuration, so the
  // new controller can reconnect without the backend.
  rig.guard->leftArmed({"kv-test0", kTunnelMark, false});
  rig.engine->stored = Json::parse(kConfig);
  rig.start();
  ASSERT_TRUE(runUntil([&] { return rig.state().block == BlockState::armed; }));
  EXPECT_TRUE(rig.state().blocked());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  EXPECT_EQ(rig.configRequests(), 0u) << "the stored configuration serves first";
  ASSERT_EQ(rig.engine->started.size(), 1u);
  EXPECT_EQ(rig.engine->started[0]["route"]["default_mark"], kTunnelMark);
}

TEST(TunnelKillSwitch, AGuardLostBehindTheAppsBackIsSaidAndCanBeArmedAgain) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  rig.guard->lose();
  // The guard dropping its table outside the controller is reported as failed without any call
  // from the test.
  EXPECT_EQ(rig.state().block, BlockState::failed);
  runUntilDone(rig.vpn->reconnect());
  EXPECT_EQ(rig.state().block, BlockState::armed);
  EXPECT_TRUE(rig.guard->isArmed());
  EXPECT_EQ(rig.engine->started.size(), 1u) << "the running tunnel is left alone";
}

TEST(TunnelKillSwitch, LocalNetworkChangesReachAnArmedBlockAtOnceAndArePersisted) {
  Rig rig;
  rig.start();
  runUntilDone(rig.vpn->connect());
  ASSERT_TRUE(rig.reach(VpnStage::connected));
  // Changing the setting while armed re-arms the guard with the new rules. It neither restarts the
  // engine nor waits for the next connect.
  runUntilDone(rig.vpn->setAllowLan(false));
  ASSERT_EQ(rig.guard->armed.size(), 2u);
  EXPECT_EQ(rig.guard->armed[1], (GuardRules{"kv-test0", kTunnelMark, false}));
  EXPECT_EQ(rig.keyring->values["allow_local_network"], "0");
  EXPECT_EQ(rig.engine->started.size(), 1u);

  // A change the guard refuses is not shown or kept as if it held.
  rig.guard->armFailure = "refused";
  // The refused arm leaves both the UI state and the keyring at the last value the guard accepted.
  runUntilDone(rig.vpn->setAllowLan(true));
  EXPECT_FALSE(rig.state().allowLan);
  EXPECT_EQ(rig.keyring->values["allow_local_network"], "0");
}

TEST(TunnelKillSwitch, ReconnectPausesStartAtTwoSecondsAndStopAtAMinute) {
  // The pause doubles from 2 s per earlier failure and is capped at 60 s. Five failures would give
  // 64 s, so the cap takes over there, and 9 or 40 failures stay at 60 s without overflowing.
  const std::pair<int, Millis> cases[] = {{0, 2s},  {1, 4s},  {2, 8s},  {3, 16s},
                                          {4, 32s}, {5, 60s}, {9, 60s}, {40, 60s}};
  for (auto [failures, pause] : cases)
    EXPECT_EQ(VpnNotifier::reconnectDelay(failures), pause) << failures;
}
