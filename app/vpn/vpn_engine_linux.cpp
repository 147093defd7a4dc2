#include "vpn/vpn_engine_linux.h"

#include "core/text.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "core/async/spawn.h"
#include "core/config.h"
#include "core/log.h"
#include "vpn/egress_watch.h"
#include "vpn/folder_files.h"
#include "vpn/process_identity.h"
#include "vpn/state_folder.h"

namespace kivaro {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Thrown inside start when a stop() overtook it before the launch.
struct StartCancelled {};

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

fs::path defaultBundledPath() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  return (ec ? fs::path("/proc/self/exe") : exe).parent_path() / "sing-box";
}

}  // namespace

// ---- construction -------------------------------------------------------------------------

std::shared_ptr<LinuxVpnEngine> LinuxVpnEngine::create(LinuxVpnEngineOptions options) {
  return std::shared_ptr<LinuxVpnEngine>(new LinuxVpnEngine(std::move(options)));
}

LinuxVpnEngine::LinuxVpnEngine(LinuxVpnEngineOptions options) : _options(std::move(options)) {
  _clock = _options.clock ? _options.clock : std::make_shared<SystemClock>();
  _runner = _options.runner ? _options.runner : std::make_shared<ProcessRunner>();
  if (!_options.getenv) _options.getenv = processEnv;
  _stateDir = _options.stateDir ? *_options.stateDir : stateFolderPath(_options.getenv);
  _bundledPath = _options.bundledPath ? *_options.bundledPath : defaultBundledPath();
  _probeUrl =
      _options.egressProbeUrl ? *_options.egressProbeUrl : std::string(AppConfig::egressProbeUrl);
  _pkexec = _options.pkexecPath ? *_options.pkexecPath
                                : pkexecProgram(_options.getenv, AppConfig::releaseBuild);
  if (_options.connectivity)
    _connectivityEvents =
        _options.connectivity->listen([this](ConnectivityEvent e) { _onConnectivity(e); });
}

LinuxVpnEngine::~LinuxVpnEngine() = default;

Subscription LinuxVpnEngine::statusStream(std::function<void(const VpnStatus&)> fn) {
  return _statusController.listen(std::move(fn));
}

void LinuxVpnEngine::_emit(VpnStage stage, std::optional<std::string> egressIp,
                           std::optional<std::string> message) {
  logInfo(std::string("tunnel stage: ") + toString(stage));
  _statusController.add(VpnStatus{stage, std::move(egressIp), std::move(message)});
}

ProcessOptions LinuxVpnEngine::_childOptions(std::vector<std::string> argv) const {
  return ProcessOptions{std::move(argv), "", _options.childEnvironment};
}

void LinuxVpnEngine::_ensureStateDir() {
  // Private from the first moment: the configuration holds the tunnel's credentials.
  openPrivateFolder(_stateDir);
}

// ---- start ----------------------------------------------------------------------------------

Task<void> LinuxVpnEngine::start(Json config) {
  if (!std::holds_alternative<EngineIdle>(_life)) co_return;
  auto self = shared_from_this();
  _emit(VpnStage::connecting);
  EngineStarting starting;
  auto attempt = starting.attempt;
  _life = std::move(starting);
  std::optional<std::string> failure;
  try {
    co_await _startSteps(config, *attempt);
  } catch (const StartCancelled&) {
    // stop() reports the outcome.
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "start failed";
  }
  if (std::holds_alternative<EngineStarting>(_life)) _life = EngineIdle{};
  if (failure) {
    logInfo("sing-box did not start");
    _deleteConfig();
    _emit(VpnStage::error, std::nullopt, *failure);
  }
  attempt->done.set();
}

