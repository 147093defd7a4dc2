#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/async/task_scope.h"
#include "core/process/process_runner.h"
#include "platform/connectivity_events.h"
#include "vpn/egress_watch.h"
#include "vpn/engine_life.h"
#include "vpn/folder_files.h"
#include "vpn/vpn_engine.h"

namespace kivaro {

// Everything the engine takes from its surroundings. Unset fields fall back to the real
// environment of the running app.
struct LinuxVpnEngineOptions {
  std::shared_ptr<Clock> clock;           // default: SystemClock
  std::shared_ptr<ProcessRunner> runner;  // default: a plain ProcessRunner
  // Reads HOME, XDG_DATA_HOME and USER. Default: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Applied to every child process (tests put their stand-ins first on PATH).
  std::vector<std::pair<std::string, std::optional<std::string>>> childEnvironment;
  std::optional<std::filesystem::path> stateDir;     // default: derived from the environment
  std::optional<std::filesystem::path> bundledPath;  // default: beside the running executable
  std::optional<std::string> egressProbeUrl;         // default: the build setting
  // The pkexec that runs the administrator step; default: pkexecProgram().
  std::optional<std::filesystem::path> pkexecPath;
  // Resumes from sleep and network changes, after which a running tunnel looks at its exit at
  // once. None: only the watch's own timers do.
  std::shared_ptr<ConnectivityEvents> connectivity;
  EgressProbeLimits probeLimits;
};

class LinuxVpnEngine final : public VpnEngine, public std::enable_shared_from_this<LinuxVpnEngine> {
 public:
  static std::shared_ptr<LinuxVpnEngine> create(LinuxVpnEngineOptions options = {});
  ~LinuxVpnEngine() override;

  Subscription statusStream(std::function<void(const VpnStatus&)> fn) override;
  Task<bool> prepare(bool withGuard = false) override;
  Task<bool> prepareNeedsPrompt(bool withGuard = false) override;
  Task<void> start(Json config) override;
  Task<void> stop() override;
  void forgetConfig() override;
  std::optional<Json> storedConfig() const override;
  Task<void> endLeftover() override;

  const std::filesystem::path& stateDir() const { return _stateDir; }
  std::filesystem::path pidPath() const { return _pidPath(); }
  std::filesystem::path installedPath() const { return _installedPath(); }
  const std::filesystem::path& bundledPath() const { return _bundledPath; }
  // The kill switch's guard: shipped beside sing-box, run from its own capable copy.
  std::filesystem::path bundledGuardPath() const { return _bundledPath.parent_path() / kGuardName; }
  std::filesystem::path installedGuardPath() const { return _stateDir / "bin" / kGuardName; }
  static constexpr const char* kGuardName = "kivaro-guard";
  // Pid of the sing-box this engine supervises, 0 when none.
  int currentPid() const {
    auto child = childOf(_life);
    return child ? child->pid() : 0;
  }

  // Pieces of the elevated setup, exposed because their exact text matters.
  static std::string _shq(std::string_view text);
  // The pkexec a build runs: the system's, by its absolute path. A local build takes an
  // absolute path from KIVARO_PKEXEC_PROGRAM instead, for the tests' stand-in.
  static std::filesystem::path pkexecProgram(
      const std::function<std::optional<std::string>(const std::string&)>& getenv,
      bool releaseBuild);
  static constexpr const char* kPkexec = "/usr/bin/pkexec";
  static constexpr const char* kShell = "/bin/sh";
  // How long root may spend copying the sing-box bytes it is about to grant.
  static constexpr int kCopySeconds = 60;
  // How long sing-box may take to end after SIGTERM before it is killed.
  static constexpr Millis kStopGrace{5000};
  static std::vector<std::string> _dnsRuleInstallSteps(std::string_view user);
  // The elevated step that gives `capabilities` (by default sing-box's) to the installed copy,
  // provided it is a regular file of `size` bytes with the SHA-256 digest `sha256` and its
  // folder belongs to `owner` with mode 700.
  static std::string setcapStep(const std::filesystem::path& installed, std::string_view sha256,
                                uintmax_t size, uid_t owner,
                                std::string_view capabilities = kSingBoxCapabilities);
  static constexpr std::string_view kSingBoxCapabilities =
      "cap_net_admin,cap_net_raw,cap_net_bind_service+ep";
  static constexpr std::string_view kGuardCapabilities = "cap_net_admin+ep";
  // A plain login name that is also the name of the account running this process.
  static bool isOwnUserName(const std::string& user);

 private:
  explicit LinuxVpnEngine(LinuxVpnEngineOptions options);

  void _emit(VpnStage stage, std::optional<std::string> egressIp = std::nullopt,
             std::optional<std::string> message = std::nullopt);
  void _keepTail(const std::string& line);
  void _onExit(const std::shared_ptr<Process>& process, int exitCode);
  Task<void> _watchExit(std::shared_ptr<Process> process);
  Task<void> _verifyThenProbe(std::shared_ptr<EgressWake> wake);
  // Signals the sing-box the pid file names when it is the installed copy started when the
  // file says; with `announce`, the stages and a log line tell about it.
  Task<void> _reapStale(bool announce = false);
  void _deletePid();
  void _deleteConfig();
  void _ensureStateDir();
  Task<void> _startSteps(const Json& config, const EngineStarting::Attempt& attempt);
  void _onConnectivity(ConnectivityEvent event);

  Task<bool> _sameBytes(std::filesystem::path a, std::filesystem::path b);
  Task<bool> _hasNetAdmin(std::filesystem::path program);
  // Puts `bundled` in place as `installed` unless the `same` bytes stand there already, and
  // tells whether the copy still needs its capabilities granted.
  Task<bool> _sameAsInstalled(std::filesystem::path bundled, std::filesystem::path installed);
  Task<bool> _installCopy(const std::filesystem::path& bundled,
                          const std::filesystem::path& installed, const FolderHandle& bin,
                          bool same);
  // The elevated step for one copy: its digest and size are taken now, before the prompt.
  Task<std::string> _grantStep(std::filesystem::path bundled, std::filesystem::path installed,
                               std::string_view capabilities);
  Task<bool> _canConfigureResolved();
  Task<RunResult> _runFirstLaunchable(std::vector<std::vector<std::string>> candidates);
  ProcessOptions _childOptions(std::vector<std::string> argv) const;

  std::filesystem::path _pidPath() const { return _stateDir / "sing-box.pid"; }
  std::filesystem::path _installedPath() const { return _stateDir / "bin" / "sing-box"; }

  LinuxVpnEngineOptions _options;
  std::shared_ptr<Clock> _clock;
  std::shared_ptr<ProcessRunner> _runner;
  std::filesystem::path _stateDir;
  std::filesystem::path _bundledPath;
  std::string _probeUrl;
  std::filesystem::path _pkexec;

  StatusChannel _statusController;
  EngineLife _life;
  Subscription _connectivityEvents;
  // The exit watch and the probe loop of the running child; last, so they end first. A child
  // left running when the engine goes is not stopped: the tunnel stays up, unwatched.
  TaskScope _tasks;
};

}  // namespace kivaro
