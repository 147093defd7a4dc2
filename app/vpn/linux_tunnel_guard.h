#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/async/gobject_ptr.h"
#include "core/async/task_scope.h"
#include "core/process/process_runner.h"
#include "vpn/tunnel_guard.h"

namespace kivaro {

// How a guard that is not running yet is started.
enum class GuardStartMode {
  automatic,  // a transient user unit when a user service manager answers, else detached
  userUnit,   // systemd-run --user: the service manager ends it with the session
  detached,   // its own process, tied to the session bus: it ends when the bus goes
};

// Everything LinuxTunnelGuard takes from its surroundings. Unset fields fall back to the real
// environment of the running app; the two paths are required.
struct LinuxTunnelGuardOptions {
  std::shared_ptr<Clock> clock;           // default: SystemClock
  std::shared_ptr<ProcessRunner> runner;  // default: a plain ProcessRunner
  std::filesystem::path guardPath;        // the installed copy, <state>/bin/kivaro-guard
  std::filesystem::path socketPath;       // <state>/guard.sock, in a folder of mode 700
  // Reads DBUS_SESSION_BUS_ADDRESS. Default: the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Applied to every child process.
  std::vector<std::pair<std::string, std::optional<std::string>>> childEnvironment;
  GuardStartMode startMode = GuardStartMode::automatic;
  // One exchange with the guard; a fresh guard's first answer; a disarmed guard's end.
  Millis replyLimit{5000};
  Millis startLimit{5000};
  Millis stopLimit{3000};
  // The pause between two looks at the socket while waiting for a start or an end.
  Millis pollStep{20};
};

// The guard's client: starts kivaro-guard when needed and speaks its line protocol over the
// private socket, on the GLib loop.
class LinuxTunnelGuard final : public TunnelGuard,
                               public std::enable_shared_from_this<LinuxTunnelGuard> {
 public:
  static std::shared_ptr<LinuxTunnelGuard> create(LinuxTunnelGuardOptions options);
  ~LinuxTunnelGuard() override;

  Task<std::optional<GuardStatus>> status() override;
  Task<void> arm(GuardRules rules) override;
  Task<void> disarm() override;
  [[nodiscard]] Subscription onLost(std::function<void()> fn) override;

  // The request line for `rules`; throws GuardError when they could not be sent safely.
  static std::string armRequest(const GuardRules& rules);
  // The answer to "status"; none when it is not one.
  static std::optional<GuardStatus> parseStatus(const std::string& answer);

 private:
  explicit LinuxTunnelGuard(LinuxTunnelGuardOptions options);

  // One request, one answer line; none when no guard answers at the socket.
  Task<std::optional<std::string>> exchange(std::string request);
  Task<GObjectPtr<GSocketConnection>> connectSocket();
  Task<void> startGuard();
  Task<bool> userManagerAnswers();
  Task<void> waitForAnswer();
  void watch();
  void stopWatching();
  Task<void> watchUntilClosed(GObjectPtr<GCancellable> cancel, uint64_t generation);
  ProcessOptions childOptions(std::vector<std::string> argv) const;

  LinuxTunnelGuardOptions options_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ProcessRunner> runner_;
  Signal<> lost_;
  // The open connection whose end means the guard has gone; cancelled by a disarm.
  GCancellable* watchCancel_ = nullptr;
  uint64_t watchGeneration_ = 0;
  bool watching_ = false;
  // The watch; last, so it ends first.
  TaskScope tasks_;
};

}  // namespace kivaro
