/*
 * Starts and queries the helper processes that the guard's tests rely on. Spawned runs a child
 * through GLib with extra environment and leaves it unreaped, so waitExit can collect its status,
 * and its destructor kills and reaps whatever is still running. PrivateBus runs a dbus-daemon on
 * it, and LabGuard runs the guard program on it through the lab's client namespace. askGuard,
 * connectToSocket and listenerOf talk to a unix socket directly, and eventually is the polling
 * loop that ready() and the bus start-up wait with.
 */
#include "support/guard_rig.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace kivaro::test {

namespace fs = std::filesystem;

fs::path guardProgram() {
  return fs::path(KIVARO_BINARY_DIR) / "tools/tunnel-guard/kivaro-guard";
}

fs::path fakeSingBoxProgram() {
  return fs::path(KIVARO_BINARY_DIR) / "tools/fake-sing-box/sing-box";
}

// Each env entry is split at its first '=' and overrides an inherited variable of the same name,
// so "A=b=c" sets A to "b=c".
Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& pair : env) {
    const auto eq = pair.find('=');
    envp = g_environ_setenv(envp, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str(), TRUE);
  }
  // pid_ stays -1 when the spawn fails, which signal, waitExit and the destructor all treat as no
  // child.
  GPid pid = -1;
  if (g_spawn_async(nullptr, args.data(), envp,
                    static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                    nullptr, nullptr, &pid, nullptr))
    pid_ = pid;
  g_strfreev(envp);
}

Spawned::~Spawned() {
  // Once waitExit has reaped the child its pid no longer belongs to it, so it is left alone here.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Spawned::signal(int sig) const {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> Spawned::waitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    // Polls with WNOHANG every few milliseconds; after a reap, later calls return the stored
    // status without waiting again.
    eventually(
        [&] {
          if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
          reaped_ = true;
          return true;
        },
        limit);
  }
  return reaped_ ? std::optional<int>(status_) : std::nullopt;
}

PrivateBus::PrivateBus(const fs::path& folder) : socket_(folder / "bus") {
  daemon_ = std::make_unique<Spawned>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + socket_.string()},
      std::vector<std::string>{});
  // Start-up counts as ok only once the daemon has created its socket file, within eventually's
  // default ten seconds.
  ok_ = daemon_->pid() > 0 && eventually([&] { return fs::exists(socket_); });
}

// Sends the whole request, then reads one byte at a time until a newline, end of stream, an error
// or ten seconds without data, so nothing past the first line is consumed.
std::optional<std::string> askGuard(const fs::path& socket, const std::string& bytes) {
  const int fd = connectToSocket(socket);
  if (fd < 0) return std::nullopt;
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) break;
    if (recv(fd, &c, 1, 0) != 1 || c == '\n') break;
    answer.push_back(c);
  }
  close(fd);
  return answer;
}

int connectToSocket(const fs::path& socket) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The zero-initialised address keeps its last byte as the string terminator.
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t listenerOf(const fs::path& socket) {
  const int fd = connectToSocket(socket);
  if (fd < 0) return 0;
  ucred peer{};
  socklen_t length = sizeof peer;
  // SO_PEERCRED names the process that created the listening socket; a failed query gives 0, the
  // same answer as nothing listening.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) peer.pid = 0;
  close(fd);
  return peer.pid;
}

// The predicate is tried before the deadline is checked, so one that already holds returns true
// even with a zero limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

LabGuard::LabGuard(const NetnsLab& lab, bool testLan, const std::string& busAddress,
                   const fs::path& program)
    : lab_(lab), socket_(dir_.path() / "guard.sock") {
  // Only the owner can reach the socket's folder.
  chmod(dir_.path().c_str(), 0700);
  std::vector<std::string> argv = lab.inClient({program.string(), "--socket", socket_.string()});
  std::vector<std::string> env;
  if (testLan) env.push_back(std::string("KIVARO_GUARD_TEST_LAN=") + NetnsLab::kLanPrefixes);
  if (!busAddress.empty()) {
    argv.push_back("--session-bus");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
  }
  process_ = std::make_unique<Spawned>(argv, env);
}

bool LabGuard::ready() {
  // True once a "status" request gets any answer, even an empty one, that is once something
  // accepts on the socket.
  return eventually([&] { return askGuard(socket_, "status\n").has_value(); });
}

bool LabGuard::tableThere() const {
  // nft exits with 0 only when table inet kivaro exists in the client namespace.
  return lab_.inClientRun({"nft", "list", "table", "inet", "kivaro"}).exitCode == 0;
}

std::string LabGuard::tableText() const {
  return lab_.inClientRun({"nft", "list", "table", "inet", "kivaro"}).out;
}

}  // namespace kivaro::test
