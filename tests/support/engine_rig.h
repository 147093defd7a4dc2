#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "support/echo_server.h"
#include "support/fake_connectivity.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"
#include "vpn/vpn_engine_linux.h"

namespace kivaro::test {

// The compiled sing-box stand-in.
std::filesystem::path fakeSingBox();

// Live sing-box processes whose working directory is `dir` (zombies not counted).
std::vector<int> singBoxesIn(const std::filesystem::path& dir);

// A bin directory for child processes: the pkexec and pkcheck stand-ins, and traced links to the
// real cmp, getcap, chmod and setcap, so a test can see which programs ran with which arguments.
// Without root, setcap and getcap are stand-ins too (tests/standins/trace says how).
class Standins {
 public:
  Standins();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  std::filesystem::path tracePath() const { return dir_.path() / "trace.log"; }
  // Variables that make child processes use the stand-ins.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const;
  std::vector<std::string> trace() const;  // one "program args..." per run
  void clearTrace() const;
  std::vector<std::string> pkexecArgv() const;  // empty when pkexec did not run
  // The pkexec stand-in, given to the engine by its absolute path as the system's would be.
  std::filesystem::path pkexec() const;

 private:
  TempDir dir_;
};

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The real engine as the app runs it, inside `home` (as HOME, with XDG_DATA_HOME below it) and as
// the current user, with the stand-ins first on PATH and pkexec running the privileged step.
LinuxVpnEngineOptions appEngineOptions(std::shared_ptr<Clock> clock, const TempDir& home,
                                       const Standins& standins, const std::string& probeUrl);

// One engine in a temp state directory, on a virtual clock, probing a loopback echo service,
// with every status event recorded together with the virtual time it arrived.
struct EngineRig {
  struct Event {
    WallTime at;
    VpnStatus status;
  };

  explicit EngineRig(Env extraEnvironment = {}, Millis quantum = Millis(20),
                     std::map<std::string, std::string> variables = {},
                     std::shared_ptr<ConnectivityEvents> events = nullptr);
  ~EngineRig();

  // Places the stand-in as the installed copy (what prepare would have done).
  void installFake();
  std::vector<VpnStage> stages() const;
  // Runs the loop until `n` events have arrived; false after `limit` of real time.
  bool waitForEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs the loop while `d` of virtual time passes.
  void idleFor(Millis d);
  std::filesystem::path stateDir() const { return home.path() / "data" / "kivaro"; }

  TempDir home;
  std::shared_ptr<VirtualClock> clock;
  Standins standins;
  std::unique_ptr<EchoServer> echo;
  // Resumes and network changes for the engine; a rig built with `events` uses those instead.
  std::shared_ptr<FakeConnectivityEvents> connectivity = std::make_shared<FakeConnectivityEvents>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::vector<Event> events;
  Subscription subscription;
};

}  // namespace kivaro::test
