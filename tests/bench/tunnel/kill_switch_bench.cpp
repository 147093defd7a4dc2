// Prints figures for the kill switch as the app runs it, inside a lab's client namespace:
//   1. Connect pressed to the block armed, and to connected, with the block on (median and worst
//      of N connect/disconnect cycles, default 20; each starts a guard, as every Connect after
//      a Disconnect does);
//   2. packets that got out of the tunnel while sing-box was killed and brought back R times
//      (default 100) under a sender of 500 packets a second, IPv4 and IPv6 (the goal is 0).
// Usage: bench_kill_switch [cycles] [restarts]. Needs root (network namespaces).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/kill_switch_lab_app.h"
#include "support/run_loop.h"

using namespace kivaro;
using namespace kivaro::test;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("%-40s median %7.1f ms, worst %7.1f ms (%zu runs)\n", what, v[v.size() / 2], v.back(),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
  const int restarts = argc > 2 ? std::atoi(argv[2]) : 100;
  LabApp app;
  std::string why;
  if (!app.make(why)) {
    std::printf("bench_kill_switch: %s\n", why.c_str());
    return 1;
  }

  std::vector<double> toArmed, toConnected;
  for (int i = 0; i < cycles; ++i) {
    std::optional<Steady::time_point> armedAt, connectedAt;
    const auto begin = Steady::now();
    auto sub = app.vpn->listen([&](const VpnUiState& s) {
      if (!armedAt && s.block == BlockState::armed) armedAt = Steady::now();
      if (!connectedAt && s.stage == VpnStage::connected) connectedAt = Steady::now();
    });
    runUntilDone(app.vpn->connect());
    if (!app.reach(VpnStage::connected) || !armedAt || !connectedAt) {
      std::printf("bench_kill_switch: connection %d did not come up\n", i);
      return 1;
    }
    // The first one also installs both copies and runs the (stand-in) administrator prompt.
    if (i > 0) {
      toArmed.push_back(ms(*armedAt - begin));
      toConnected.push_back(ms(*connectedAt - begin));
    }
    runUntilDone(app.vpn->disconnect());
  }
  print("Connect to the block armed", toArmed);
  print("Connect to connected (behind the block)", toConnected);

  runUntilDone(app.vpn->connect());
  if (!app.reach(VpnStage::connected)) return 1;
  TrafficPlan plan;
  plan.probes = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999},
                 {"udp6", Probe::Kind::udp, NetnsLab::kServer6, 9999}};
  plan.roundsPerSecond = 250;
  plan.duration = std::chrono::hours(1);  // stopped after the last restart
  app.lab->countProbes(plan.probes);
  app.lab->resetCounts();
  auto sender = app.lab->startSending(plan);
  const auto begin = Steady::now();
  const int done = app.restartSingBox(restarts);
  const double seconds = ms(Steady::now() - begin) / 1000;
  sender.reset();
  const auto status = runUntilDone(app.guard->status());
  std::printf(
      "%d restarts of sing-box in %.0f s under 500 packets/s: %llu packets out, %llu "
      "turned away by the block\n",
      done, seconds,
      static_cast<unsigned long long>(app.lab->counted("udp4") + app.lab->counted("udp6")),
      static_cast<unsigned long long>(status ? status->rejected : 0));
  return done == restarts ? 0 : 1;
}
