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
#include "core/http/http_client.h"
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
}

LinuxVpnEngine::~LinuxVpnEngine() = default;

Subscription LinuxVpnEngine::statusStream(std::function<void(const VpnStatus&)> fn) {
  return _statusController.listen(std::move(fn));
}

void LinuxVpnEngine::_emit(VpnStage stage, std::optional<std::string> egressIp,
                           std::optional<std::string> message) {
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
  if (_process || _startInFlight) co_return;
  auto self = shared_from_this();
  _emit(VpnStage::connecting);
  auto inFlight = std::make_shared<Latch>();
  _startInFlight = inFlight;
  const uint64_t stops = _stopRequests;
  std::optional<std::string> failure;
  try {
    co_await _startSteps(config, stops);
  } catch (const StartCancelled&) {
    // stop() reports the outcome.
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "start failed";
  }
  if (failure) {
    _process.reset();
    _lines.reset();
    _deleteConfig();
    _emit(VpnStage::error, std::nullopt, *failure);
  }
  _startInFlight.reset();
  inFlight->set();
}

void LinuxVpnEngine::_checkNotStopped(uint64_t stopsAtBegin) const {
  if (_stopRequests != stopsAtBegin) throw StartCancelled{};
}

Task<void> LinuxVpnEngine::_startSteps(const Json& config, uint64_t stops) {
  _ensureStateDir();
  co_await _reapStale();
  _checkNotStopped(stops);

  const fs::path configPath = _stateDir / "config.json";
  replaceFile(configPath, config.dump(), 0600);
  // (argument lists are built before co_await: GCC 12 miscompiles braced lists inside it)
  ProcessOptions chmodDir = _childOptions({"chmod", "700", _stateDir.string()});
  co_await _runner->run(chmodDir);
  _checkNotStopped(stops);
  ProcessOptions chmodConfig = _childOptions({"chmod", "600", configPath.string()});
  co_await _runner->run(chmodConfig);
  _checkNotStopped(stops);

  _tail.clear();
  ProcessOptions launch =
      _childOptions({_installedPath().string(), "run", "-c", configPath.string()});
  launch.workingDirectory = _stateDir.string();
  auto process = _runner->start(launch);
  _process = process;
  _stopping = false;
  std::weak_ptr<Process> weak = process;
  _lines = process->onLine([this, weak](OutputStream, const std::string& line) {
    if (auto p = weak.lock(); p && p == _process) _keepTail(line);
  });
  auto self = shared_from_this();
  spawn(_watchExit(self, process));

  std::exception_ptr pidFailure;
  try {
    replaceFile(_pidPath(), pidFileText(process->pid()), 0644);
  } catch (...) {
    pidFailure = std::current_exception();
  }
  if (pidFailure) {
    // Without its pid file a sing-box would outlive every later reaper: take it down again.
    _stopping = true;
    co_await _terminate(process);
    _stopping = false;
    std::rethrow_exception(pidFailure);
  }
  spawn(_verifyThenProbe(self, process));
}

void LinuxVpnEngine::_keepTail(const std::string& line) {
  _tail.push_back(line);
  if (_tail.size() > 20) _tail.erase(_tail.begin());
}

Task<void> LinuxVpnEngine::_watchExit(std::shared_ptr<LinuxVpnEngine> self,
                                      std::shared_ptr<Process> process) {
  int code = co_await process->wait();
  self->_onExit(process, code);
}

void LinuxVpnEngine::_onExit(const std::shared_ptr<Process>& process, int exitCode) {
  if (process != _process) return;
  _process.reset();
  _lines.reset();
  ++_generation;
  _deletePid();
  _deleteConfig();
  if (_stopping) return;
  std::string message = "sing-box exited (" + std::to_string(exitCode) + ")";
  if (!_tail.empty()) {
    message += '\n';
    for (size_t i = 0; i < _tail.size(); ++i) {
      if (i) message += '\n';
      message += _tail[i];
    }
  }
  _emit(VpnStage::error, std::nullopt, std::move(message));
}

// ---- verification ---------------------------------------------------------------------------

