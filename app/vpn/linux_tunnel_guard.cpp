/*
 * Talks to a separate guard process over a Unix socket: one connection carries one
 * newline-terminated request and gets one answer line, and a clock timer cancels every GIO wait.
 * arm() starts the guard when none answers, either as a systemd user unit or as a detached
 * process, and then polls until the guard's socket accepts. Once the guard is armed, a watch keeps
 * a connection open, and when that connection ends without our own disarm() the onLost subscribers
 * are told. watchGeneration_ and watching_ let stopWatching() or a newer watch silence an older
 * watch coroutine. Destroying this object never stops the guard.
 */
#include "vpn/linux_tunnel_guard.h"

#include <gio/gunixsocketaddress.h>

#include <cstdlib>
#include <stdexcept>

#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/log.h"

namespace kivaro {

namespace {

// The guard takes the same names the kernel does; anything else could smuggle a second
// request into the line.
bool plainInterfaceName(const std::string& name) {
  // Up to 15 letters, digits, '_', '.' or '-'; '.' and '..' are refused.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool parseNumber(const std::string& text, uint64_t& value) {
  // Accepts only 1 to 20 decimal digits, with no sign or spaces. value is meaningful only when
  // this returns true.
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = value * 10 + static_cast<uint64_t>(c - '0');
    if (next < value) return false;
    value = next;
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  // Splits on single spaces and keeps empty words. For example, "a  b" gives a, an empty word and
  // b, and an empty line gives one empty word. So a doubled space makes parseStatus' count of five
  // fail.
  while (i <= line.size()) {
    size_t space = line.find(' ', i);
    if (space == std::string::npos) space = line.size();
    out.push_back(line.substr(i, space - i));
    i = space + 1;
  }
  return out;
}

// "error <reason>" as the reason; anything else as itself, bounded.
std::string reasonOf(const std::string& answer) {
  // For example, "error no such interface" gives "no such interface". The result is cut to 120
  // characters either way.
  std::string reason = answer.rfind("error ", 0) == 0 ? answer.substr(6) : answer;
  return reason.substr(0, 120);
}

// Cancels `cancel` once `limit` has passed, so that a GIO wait ends on the clock.
TimerHandle cancelAfter(Clock& clock, Millis limit, GCancellable* cancel) {
  g_object_ref(cancel);
  // The scheduled callback holds its own reference, so the cancellable lives as long as the timer
  // even if the caller drops it first.
  auto shared = std::shared_ptr<GCancellable>(cancel, [](GCancellable* c) { g_object_unref(c); });
  return clock.schedule(limit, [shared] { g_cancellable_cancel(shared.get()); });
}

constexpr size_t kMaxAnswerBytes = 256;

std::string lastLine(const std::string& text) {
  // The last non-blank line, up to 120 characters, becomes the reason a start failed. For example,
  // "a\nb\n" gives "b".
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "no reason given";
  const auto begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, 120);
}

}  // namespace

std::shared_ptr<LinuxTunnelGuard> LinuxTunnelGuard::create(LinuxTunnelGuardOptions options) {
  return std::shared_ptr<LinuxTunnelGuard>(new LinuxTunnelGuard(std::move(options)));
}