Task<void> LinuxVpnEngine::_startSteps(const Json& config, const EngineStarting::Attempt& attempt) {
  auto checkNotStopped = [&attempt] {
    if (attempt.cancelled) throw StartCancelled{};
  };
  _ensureStateDir();
  co_await _reapStale();
  checkNotStopped();

  const fs::path configPath = _stateDir / "config.json";
  replaceFile(configPath, config.dump(), 0600);
  // (argument lists are built before co_await: GCC 12 miscompiles braced lists inside it)
  ProcessOptions chmodDir = _childOptions({"chmod", "700", _stateDir.string()});
  co_await _runner->run(chmodDir);
  checkNotStopped();
  ProcessOptions chmodConfig = _childOptions({"chmod", "600", configPath.string()});
  co_await _runner->run(chmodConfig);
  checkNotStopped();

  ProcessOptions launch =
      _childOptions({_installedPath().string(), "run", "-c", configPath.string()});
  launch.workingDirectory = _stateDir.string();
  auto process = _runner->start(launch);

  std::exception_ptr pidFailure;
  try {
    replaceFile(_pidPath(), pidFileText(process->pid()), 0644);
  } catch (...) {
    pidFailure = std::current_exception();
  }
  if (pidFailure) {
    // Without its pid file a sing-box would outlive every later reaper: take it down again.
    co_await process->terminate(*_clock, kStopGrace);
    std::rethrow_exception(pidFailure);
  }
  logInfo("sing-box started (pid " + std::to_string(process->pid()) + ")");
  // Nothing the child printed is lost: its output is read only once the loop turns again.
  EngineRunning running(process);
  running.lines =
      process->onLine([this](OutputStream, const std::string& line) { _keepTail(line); });
  auto wake = running.wake;
  _life = std::move(running);
  _tasks.spawn(_watchExit(process), "watching sing-box");
  _tasks.spawn(_verifyThenProbe(wake), "verifying the tunnel");
}

// Only the running child's subscription calls this, so the running state is that child's.
void LinuxVpnEngine::_keepTail(const std::string& line) {
  auto* running = std::get_if<EngineRunning>(&_life);
  if (!running) return;
  auto& tail = running->tail;
  tail.push_back(line);
  if (tail.size() > EngineRunning::kTailLines) tail.erase(tail.begin());
}

Task<void> LinuxVpnEngine::_watchExit(std::shared_ptr<Process> process) {
  int code = co_await process->wait();
  _onExit(process, code);
}

void LinuxVpnEngine::_onExit(const std::shared_ptr<Process>& process, int exitCode) {
  if (childOf(_life) != process) return;
  const auto* running = std::get_if<EngineRunning>(&_life);
  const bool asked = !running;
  std::string message = "sing-box exited (" + std::to_string(exitCode) + ")";
  // The exit is seen once both streams are drained: the tail is complete.
  if (running) {
    for (const auto& line : running->tail) message += '\n' + line;
  }
  _life = EngineIdle{};
  _deletePid();
  _deleteConfig();
  logInfo("sing-box exited (" + std::to_string(exitCode) + ")" + (asked ? ", as asked" : ""));
  if (asked) return;
  _emit(VpnStage::error, std::nullopt, std::move(message));
}

// ---- verification ---------------------------------------------------------------------------

// Ends with the running state, whose end ends `wake`.
Task<void> LinuxVpnEngine::_verifyThenProbe(std::shared_ptr<EgressWake> wake) {
  // (named before co_await: GCC 12 destroys temporaries of a co_await expression twice)
  std::function<void(VpnStatus)> emit = [this](VpnStatus s) {
    _emit(s.stage, std::move(s.egressIp), std::move(s.message));
  };
  co_await watchEgress(_clock, _probeUrl, _options.probeLimits, emit, wake);
}

void LinuxVpnEngine::_onConnectivity(ConnectivityEvent event) {
  auto* running = std::get_if<EngineRunning>(&_life);
  if (!running) return;
  logInfo(event == ConnectivityEvent::resumed ? "resumed from sleep: checking the exit now"
                                              : "network changed: checking the exit now");
  running->wake->recheck();
}

