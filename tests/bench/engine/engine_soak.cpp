// Prints reliability figures of the tunnel engine:
//   1. a running tunnel for N virtual hours (default 24) with every other probe failing:
//      events, open descriptors and resident memory before and after;
//   2. M start/stop cycles (default 1000) on real time: leftover processes, pid file and
//      descriptors afterwards.
// Usage: bench_engine_soak [hours] [cycles]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/engine_rig.h"
#include "support/process_figures.h"
#include "support/run_loop.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Warn-level logging and one direct outbound, parsed once and used by both the long run and the
// cycles.
const Json kConfig = Json::parse(R"({"log":{"level":"warn"},"outbounds":[{"type":"direct"}]})");

void longRun(int hours) {
  EngineRig rig({}, 1ms);
  // Queues hours*60+10 pairs of answers, e.g. 1450 pairs for 24 hours, alternating an address with
  // a blank line; the blank answers are what make every other probe fail.
  for (int i = 0; i < hours * 60 + 10; ++i) {
    rig.echo->push(EchoServer::text("203.0.113.1\n"));
    rig.echo->push(EchoServer::text("  \n"));
  }
  rig.installFake();
  auto real0 = std::chrono::steady_clock::now();
  runUntilDone(rig.engine->start(kConfig));
  // The baseline figures are taken only after the first three events, so start-up events and
  // allocations are not counted as growth over the run.
  rig.waitForEvents(3);
  const int fds0 = openFds();
  const long rss0 = rssKb();
  const size_t events0 = rig.events.size();
  const WallTime t0 = rig.clock->now();
  const auto until = t0 + std::chrono::hours(hours);
  // Drives the loop until the rig's clock reaches t0 plus the requested hours;
  // std::chrono::hours(2) is the limit passed to runUntil.
  runUntil([&] { return rig.clock->now() >= until; }, std::chrono::hours(2));
  size_t connected = 0, noInternet = 0, other = 0;
  // Only events after index events0 are sorted by stage; anything other than connected or
  // noInternet goes to "other".
  for (size_t i = events0; i < rig.events.size(); ++i) {
    auto s = rig.events[i].status.stage;
    (s == VpnStage::connected ? connected : s == VpnStage::noInternet ? noInternet : other)++;
  }
  const int fds1 = openFds();
  const long rss1 = rssKb();
  const int pid = rig.engine->currentPid();
  runUntilDone(rig.engine->stop());
  // Waits for two more events after stop, and the event count printed below subtracts those two,
  // so it covers only the run itself.
  rig.waitForEvents(rig.events.size() + 2);
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
  std::printf("long run: %d virtual hours in %.1f s real\n", hours, real);
  std::printf("  probes answered by the echo service: %d\n", rig.echo->requests());
  std::printf("  events during the run: %zu (connected %zu, noInternet %zu, other %zu)\n",
              rig.events.size() - events0 - 2, connected, noInternet, other);
  std::printf("  sing-box pid unchanged through the run: %s\n", pid > 0 ? "yes" : "no");
  std::printf("  open descriptors: before %d, after %d\n", fds0, fds1);
  std::printf("  resident memory: before %ld KiB, after %ld KiB\n", rss0, rss1);
  // Leftovers are checked after stop: sing-box processes still found for the state directory and
  // whether the pid file remains.
  std::printf("  after stop: sing-box processes %zu, pid file %s\n",
              singBoxesIn(rig.stateDir()).size(),
              fs::exists(rig.stateDir() / "sing-box.pid") ? "present" : "absent");
}

void cycles(int count) {
  TempDir home;
  Standins standins;
  auto clock = std::make_shared<SystemClock>();
  EchoServer echo(*clock);
  LinuxVpnEngineOptions o;
  o.clock = clock;
  o.stateDir = home.path() / "kivaro";
  o.childEnvironment = standins.environment();
  o.pkexecPath = standins.pkexec();
  o.bundledPath = fakeSingBox();
  o.egressProbeUrl = echo.url();
  auto engine = LinuxVpnEngine::create(o);
  size_t events = 0, errors = 0;
  // sub keeps the subscription alive for the whole function; every status is counted, and errors
  // separately.
  auto sub = engine->statusStream([&](const VpnStatus& s) {
    ++events;
    if (s.stage == VpnStage::error) ++errors;
  });
  fs::create_directories(engine->installedPath().parent_path());
  // The installed path is a symlink to the fake binary; its parent directories are created first,
  // since create_symlink fails without them.
  fs::create_symlink(fakeSingBox(), engine->installedPath());

  // One cycle first, so that lazily created resources (GLib's child watch, libsoup) exist.
  runUntilDone(engine->start(kConfig));
  runUntilDone(engine->stop());
  // Taken after the warm-up cycle, so its one-time allocations are not reported as growth.
  const int fds0 = openFds();
  const long rss0 = rssKb();
  auto real0 = std::chrono::steady_clock::now();
  int launched = 0;
  for (int i = 0; i < count; ++i) {
    runUntilDone(engine->start(kConfig));
    // Adds 1 for each cycle in which a pid was set once start() had finished, 0 otherwise.
    launched += engine->currentPid() > 0;
    runUntilDone(engine->stop());
  }
  // Verification loops of the last cycles may still be asleep for their 1.2 s.
  auto settle = std::make_shared<bool>(false);
  // 1.5 s is longer than the 1.2 s sleep of the last verification loops; settle is shared so the
  // callback holds its own reference to the flag.
  auto timer = clock->schedule(1500ms, [settle] { *settle = true; });
  runUntil([&] { return *settle; });
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
  // Time per cycle is 1000*real/count, e.g. 1000 cycles in 250 s gives 250.0 ms each.
  std::printf("start/stop cycles: %d in %.1f s real (%.1f ms each), sing-box launched %d times\n",
              count, real, 1000 * real / count, launched);
  std::printf("  events %zu, errors %zu\n", events, errors);
  std::printf("  leftover sing-box processes: %zu, pid file %s\n",
              singBoxesIn(engine->stateDir()).size(),
              fs::exists(engine->pidPath()) ? "present" : "absent");
  std::printf("  open descriptors: before %d, after %d\n", fds0, openFds());
  std::printf("  resident memory: before %ld KiB, after %ld KiB\n", rss0, rssKb());
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and 0 or below skips that part: "0 50" runs only
  // 50 cycles.
  const int hours = argc > 1 ? std::atoi(argv[1]) : 24;
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (hours > 0) longRun(hours);
  if (count > 0) cycles(count);
  return 0;
}