LinuxTunnelGuard::LinuxTunnelGuard(LinuxTunnelGuardOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : std::make_shared<SystemClock>()),
      runner_(options_.runner ? options_.runner : std::make_shared<ProcessRunner>()) {
  // Both paths are required. The clock and runner fall back to real ones above, and getenv falls
  // back to the process environment below.
  if (options_.guardPath.empty() || options_.socketPath.empty())
    throw std::invalid_argument("LinuxTunnelGuard needs the guard's path and its socket's");
  if (!options_.getenv) {
    options_.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
}

LinuxTunnelGuard::~LinuxTunnelGuard() {
  // Leaving the guard running is the point: it outlives the app. Only the watch ends.
  if (watchCancel_) {
    g_cancellable_cancel(watchCancel_);
    g_object_unref(watchCancel_);
  }
}

std::string LinuxTunnelGuard::armRequest(const GuardRules& rules) {
  // Checked here too, because the name goes into the request line unquoted.
  if (!plainInterfaceName(rules.interface))
    throw GuardError("the tunnel's interface name is not one the guard takes");
  if (rules.mark == 0) throw GuardError("the tunnel has no packet mark");
  // For example, interface tun0, mark 7 and LAN allowed give "arm tun0 7 1".
  return "arm " + rules.interface + " " + std::to_string(rules.mark) + " " +
         (rules.allowLan ? "1" : "0");
}

std::optional<GuardStatus> LinuxTunnelGuard::parseStatus(const std::string& answer) {
  // "idle" maps to a default, unarmed status. Anything else must be exactly "armed <interface>
  // <mark> <0|1> <rejected>", with a nonzero mark that fits 32 bits. For example, "armed tun0 7 1
  // 42" is armed with LAN allowed and 42 rejected.
  if (answer == "idle") return GuardStatus{};
  const auto w = words(answer);
  uint64_t mark = 0, rejected = 0;
  if (w.size() != 5 || w[0] != "armed" || !plainInterfaceName(w[1]) || !parseNumber(w[2], mark) ||
      mark == 0 || mark > UINT32_MAX || (w[3] != "0" && w[3] != "1") ||
      !parseNumber(w[4], rejected))
    return std::nullopt;
  GuardStatus status;
  status.armed = true;
  status.rules = {w[1], static_cast<uint32_t>(mark), w[3] == "1"};
  status.rejected = rejected;
  return status;
}

ProcessOptions LinuxTunnelGuard::childOptions(std::vector<std::string> argv) const {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.environment = options_.childEnvironment;
  return o;
}

// (Each GIO call is built into a variable before it is awaited: GCC 12 destroys a lambda turned
// into a std::function inside the awaited expression twice.)
Task<GObjectPtr<GSocketConnection>> LinuxTunnelGuard::connectSocket() {
  GObjectPtr<GSocketClient> client(g_socket_client_new());
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(options_.socketPath.c_str()));
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  // Bounds the connect by replyLimit; the handle stays in a local until the coroutine returns.
  TimerHandle limit = cancelAfter(*clock_, options_.replyLimit, cancel.get());
  GioCall connectedCall = gioCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_socket_client_connect_async(client.get(), G_SOCKET_CONNECTABLE(address.get()), c, cb, d);
      },
      cancel.get());
  auto connected = co_await connectedCall;
  GError* error = nullptr;
  GObjectPtr<GSocketConnection> connection(
      g_socket_client_connect_finish(client.get(), connected, &error));
  // The error is dropped: callers learn that no guard listens from the null connection alone.
  if (error) g_error_free(error);
  co_return connection;
}

Task<std::optional<std::string>> LinuxTunnelGuard::exchange(std::string request) {
  GObjectPtr<GSocketConnection> connection = co_await connectSocket();
  // No socket, or nobody listening on it: no guard.
  if (!connection.get()) co_return std::nullopt;

  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  // A second cancellable and timer bound the write and the read together by one replyLimit.
  TimerHandle limit = cancelAfter(*clock_, options_.replyLimit, cancel.get());
  const std::string line = request + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection.get()));
  GioCall writtenCall = gioCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_write_all_async(out, line.data(), line.size(), G_PRIORITY_DEFAULT, c, cb,
                                        d);
      },
      cancel.get());
  auto written = co_await writtenCall;
  GError* error = nullptr;
  g_output_stream_write_all_finish(out, written, nullptr, &error);
  if (error) {
    g_error_free(error);
    throw GuardError("the guard did not take the request");
  }

  GObjectPtr<GDataInputStream> in(
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection.get()))));
  g_data_input_stream_set_newline_type(in.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
  GioCall readCall = gioCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_data_input_stream_read_line_async(in.get(), G_PRIORITY_DEFAULT, c, cb, d);
      },
      cancel.get());
  auto read = co_await readCall;
  gsize length = 0;
  char* answer = g_data_input_stream_read_line_finish(in.get(), read, &length, &error);
  // Read before deciding: a cancelled read means the timer fired, which tells a silent guard apart
  // from one that closed the connection.
  const bool timedOut = g_cancellable_is_cancelled(cancel.get());
  if (error) g_error_free(error);
  std::optional<std::string> text;
  // The answer is cut to kMaxAnswerBytes; a read that ends without a line leaves text empty.
  if (answer) text.emplace(answer, std::min<size_t>(length, kMaxAnswerBytes));
  g_free(answer);
  if (!text) {
    if (timedOut) throw GuardError("the guard did not answer");
    // Closed without a word: only a guard of another user does that.
    throw GuardError("the guard closed the connection");
  }
  co_return text;
}

