// The block lives exactly as long as the guard: however the guard ends, its table goes with it
// at once and traffic flows again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/temp_dir.h"

using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::vector<Probe> kProbes = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999},
                                    {"udp6", Probe::Kind::udp, NetnsLab::kServer6, 9999}};

// Each burst lasts 100 ms at 100 rounds per second, which is about 10 rounds of each probe. That
// is enough for a count of zero to mean blocked and a count above zero to mean flowing.
TrafficPlan shortBurst() {
  TrafficPlan plan;
  plan.probes = kProbes;
  plan.duration = 100ms;
  plan.roundsPerSecond = 100;
  return plan;
}

// Each value is one way of ending the guard in the loop below. Only the last two end it through a
// private session bus, so only those rounds start one.
enum class Ending { disarm, sigterm, sigkill, sessionEnd, copyDeletedThenSessionEnd };

std::string nameOf(Ending e) {
  switch (e) {
    case Ending::disarm:
      return "disarm";
    case Ending::sigterm:
      return "SIGTERM";
    case Ending::sigkill:
      return "SIGKILL";
    case Ending::sessionEnd:
      return "the session bus ending";
    case Ending::copyDeletedThenSessionEnd:
      return "the copy deleted, then the session ending";
  }
  // Reached only for a value that no case above names.
  return "?";
}

}  // namespace

TEST(GuardLifetime, TheBlockEndsWithTheGuardHoweverItEnds) {
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  // Probes are registered once for the whole loop; each burst below resets the counts instead.
  lab->countProbes(kProbes);

  for (Ending ending : {Ending::disarm, Ending::sigterm, Ending::sigkill, Ending::sessionEnd,
                        Ending::copyDeletedThenSessionEnd}) {
    SCOPED_TRACE(nameOf(ending));
    // A fresh folder each round, so one round's copy and bus socket never meet the next round, and
    // copy_file does not find an existing target.
    TempDir session;
    const bool viaBus = ending == Ending::sessionEnd || ending == Ending::copyDeletedThenSessionEnd;
    std::unique_ptr<PrivateBus> bus;
    if (viaBus) {
      bus = std::make_unique<PrivateBus>(session.path());
      ASSERT_TRUE(bus->ok()) << "dbus-daemon did not start";
    }
    // Like the AppImage's: a copy of the program that may disappear while it runs.
    const fs::path copy = session.path() / "kivaro-guard";
    fs::copy_file(guardProgram(), copy);
    LabGuard guard(*lab, true, viaBus ? bus->address() : "", copy);
    ASSERT_TRUE(guard.ready());
    // The block must hold before anything ends it: the table exists and a burst sent after
    // resetting the counts reaches neither server.
    ASSERT_EQ(guard.ask("arm kivaro0 4242 0"), "ok");
    ASSERT_TRUE(guard.tableThere());
    lab->resetCounts();
    lab->send(shortBurst());
    ASSERT_EQ(lab->counted("udp4") + lab->counted("udp6"), 0u) << "the block lets traffic out";

    // The copy is removed before the clock starts, so the guard must outlive its own file and
    // still react to the bus ending within the bound.
    if (ending == Ending::copyDeletedThenSessionEnd) fs::remove(copy);
    // Taken just before the ending, so the check below measures only how long the table outlasts
    // the guard.
    const auto start = std::chrono::steady_clock::now();
    switch (ending) {
      case Ending::disarm:
        EXPECT_EQ(guard.ask("disarm"), "ok");
        break;
      case Ending::sigterm:
        guard.process().signal(SIGTERM);
        break;
      case Ending::sigkill:
        guard.process().signal(SIGKILL);
        break;
      case Ending::sessionEnd:
      case Ending::copyDeletedThenSessionEnd:
        bus->end();
        break;
    }
    EXPECT_TRUE(eventually([&] { return !guard.tableThere(); }, 1s)) << "the table stayed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The table being gone does not prove the process ended; it must also exit within 5 s.
    auto status = guard.process().waitExit(5s);
    ASSERT_TRUE(status.has_value()) << "the guard is still running";
    // SIGKILL cannot be caught, so only that ending shows up as death by signal. SIGTERM, disarm
    // and the bus ending must all give exit status 0.
    if (ending == Ending::sigkill)
      EXPECT_TRUE(WIFSIGNALED(*status));
    else
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // IPv4 and IPv6 are counted apart, so a block left on only one family still fails.
    lab->resetCounts();
    lab->send(shortBurst());
    EXPECT_GT(lab->counted("udp4"), 0u) << "IPv4 does not flow after the guard";
    EXPECT_GT(lab->counted("udp6"), 0u) << "IPv6 does not flow after the guard";
  }
}

TEST(GuardLifetime, RefusesToStartWithoutTheSessionBusItWasToldToFollow) {
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  TempDir nowhere;
  // The address points into an empty new folder where nothing listens. The guard must exit with 1
  // and never create its table.
  LabGuard guard(*lab, true, "unix:path=" + (nowhere.path() / "no-bus").string());
  auto status = guard.process().waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_FALSE(guard.tableThere());
}

// The session bus's address in each form a desktop gives it; the guard ends with the bus.
TEST(GuardLifetime, FollowsTheSessionBusAtEveryAddressForm) {
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  TempDir session;
  const std::string path = (session.path() / "bus").string();
  const std::string abstract = session.path().string() + "/abstract-bus";
  std::string escaped;
  // Each '/' becomes "%2f", so "/a/bus" would be given as "%2fa%2fbus"; the guard has to unescape
  // it to find the same socket.
  for (char c : path) escaped += c == '/' ? std::string("%2f") : std::string(1, c);
  // listen is where the daemon listens; given is the form of that address handed to the guard.
  struct Case {
    std::string listen, given;
  };
  for (const Case& c :
       {Case{"unix:path=" + path, "unix:path=" + path + ",guid=0"},
        Case{"unix:path=" + path, "unix:path=" + escaped},
        Case{"unix:abstract=" + abstract, "unix:abstract=" + abstract},
        Case{"unix:abstract=" + abstract, "tcp:host=192.0.2.1,port=1;unix:abstract=" + abstract}}) {
    SCOPED_TRACE(c.given);
    // A path case leaves its socket file behind; removing it lets the next daemon bind there.
    fs::remove(path);
    // In the lab's namespace: an abstract address is one namespace's own.
    auto bus = std::make_unique<Spawned>(lab->inClient({"dbus-daemon", "--session", "--nofork",
                                                        "--nopidfile", "--address=" + c.listen}),
                                         std::vector<std::string>{});
    // The guard starts only once the daemon answers a ping. Otherwise it could meet no bus and
    // exit at once, as in the test above.
    ASSERT_TRUE(eventually([&] {
      return lab->inClientRun({"dbus-send", "--bus=" + c.listen, "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer.Ping"})
                 .exitCode == 0;
    }));
    LabGuard guard(*lab, true, c.given);
    ASSERT_TRUE(guard.ready());
    ASSERT_EQ(guard.ask("arm kivaro0 4242 0"), "ok");
    // Releasing the daemon is the bus's end here, and the table must then go within 1 s.
    bus.reset();
    EXPECT_TRUE(eventually([&] { return !guard.tableThere(); }, 1s));
    EXPECT_TRUE(guard.process().waitExit(5s).has_value());
  }
}
