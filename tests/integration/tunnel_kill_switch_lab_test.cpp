// The kill switch as the app runs it, inside a network lab of the test's own: the controllers,
// the engine and the guard's client as the app wires them, over the local backend; the guard
// and the stand-in sing-box (which makes its tunnel device and sends marked packets to its
// server) run in the lab's client namespace, where the traffic comes from too.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/kill_switch_lab_app.h"
#include "support/run_loop.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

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
  const int cycles = app.restartSingBox(100);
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
