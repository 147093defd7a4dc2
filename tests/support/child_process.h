#pragma once

// Programs the end-to-end tests start: the bundled launcher, the local backend on the origin
// compiled into the app, helpers; one output stream of each is read line by line.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivaro::test {

// A child process; one of its output streams is read line by line with deadlines.
class ChildProcess {
 public:
  // `setEnv` holds NAME=value pairs added to this process's environment, `unsetEnv` names
  // taken out of it. The stream read is stdout or stderr; `bothStreams` reads the two as one, in
  // the order the child wrote them (GLib's log sends debug and info to stdout, the rest to
  // stderr).
  ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& setEnv,
               const std::vector<std::string>& unsetEnv, bool readStdout, bool bothStreams = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  GPid pid() const { return pid_; }

  // The next line, or nullopt when none comes before the deadline or the stream ends; every
  // line read is kept in `seen`.
  std::optional<std::string> line(std::chrono::milliseconds timeout);
  // Reads until a line starts with `prefix`; gives the rest of it.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds timeout);
  // Reads until a line contains `needle`.
  bool waitForLineWith(const std::string& needle, std::chrono::milliseconds timeout);
  // The exit status once the child ends by itself within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void stop();

  std::vector<std::string> seen;

 private:
  bool ok_ = false;
  std::string error_;
  GPid pid_ = -1;
  int fd_ = -1, other_ = -1;
  std::string buf_;
};

// Runs a shell command; gives what it wrote to stdout.
std::string runCommand(const std::string& command);

// The local backend from the build tree `bin` on a free port (a backend of somebody else's on
// the build's own port receives nothing); its stdout is read.
std::unique_ptr<ChildProcess> startOriginBackend(const std::filesystem::path& bin);

// The origin a backend from startOriginBackend serves, once it listens ("" if it never does):
// given to the app as KIVARO_API_ORIGIN, which local builds take in place of their own.
std::string originOf(ChildProcess& backend, std::chrono::milliseconds timeout);

}  // namespace kivaro::test