Task<std::optional<GuardStatus>> LinuxTunnelGuard::status() {
  // Holds a reference so the object outlives this coroutine while it is suspended.
  auto self = shared_from_this();
  const std::string request = "status";
  auto answer = co_await exchange(request);
  // nullopt means no guard is reachable; an answer that does not parse throws instead.
  if (!answer) co_return std::nullopt;
  auto status = parseStatus(*answer);
  if (!status) throw GuardError("the guard's status: " + reasonOf(*answer));
  // Found armed: its going away from now on is a loss.
  if (status->armed) watch();
  co_return status;
}

Task<void> LinuxTunnelGuard::arm(GuardRules rules) {
  auto self = shared_from_this();
  const std::string request = armRequest(rules);
  auto answer = co_await exchange(request);
  // No guard answered: start one, wait until its socket accepts, and ask once more. A second
  // silence is an error.
  if (!answer) {
    co_await startGuard();
    answer = co_await exchange(request);
    if (!answer) throw GuardError("the guard went away while starting");
  }
  if (*answer != "ok") throw GuardError("the guard refused to arm: " + reasonOf(*answer));
  // Does nothing when a watch is already on.
  watch();
}

Task<void> LinuxTunnelGuard::disarm() {
  auto self = shared_from_this();
  // Our own disarm is no loss.
  stopWatching();
  const std::string request = "disarm";
  auto answer = co_await exchange(request);
  // No guard listening counts as already disarmed.
  if (!answer) co_return;
  if (*answer != "ok") throw GuardError("the guard refused to disarm: " + reasonOf(*answer));
  // After "ok" this waits for the guard to go: it tries to connect every pollStep until connecting
  // fails, and throws once stopLimit has passed.
  const auto deadline = clock_->now() + options_.stopLimit;
  for (;;) {
    GObjectPtr<GSocketConnection> still = co_await connectSocket();
    if (!still.get()) co_return;
    if (clock_->now() >= deadline) throw GuardError("the guard did not end");
    co_await clock_->sleep(options_.pollStep);
  }
}

Subscription LinuxTunnelGuard::onLost(std::function<void()> fn) {
  return lost_.connect(std::move(fn));
}

Task<bool> LinuxTunnelGuard::userManagerAnswers() {
  ProcessOptions probe =
      childOptions({"systemctl", "--user", "--quiet", "show", "--property=Version"});
  std::optional<RunResult> result;
  try {
    result = co_await runner_->run(probe);
  } catch (const LaunchError&) {
  }
  // True only when systemctl launched and exited 0; a launch failure counts as no answering user
  // manager.
  co_return result && result->exitCode == 0;
}

