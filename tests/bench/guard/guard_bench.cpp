// Prints figures for the tunnel guard, run inside a lab's client namespace:
//   1. arm() of LinuxTunnelGuard with no guard running: the guard started, answering and armed
//      (median and worst of N cycles, default 20);
//   2. one "arm" request to "ok" on a running guard, first and re-arm (median of N);
//   3. the guard's resident memory, armed;
//   4. its wake-ups per second while armed and idle, over S seconds (default 10): voluntary and
//      involuntary context switches from /proc. The goal is 0.
// Usage: bench_guard [cycles] [idle-seconds]. Needs root (network namespaces).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "vpn/linux_tunnel_guard.h"

using namespace kivaro;
using namespace kivaro::test;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/<pid>/status, as a number.
long statusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) {
    std::fprintf(stderr, "bench_guard: %s\n", why.c_str());
    return 1;
  }
  TempDir state, session;
  chmod(state.path().c_str(), 0700);
  PrivateBus bus(session.path());
  const auto wrapper = state.path() / "guard-in-lab";
  writeScript(wrapper,
              "exec ip netns exec " + lab->clientNs() + " " + guardProgram().string() + " \"$@\"");
  LinuxTunnelGuardOptions options;
  options.guardPath = wrapper;
  options.socketPath = state.path() / "guard.sock";
  options.startMode = GuardStartMode::detached;
  const std::string address = bus.address();
  options.getenv = [address](const std::string&) -> std::optional<std::string> { return address; };
  options.childEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  options.pollStep = Millis(5);
  auto guard = LinuxTunnelGuard::create(options);

  std::vector<double> cold;
  for (int i = 0; i < cycles; ++i) {
    const auto start = Steady::now();
    runUntilDone(guard->arm({"kivaro0", 4242, true}));
    cold.push_back(ms(Steady::now() - start));
    runUntilDone(guard->disarm());
  }
  std::printf("arm() with the guard to start, to armed: median %.1f ms, worst %.1f ms (%d)\n",
              median(cold), *std::max_element(cold.begin(), cold.end()), cycles);

  LabGuard running(*lab, false);
  if (!running.ready()) return 1;
  std::vector<double> first, again;
  for (int i = 0; i < cycles; ++i) {
    auto start = Steady::now();
    if (running.ask(i == 0 ? "arm kivaro0 4242 1" : "arm kivaro0 4242 0") != "ok") return 1;
    (i == 0 ? first : again).push_back(ms(Steady::now() - start));
  }
  std::printf("\"arm\" to \"ok\" on a running guard: first %.2f ms, re-arm median %.2f ms\n",
              median(first), median(again));

  const pid_t pid = listenerOf(running.socket());
  std::printf("guard resident memory, armed: %ld KiB (VmHWM %ld KiB)\n", statusField(pid, "VmRSS"),
              statusField(pid, "VmHWM"));
  const long voluntary = statusField(pid, "voluntary_ctxt_switches");
  const long involuntary = statusField(pid, "nonvoluntary_ctxt_switches");
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const long woke = statusField(pid, "voluntary_ctxt_switches") - voluntary;
  const long preempted = statusField(pid, "nonvoluntary_ctxt_switches") - involuntary;
  std::printf(
      "guard idle wake-ups: %ld voluntary + %ld involuntary in %d s = %.2f per second "
      "(goal 0)\n",
      woke, preempted, idleSeconds, static_cast<double>(woke + preempted) / idleSeconds);
  return 0;
}
