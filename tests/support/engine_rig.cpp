#include "support/engine_rig.h"
#include "support/virtual_clock.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "support/run_loop.h"

namespace kivaro::test {

namespace fs = std::filesystem;

fs::path fakeSingBox() {
  return fs::path(KIVARO_BINARY_DIR) / "tools" / "fake-sing-box" / "sing-box";
}

// Entries whose cwd link cannot be read are skipped through the error_code overloads.
std::vector<int> singBoxesIn(const fs::path& dir) {
  std::vector<int> found;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    auto cwd = fs::read_symlink(entry.path() / "cwd", e2);
    if (e2 || cwd != dir) continue;
    std::string comm = readFile(entry.path() / "comm");
    std::string stat = readFile(entry.path() / "stat");
    // The state letter follows the last ')', because the command name inside the parentheses may
    // hold spaces or ')'. For "1234 (sing-box) Z", ')' is at 14 and 'Z' at 16.
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    // comm is read with its trailing newline.
    if (comm == "sing-box\n" && !zombie) found.push_back(std::stoi(name));
  }
  return found;
}

Standins::Standins() {
  fs::path src = fs::path(KIVARO_SOURCE_DIR) / "tests" / "standins";
  fs::create_directories(dir() / "bin");
  fs::create_directories(root());
  // pkexec is run by its absolute path, never looked up: it is not on this PATH.
  fs::create_symlink(src / "pkexec", dir() / "pkexec");
  fs::create_symlink(src / "pkcheck", dir() / "bin" / "pkcheck");
  // All four names link to the same trace script.
  for (const char* name : {"cmp", "getcap", "chmod", "setcap"})
    fs::create_symlink(src / "trace", dir() / "bin" / name);
}

Env Standins::environment() const {
  const char* path = std::getenv("PATH");
  return {
      {"PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
      {"KIVARO_TRACE", tracePath().string()},
      {"KIVARO_PKEXEC_ARGV", (dir() / "pkexec.argv").string()},
      {"KIVARO_PKEXEC_ROOT", root().string()},
  };
}

std::vector<std::string> Standins::trace() const {
  std::vector<std::string> lines;
  std::istringstream in(readFile(tracePath()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Standins::clearTrace() const {
  std::error_code ec;
  // Errors are ignored, so clearing before anything ran is fine.
  fs::remove(tracePath(), ec);
  fs::remove(dir() / "pkexec.argv", ec);
}

fs::path Standins::pkexec() const {
  return dir() / "pkexec";
}

// The file holds NUL-terminated arguments: "a\0b\0" gives {"a", "b"}. Trailing text without a NUL
// is dropped.
std::vector<std::string> Standins::pkexecArgv() const {
  std::vector<std::string> args;
  std::string all = readFile(dir() / "pkexec.argv");
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

EngineRig::EngineRig(Env extra, Millis quantum, std::map<std::string, std::string> variables,
                     std::shared_ptr<ConnectivityEvents> connectivityEvents)
    : clock(std::make_shared<VirtualClock>(VirtualClock::defaultStart(), quantum)) {
  echo = std::make_unique<EchoServer>(*clock);
  // HOME and XDG_DATA_HOME default to the temp home unless the caller set them.
  if (!variables.count("XDG_DATA_HOME"))
    variables["XDG_DATA_HOME"] = (home.path() / "data").string();
  if (!variables.count("HOME")) variables["HOME"] = home.str();
  LinuxVpnEngineOptions o;
  o.clock = clock;
  o.getenv = [variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    // A value of "<unset>" reads as absent, just like a missing name.
    if (it == variables.end() || it->second == "<unset>") return std::nullopt;
    return it->second;
  };
  o.childEnvironment = standins.environment();
  o.pkexecPath = standins.pkexec();
  for (auto& e : extra) o.childEnvironment.push_back(e);
  o.bundledPath = fakeSingBox();
  o.egressProbeUrl = echo->url();
  o.connectivity = connectivity;
  // Given events replace the rig's fake connectivity.
  if (connectivityEvents) o.connectivity = std::move(connectivityEvents);
  engine = LinuxVpnEngine::create(std::move(o));
  // The callback captures this, so the subscription must end before the rig's members do.
  subscription = engine->statusStream([this](const VpnStatus& s) {
    events.push_back(Event{clock->now(), s});
  });
}

EngineRig::~EngineRig() {
  // Never leave a sing-box behind, whatever the test did.
  if (engine && engine->currentPid() != 0) runUntilDone(engine->stop());
  // Reset after the stop, so events emitted while stopping are still recorded.
  subscription.reset();
}

void EngineRig::installFake() {
  fs::create_directories(stateDir() / "bin");
  // Fails if the link already exists, so this runs once per rig.
  fs::create_symlink(fakeSingBox(), stateDir() / "bin" / "sing-box");
}

std::vector<VpnStage> EngineRig::stages() const {
  std::vector<VpnStage> out;
  for (auto& e : events) out.push_back(e.status.stage);
  return out;
}

bool EngineRig::waitForEvents(size_t n, std::chrono::milliseconds limit) {
  return runUntil([&] { return events.size() >= n; }, limit);
}

void EngineRig::idleFor(Millis d) {
  auto until = clock->now() + d;
  // A timer at the far end keeps the clock moving even when nothing else is scheduled.
  bool reached = false;
  // The timer stays scheduled until this function returns.
  auto timer = clock->schedule(d, [&] { reached = true; });
  runUntil([&] { return reached && clock->now() >= until; }, std::chrono::seconds(120));
}

LinuxVpnEngineOptions appEngineOptions(std::shared_ptr<Clock> clock, const TempDir& home,
                                       const Standins& standins, const std::string& probeUrl) {
  LinuxVpnEngineOptions o;
  o.clock = std::move(clock);
  struct passwd* pw = getpwuid(geteuid());
  // Without a passwd entry, USER is the empty string.
  std::string user = pw ? pw->pw_name : "";
  std::string homePath = home.str(), dataPath = (home.path() / "data").string();
  o.getenv = [homePath, dataPath, user](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return homePath;
    if (name == "XDG_DATA_HOME") return dataPath;
    if (name == "USER") return user;
    // Every other name reads as unset.
    return std::nullopt;
  };
  o.childEnvironment = standins.environment();
  o.pkexecPath = standins.pkexec();
  o.childEnvironment.push_back({"KIVARO_PKEXEC", "run"});
  o.childEnvironment.push_back({"KIVARO_PKCHECK_EXIT", "1"});
  o.bundledPath = fakeSingBox();
  o.egressProbeUrl = probeUrl;
  return o;
}

}  // namespace kivaro::test