Task<void> LinuxTunnelGuard::startGuard() {
  GuardStartMode mode = options_.startMode;
  // automatic chooses a user unit when the user manager answers, and a detached process otherwise.
  if (mode == GuardStartMode::automatic) {
    const bool unit = co_await userManagerAnswers();
    mode = unit ? GuardStartMode::userUnit : GuardStartMode::detached;
  }
  const std::string guard = options_.guardPath.string();
  const std::string socket = options_.socketPath.string();
  if (mode == GuardStartMode::userUnit) {
    ProcessOptions run = childOptions({"systemd-run", "--user", "--quiet", "--collect", "--unit",
                                       "kivaro-guard", "--", guard, "--socket", socket});
    RunResult result;
    try {
      result = co_await runner_->run(run);
    } catch (const LaunchError& e) {
      throw GuardError(std::string("cannot start the guard: ") + e.what());
    }
    if (result.exitCode != 0) {
      // A unit of that name that answers nobody (a guard stuck on its way out) is stopped and
      // the start tried once more.
      ProcessOptions stop = childOptions({"systemctl", "--user", "stop", "kivaro-guard.service"});
      co_await runner_->run(stop);
      result = co_await runner_->run(run);
      // After the retry, the reason given is the last line of systemd-run's error output.
      if (result.exitCode != 0) throw GuardError("cannot start the guard: " + lastLine(result.err));
    }
  } else {
    // Without a session bus the guard would have nothing to end with: it refuses to start.
    if (!options_.getenv("DBUS_SESSION_BUS_ADDRESS"))
      throw GuardError("cannot start the guard: no session bus");
    try {
      // The detached child is not awaited; only its socket is, below.
      runner_->startDetached(childOptions({guard, "--session-bus", "--socket", socket}));
    } catch (const LaunchError& e) {
      throw GuardError(std::string("cannot start the guard: ") + e.what());
    }
  }
  // Both modes end alike: polling the socket until it accepts or startLimit passes.
  co_await waitForAnswer();
}

Task<void> LinuxTunnelGuard::waitForAnswer() {
  const auto deadline = clock_->now() + options_.startLimit;
  for (;;) {
    GObjectPtr<GSocketConnection> probe = co_await connectSocket();
    if (probe.get()) co_return;
    if (clock_->now() >= deadline) throw GuardError("the guard did not start");
    co_await clock_->sleep(options_.pollStep);
  }
}

void LinuxTunnelGuard::stopWatching() {
  watching_ = false;
  // Bumping the generation makes a running watch return without reporting a loss when its read
  // ends.
  ++watchGeneration_;
  if (watchCancel_) {
    g_cancellable_cancel(watchCancel_);
    g_object_unref(watchCancel_);
    watchCancel_ = nullptr;
  }
}

void LinuxTunnelGuard::watch() {
  // At most one watch at a time. watchCancel_ keeps one reference to the cancellable, and the
  // coroutine gets a second one.
  if (watching_) return;
  watching_ = true;
  const uint64_t generation = ++watchGeneration_;
  watchCancel_ = g_cancellable_new();
  GObjectPtr<GCancellable> cancel(G_CANCELLABLE(g_object_ref(watchCancel_)));
  tasks_.spawn(watchUntilClosed(std::move(cancel), generation), "watching the tunnel guard");
}

Task<void> LinuxTunnelGuard::watchUntilClosed(GObjectPtr<GCancellable> cancel,
                                              uint64_t generation) {
  // When no connection can be made, the guard counts as gone at once.
  GObjectPtr<GSocketConnection> connection = co_await connectSocket();
  // The guard never writes on this connection: its end is the guard's end.
  if (connection.get()) {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection.get()));
    char buffer[64];
    for (;;) {
      GioCall readCall = gioCall(
          [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            g_input_stream_read_async(in, buffer, sizeof buffer, G_PRIORITY_DEFAULT, c, cb, d);
          },
          cancel.get());
      auto read = co_await readCall;
      GError* error = nullptr;
      const gssize n = g_input_stream_read_finish(in, read, &error);
      if (error) g_error_free(error);
      // End of stream, a read error and a cancellation all end the wait the same way.
      if (n <= 0) break;
    }
  }
  // A stale generation or a stopped watch means disarm() or a newer watch took over, so nothing is
  // reported.
  if (generation != watchGeneration_ || !watching_) co_return;
  watching_ = false;
  // No cancel here, unlike stopWatching: the read is already over.
  if (watchCancel_) {
    g_object_unref(watchCancel_);
    watchCancel_ = nullptr;
  }
  logInfo("the tunnel guard went away without a disarm");
  // Fires once per watch; a later status() or arm() that finds the guard armed starts a new watch.
  lost_.emit();
}

}  // namespace kivaro