Task<void> LinuxVpnEngine::_verifyThenProbe(std::shared_ptr<LinuxVpnEngine> self,
                                            std::shared_ptr<Process> process) {
  co_await self->_clock->sleep(1200ms);
  if (process != self->_process) co_return;
  self->_emit(VpnStage::verifying);
  const int64_t g = ++self->_generation;
  int failures = 0;
  auto current = [&] { return process == self->_process && self->_generation == g; };
  while (current()) {
    auto ip = co_await self->_probeEgressIp();
    if (!current()) break;
    if (ip) {
      self->_emit(VpnStage::connected, std::move(ip));
      failures = 0;
      co_await self->_wait(60s, g);
    } else {
      self->_emit(VpnStage::noInternet);
      co_await self->_wait(std::chrono::seconds(std::min(5 << std::min(failures, 3), 30)), g);
      ++failures;
    }
  }
}

Task<void> LinuxVpnEngine::_wait(Millis duration, int64_t generation) {
  const auto deadline = _clock->now() + duration;
  while (_clock->now() < deadline && _generation == generation) co_await _clock->sleep(1s);
}

namespace {
struct ProbeState {
  Latch done;
  std::optional<std::string> body;
};

Task<void> runProbe(std::shared_ptr<HttpClient> client, std::string url,
                    std::shared_ptr<ProbeState> state) {
  try {
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    state->body = std::move(response.body);
  } catch (...) {
    // Any failure is simply no address.
  }
  state->done.set();
}
}  // namespace

Task<std::optional<std::string>> LinuxVpnEngine::_probeEgressIp() {
  HttpClientOptions options;
  options.connectTimeout = _options.probeIoTimeout;
  options.receiveTimeout = _options.probeIoTimeout;
  options.maxBodyBytes = _options.probeMaxBodyBytes;
  std::shared_ptr<HttpClient> client;
  try {
    client = std::make_shared<HttpClient>(*_clock, options);
  } catch (...) {
    co_return std::nullopt;
  }
  auto state = std::make_shared<ProbeState>();
  spawn(runProbe(client, _probeUrl, state));
  // A body that trickles in forever must not hold the loop: the whole exchange has a limit.
  bool finished = co_await state->done.waitFor(*_clock, _options.probeTotalLimit);
  client->close();
  if (!finished || !state->body) co_return std::nullopt;
  const std::string& body = *state->body;
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
    co_return std::nullopt;
  std::string text = trim(body);
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

// ---- stop -----------------------------------------------------------------------------------

Task<void> LinuxVpnEngine::stop() {
  auto self = shared_from_this();
  ++_stopRequests;
  // A start still before its launch ends without launching; wait until it has let go.
  if (auto pending = _startInFlight) co_await pending->wait();
  if (auto process = _process) {
    if (_stopping) {
      co_await process->wait();  // another stop is already taking it down
    } else {
      _stopping = true;
      ++_generation;
      _emit(VpnStage::disconnecting);
      co_await _terminate(process);
      if (_process == process) {
        _process.reset();
        _lines.reset();
      }
      _stopping = false;
      _deletePid();
    }
  }
  if (!_process) _deleteConfig();
  _emit(VpnStage::disconnected);
}

Task<void> LinuxVpnEngine::_terminate(std::shared_ptr<Process> process) {
  process->sendSignal(SIGTERM);
  // (awaited into a variable: GCC 12 emits a trap for co_await inside an if condition here)
  const bool exited = co_await process->waitFor(*_clock, 5s);
  if (exited) co_return;
  process->sendSignal(SIGKILL);
  co_await process->wait();
}

// ---- stale process and pid file -------------------------------------------------------------

Task<void> LinuxVpnEngine::_reapStale() {
  const fs::path pidPath = _pidPath();
  std::error_code ec;
  if (!fs::exists(pidPath, ec)) co_return;
  try {
    auto text = readSmallFile(pidPath, 64);
    fs::remove(pidPath, ec);
    auto record = text ? parsePidFile(*text) : std::nullopt;
    // A pid alone may have been reused since a crash or a reboot, even by a program named
    // sing-box: only the installed copy, started when the file says, is signalled.
    if (!record || !isInstalledSingBox(*record, _installedPath())) co_return;
    const fs::path proc = "/proc/" + std::to_string(record->pid);
    ::kill(record->pid, SIGTERM);
    for (int i = 0; i < 30 && fs::exists(proc, ec); ++i) co_await _clock->sleep(100ms);
  } catch (...) {
    // An earlier run's leftovers are best effort.
  }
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

void LinuxVpnEngine::forgetConfig() {
  if (!_process && !_startInFlight) _deleteConfig();
}

}  // namespace kivaro