// ---- stop -----------------------------------------------------------------------------------

Task<void> LinuxVpnEngine::stop() {
  auto self = shared_from_this();
  // A start still before its launch ends without launching; wait until it has let go.
  if (auto* starting = std::get_if<EngineStarting>(&_life)) {
    auto attempt = starting->attempt;
    attempt->cancelled = true;
    co_await attempt->done.wait();
  }
  if (auto* stopping = std::get_if<EngineStopping>(&_life)) {
    auto process = stopping->process;
    co_await process->wait();  // another stop is already taking it down
  } else if (auto* running = std::get_if<EngineRunning>(&_life)) {
    auto process = running->process;
    _life = EngineStopping{process};
    _emit(VpnStage::disconnecting);
    co_await process->terminate(*_clock, kStopGrace);
    if (childOf(_life) == process) _life = EngineIdle{};
    _deletePid();
  }
  if (std::holds_alternative<EngineIdle>(_life)) _deleteConfig();
  _emit(VpnStage::disconnected);
}

// ---- stale process and pid file -------------------------------------------------------------

Task<void> LinuxVpnEngine::endLeftover() {
  auto self = shared_from_this();
  if (!std::holds_alternative<EngineIdle>(_life)) co_return;
  co_await _reapStale(true);
}

Task<void> LinuxVpnEngine::_reapStale(bool announce) {
  const fs::path pidPath = _pidPath();
  std::error_code ec;
  bool announced = false;
  if (!fs::exists(pidPath, ec)) co_return;
  try {
    auto text = readSmallFile(pidPath, 64);
    fs::remove(pidPath, ec);
    auto record = text ? parsePidFile(*text) : std::nullopt;
    // A pid alone may have been reused since a crash or a reboot, even by a program named
    // sing-box: only the installed copy, started when the file says, is signalled.
    if (!record || !isInstalledSingBox(*record, _installedPath())) co_return;
    const fs::path proc = "/proc/" + std::to_string(record->pid);
    if (announce) {
      logInfo("ending the sing-box an earlier run left running (pid " +
              std::to_string(record->pid) + ")");
      _emit(VpnStage::disconnecting);
      announced = true;
    }
    ::kill(record->pid, SIGTERM);
    for (int i = 0; i < 30 && fs::exists(proc, ec); ++i) co_await _clock->sleep(100ms);
    // At start-up nothing else will end it: one that ignored SIGTERM is killed, still checked
    // to be the same program.
    if (announce && isInstalledSingBox(*record, _installedPath())) {
      ::kill(record->pid, SIGKILL);
      for (int i = 0; i < 30 && fs::exists(proc, ec); ++i) co_await _clock->sleep(100ms);
    }
  } catch (...) {
    logSwallowed("reaping a stale sing-box");
    // An earlier run's leftovers are best effort.
  }
  if (announced) _emit(VpnStage::disconnected);
}

void LinuxVpnEngine::_deletePid() {
  std::error_code ec;
  fs::remove(_pidPath(), ec);
}

// The configuration holds the tunnel's credentials: it stays on disk only while sing-box runs.
void LinuxVpnEngine::_deleteConfig() {
  std::error_code ec;
  fs::remove(_stateDir / "config.json", ec);
}

std::optional<Json> LinuxVpnEngine::storedConfig() const {
  try {
    // Bounded like every file read back from the state folder; a backend document is far less.
    auto text = readSmallFile(_stateDir / "config.json", 1024 * 1024);
    if (!text) return std::nullopt;
    Json config = Json::parse(*text);
    if (config.is_object()) return config;
  } catch (...) {
    logSwallowed("reading the stored configuration");
  }
  return std::nullopt;
}

void LinuxVpnEngine::forgetConfig() {
  if (std::holds_alternative<EngineIdle>(_life)) _deleteConfig();
}

}  // namespace kivaro
