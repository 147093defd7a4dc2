// The kill switch as the app runs it, inside a network lab of the test's own: the controllers,
// the engine and the guard's client as the app wires them, over the local backend; the guard
// and the stand-in sing-box (which makes its tunnel device and sends marked packets to its
// server) run in the lab's client namespace, where the traffic comes from too.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "state/session.h"
#include "state/vpn.h"
#include "support/controllers_idle.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_keyring_store.h"
#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "vpn/linux_tunnel_guard.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Where the local backend's servers stand in the lab (its configurations name 203.0.113.x).
constexpr const char* kServers = "ip daddr 203.0.113.0/24 udp dport { 8388, 8443 }";

// The backend's configuration with the tunnel's own addresses in a documentation range.
Json labConfig(const std::string& server) {
  return Json::parse(R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun-in",)"
                     R"("interface_name":"kvlab0","address":["203.0.113.129/30",)"
                     R"("2001:db8:7::1/126"],"auto_route":true}],"outbounds":[{"type":)"
                     R"("shadowsocks","tag":"proxy","server":")" +
                     server +
                     R"(","server_port":8388,"password":"x"},{"type":"direct","tag":)"
                     R"("direct"}],"route":{"final":"proxy"}})");
}

struct LabApp {
  std::unique_ptr<NetnsLab> lab;
  TempDir sessionDir, home, bundle;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<DevBackendProcess> backend;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  Standins standins;
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::shared_ptr<LinuxTunnelGuard> guard;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;

  bool make(std::string& why) {
    lab = NetnsLab::make(why);
    if (!lab) return false;
    bus = std::make_unique<PrivateBus>(sessionDir.path());
    if (!bus->ok()) {
      why = "dbus-daemon did not start";
      return false;
    }
    backend = std::make_unique<DevBackendProcess>();
    // The shipped programs, as the app finds them beside itself: both run in the lab.
    const std::string in = "exec ip netns exec " + lab->clientNs() + " ";
    writeScript(bundle.path() / "sing-box",
                in + "env FAKE_SING_BOX_TUN=1 FAKE_SING_BOX_SEND_MS=50 " +
                    fakeSingBoxProgram().string() + " \"$@\"");
    writeScript(bundle.path() / "kivaro-guard", in + guardProgram().string() + " \"$@\"");
    lab->count("server", kServers);
    keyring->values["block_outside_tunnel"] = "1";
    start();
    AccountCreated created = runUntilDone(session->createAccount());
    EXPECT_EQ(created.accountNumber.size(), 16u);
    EXPECT_TRUE(runUntil([&] { return !session->registering(); }));
    return true;
  }
  // A run of the app: fresh controllers, engine and guard client over the same keyring and
  // state folder, as after a crash and a restart.
  void start() {
    session.reset();
    vpn.reset();
    LinuxVpnEngineOptions o = appEngineOptions(clock, home, standins, backend->url() + "/ip");
    o.bundledPath = bundle.path() / "sing-box";
    for (auto& [name, value] : o.childEnvironment)
      if (name == "KIVARO_PKCHECK_EXIT") value = "0";
    engine = LinuxVpnEngine::create(o);
    LinuxTunnelGuardOptions g;
    g.clock = clock;
    g.guardPath = engine->installedGuardPath();
    g.socketPath = engine->stateDir() / "guard.sock";
    const std::string address = bus->address();
    g.getenv = [address](const std::string& name) -> std::optional<std::string> {
      if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
      return std::nullopt;
    };
    g.childEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", address},
                          {"KIVARO_GUARD_TEST_LAN", NetnsLab::kLanPrefixes}};
    g.startMode = GuardStartMode::detached;
    guard = LinuxTunnelGuard::create(g);
    client = std::make_shared<BffClient>(*clock, keyring, backend->url());
    vpn = VpnNotifier::create(engine, client, keyring, guard, clock);
    session = SessionNotifier::create(client, [this]() -> Task<void> {
      co_await vpn->disconnect();
      engine->forgetConfig();
    });
    runUntil([&] { return !session->state().loading; });
    backend->force("/api/subscription",
                   {{"status", 200}, {"body", labConfig("203.0.113.10")}, {"times", 1000}});
  }
  // The app dies at once: nothing of it runs on, nothing is cleaned up.
  void crash() {
    session.reset();
    vpn.reset();
    guard.reset();
    engine.reset();
  }
  ~LabApp() {
    if (vpn) {
      runUntilDone(vpn->disconnect());
      EXPECT_TRUE(runUntilControllersIdle(session, vpn));
    }
    // A guard a failed test left ends with the private session bus, before the lab goes.
  }
  bool reach(VpnStage stage) {
    return runUntil([&] { return vpn->state().stage == stage; }, 20s);
  }
  bool tableThere() const {
    return lab->inClientRun({"nft", "list", "table", "inet", "kivaro"}).exitCode == 0;
  }
  bool tunnelDeviceThere() const {
    return lab->inClientRun({"ip", "link", "show", "kvlab0"}).exitCode == 0;
  }
};

// What an application on the machine sends: both families, UDP, TCP, DNS to the local
// network's resolver and one send bound to the link.
TrafficPlan everyKind(std::chrono::milliseconds duration, int perSecond) {
  TrafficPlan plan;
  plan.probes = NetnsLab::standardProbes();
  plan.duration = duration;
  plan.roundsPerSecond = perSecond;
  return plan;
}

}  // namespace

