#pragma once

// What the guard's tests share: the built kivaro-guard started inside a NetnsLab's client
// namespace, a private session bus, and a plain client for its socket.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/netns_lab.h"
#include "support/temp_dir.h"

namespace kivaro::test {

std::filesystem::path guardProgram();
std::filesystem::path fakeSingBoxProgram();

// A child started with extra environment (NAME=value), killed and reaped when destroyed.
class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The wait status once it has ended within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A dbus-daemon of the test's own on a path socket (reachable from any network namespace).
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder);
  bool ok() const { return ok_; }
  std::string address() const { return "unix:path=" + socket_.string() + ",guid=0"; }
  // The end of the session, as far as the bus's clients can tell.
  void end() { daemon_.reset(); }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<Spawned> daemon_;
  bool ok_ = false;
};

// One request on a fresh connection: the answer line without its newline, "" when the guard
// closed the connection without one, none when nothing listens at `socket`.
std::optional<std::string> askGuard(const std::filesystem::path& socket, const std::string& bytes);

// A stream connection to the unix socket at `socket`, or -1 when nothing listens there.
int connectToSocket(const std::filesystem::path& socket);

// The pid of whoever listens at `socket`; 0 when nothing does.
pid_t listenerOf(const std::filesystem::path& socket);

// Runs pred every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A guard in the lab's client namespace, its socket in a private folder.
class LabGuard {
 public:
  // `testLan`: stand the lab's documentation ranges in for the local network.
  explicit LabGuard(const NetnsLab& lab, bool testLan = true, const std::string& busAddress = "",
                    const std::filesystem::path& program = guardProgram());
  const std::filesystem::path& socket() const { return socket_; }
  Spawned& process() { return *process_; }
  // Waits until it answers.
  bool ready();
  std::optional<std::string> ask(const std::string& line) { return askGuard(socket_, line + "\n"); }
  // Whether the client namespace has the guard's table.
  bool tableThere() const;
  std::string tableText() const;

 private:
  const NetnsLab& lab_;
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<Spawned> process_;
};

}  // namespace kivaro::test