// sing-box and then the app are killed: the block stands for as long as traffic is sent, and
// the next run of the app finds it and says so.
TEST(TunnelKillSwitchLab, ACrashOfSingBoxAndOfTheAppLetsNothingOut) {
  LabApp app;
  // Every probe counts here: the local network is not let through either.
  app.keyring->values["allow_local_network"] = "0";
  std::string why;
  if (!app.make(why)) GTEST_SKIP() << why;
  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected));
  ASSERT_TRUE(app.tableThere());
  ASSERT_TRUE(eventually([&] { return app.lab->counted("server") > 0; }))
      << "sing-box's own packets reach its server past the block";

  const int singBox = app.engine->currentPid();
  ASSERT_GT(singBox, 0);
  ::kill(singBox, SIGKILL);
  app.crash();

  const TrafficPlan plan = everyKind(30s, 20);
  app.lab->countProbes(plan.probes);
  app.lab->resetCounts();
  const TrafficReport report = app.lab->send(plan);
  for (const auto& probe : plan.probes) {
    SCOPED_TRACE(probe.name);
    EXPECT_GT(report.attempts.at(probe.name), 0);
    EXPECT_EQ(app.lab->counted(probe.name), 0u);
    // Turned away at once: applications fail fast instead of hanging.
    EXPECT_GT(report.refused.at(probe.name), 0);
  }
  EXPECT_EQ(app.lab->counted("ipv4") - app.lab->counted("server"), 0u);
  EXPECT_EQ(app.lab->counted("ipv6"), 0u);

  // The next run finds the block, says so, and brings the tunnel back behind it.
  app.start();
  ASSERT_TRUE(runUntil([&] { return app.vpn->state().blocked(); }, 10s));
  ASSERT_TRUE(app.reach(VpnStage::connected));
  EXPECT_EQ(app.vpn->state().block, BlockState::armed);
  EXPECT_TRUE(app.tableThere());
}

// Every way the user ends it takes the block down at once, and traffic flows again.
TEST(TunnelKillSwitchLab, EveryWayOutOfTheBlockLetsTrafficFlowAgain) {
  enum class Way { disconnect, unblock, signOut, deleteAccount };
  for (Way way : {Way::disconnect, Way::unblock, Way::signOut, Way::deleteAccount}) {
    SCOPED_TRACE(static_cast<int>(way));
    LabApp app;
    std::string why;
    if (!app.make(why)) GTEST_SKIP() << why;
    runUntilDone(app.vpn->connect());
    ASSERT_TRUE(app.reach(VpnStage::connected));
    ASSERT_TRUE(app.tableThere());
    switch (way) {
      case Way::disconnect:
        runUntilDone(app.vpn->disconnect());
        break;
      case Way::unblock:
        // Behind the block with the tunnel down, as the home's Unblock meets it.
        ::kill(app.engine->currentPid(), SIGKILL);
        ASSERT_TRUE(runUntil([&] { return app.vpn->state().blocked(); }, 10s));
        runUntilDone(app.vpn->unblock());
        break;
      case Way::signOut:
        runUntilDone(app.session->signOut());
        break;
      case Way::deleteAccount:
        runUntilDone(app.session->deleteAccount());
        break;
    }
    EXPECT_TRUE(eventually([&] { return !app.tableThere(); }, 1s));
    EXPECT_EQ(app.vpn->state().block, BlockState::off);
    const std::vector<Probe> probe = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999}};
    app.lab->countProbes(probe);
    TrafficPlan plan;
    plan.probes = probe;
    plan.duration = 300ms;
    app.lab->send(plan);
    EXPECT_TRUE(eventually([&] { return app.lab->counted("udp4") > 0; }, 5s));
  }
}

// sing-box going down and coming back a hundred times (a crash, a resume, a server switch:
// each is a new device) under a steady sender on both families: nothing gets past.
TEST(TunnelKillSwitchLab, AHundredRestartsOfSingBoxLetNothingOut) {
  LabApp app;
  std::string why;
  if (!app.make(why)) GTEST_SKIP() << why;
  runUntilDone(app.vpn->connect());
  ASSERT_TRUE(app.reach(VpnStage::connected));

  TrafficPlan plan;
  plan.probes = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999},
                 {"udp6", Probe::Kind::udp, NetnsLab::kServer6, 9999}};
  plan.roundsPerSecond = 250;  // 500 packets a second in all
  plan.duration = 600s;        // ended early by the last cycle, see below
  app.lab->countProbes(plan.probes);
  app.lab->resetCounts();
  auto sender = app.lab->startSending(plan);
  int cycles = 0;
  for (; cycles < 100; ++cycles) {
    const int pid = app.engine->currentPid();
    ASSERT_GT(pid, 0) << "cycle " << cycles;
    ASSERT_TRUE(runUntil([&] { return app.tunnelDeviceThere(); }, 10s)) << "cycle " << cycles;
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(app.reach(VpnStage::error)) << "cycle " << cycles;
    ASSERT_TRUE(app.vpn->state().blocked());
    runUntilDone(app.vpn->reconnect());
    ASSERT_TRUE(runUntil([&] { return app.engine->currentPid() > 0; }, 10s)) << "cycle " << cycles;
  }
  sender.reset();  // stops the sender
  EXPECT_EQ(cycles, 100);
  const auto status = runUntilDone(app.guard->status());
  ASSERT_TRUE(status.has_value());
  EXPECT_GT(status->rejected, 1000u) << "the sender was turned away all along";
  EXPECT_EQ(app.lab->counted("udp4") + app.lab->counted("udp6"), 0u);
  EXPECT_EQ(app.lab->counted("ipv6"), 0u);
  std::cout << "100 restarts of sing-box under 500 packets/s: "
            << app.lab->counted("udp4") + app.lab->counted("udp6") << " packets out\n";
}
