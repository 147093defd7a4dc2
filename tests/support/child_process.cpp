/*
 * Starts a program without letting GLib reap it, then reads one of its output pipes line by line
 * against deadlines. The constructor builds argv and an edited copy of this process's environment,
 * then spawns. line() is the only reader: it keeps raw reads in buf_, so waitFor() and
 * waitForLineWith() consume lines through it and every line consumed lands in seen. wait() polls
 * for the child to exit by itself, while stop() signals it, reaps it and closes the pipes; the
 * destructor calls stop(). Two free helpers start the local backend on a free port and take its
 * listening URL from its first line.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace kivaro::test {

using SteadyClock = std::chrono::steady_clock;

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& setEnv,
                           const std::vector<std::string>& unsetEnv, bool readStdout,
                           bool bothStreams) {
  // The strings of the by-value argv back these pointers, so argv must stay unchanged until the
  // spawn below.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  gchar** env = g_get_environ();
  // Unsetting runs before setting, so a name given in both lists ends up set; TRUE in
  // g_environ_setenv overwrites an inherited value.
  for (auto& name : unsetEnv) env = g_environ_unsetenv(env, name.c_str());
  for (auto& kv : setEnv) {
    auto eq = kv.find('=');
    env = g_environ_setenv(env, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), TRUE);
  }
  int out = -1, err = -1;
  GError* error = nullptr;
  if (bothStreams) {
    int pipeEnds[2];
    // One pipe takes both the child's stdout and stderr, so the parent sees writes from both in
    // the order they were made.
    ok_ = g_unix_open_pipe(pipeEnds, FD_CLOEXEC, &error);
    if (ok_) {
      ok_ = g_spawn_async_with_pipes_and_fds(
          nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1, pipeEnds[1],
          pipeEnds[1], nullptr, nullptr, 0, &pid_, nullptr, nullptr, nullptr, &error);
      // The parent's copy of the write end must go, or read() would never see end of stream after
      // the child exits.
      close(pipeEnds[1]);
      out = pipeEnds[0];
      if (!ok_) close(out), out = -1;
    }
  } else {
    // G_SPAWN_DO_NOT_REAP_CHILD, here as above, leaves the child for the waitpid calls in wait()
    // and stop().
    ok_ = g_spawn_async_with_pipes(nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                   nullptr, &pid_, nullptr, &out, &err, &error);
  }
  g_strfreev(env);
  if (!ok_) {
    error_ = error ? error->message : "spawn failed";
    if (error) g_error_free(error);
    return;
  }
  // The pipe not read goes to other_ and is closed only by stop(); in the shared-pipe case err was
  // never set, so other_ is -1.
  fd_ = readStdout || bothStreams ? out : err;
  other_ = readStdout || bothStreams ? err : out;
}

ChildProcess::~ChildProcess() {
  stop();
}

std::optional<std::string> ChildProcess::line(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // Text after the last newline stays in buf_ across calls: buf_ "abc\nde" yields "abc" and
    // keeps "de" until more arrives.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      seen.push_back(l);
      return l;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // After end of stream fd_ is -1, so a trailing fragment without a newline is never returned.
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A poll that times out or is interrupted loops back, and the deadline check above then ends
    // the call.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    // Zero means the child closed its end; an error is handled the same way, and later calls
    // return only what is already buffered.
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      continue;
    }
    buf_.append(chunk, size_t(n));
  }
}

std::optional<std::string> ChildProcess::waitFor(const std::string& prefix,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto l = line(left);
    if (!l) return std::nullopt;
    if (l->rfind(prefix, 0) == 0) return l->substr(prefix.size());
  }
  return std::nullopt;
}

bool ChildProcess::waitForLineWith(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    auto l = line(left);
    if (!l) return false;
    if (l->find(needle) != std::string::npos) return true;
  }
  return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      g_spawn_close_pid(pid_);
      pid_ = -1;
      // A child killed by a signal reports 128 plus the signal number, as shells do, so SIGTERM
      // gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    usleep(20000);
  }
  return std::nullopt;
}

void ChildProcess::stop() {
  // Nothing to do when spawning failed or wait() already reaped the child.
  if (!ok_ || pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  g_spawn_close_pid(pid_);
  pid_ = -1;
  for (int* fd : {&fd_, &other_})
    if (*fd >= 0) close(*fd), *fd = -1;
}

std::string runCommand(const std::string& command) {
  std::string out;
  // A failed popen gives an empty string, the same as a command that printed nothing.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::unique_ptr<ChildProcess> startOriginBackend(const std::filesystem::path& bin) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{(bin / "tools/devbackend/devbackend").string(), "--port", "0"},
      std::vector<std::string>{}, std::vector<std::string>{}, true);
}

std::string originOf(ChildProcess& backend, std::chrono::milliseconds timeout) {
  if (!backend.ok()) return "";
  // Its first line is where it listens.
  auto url = backend.line(timeout);
  // Any other first line, or no line within the timeout, yields "".
  return url && url->starts_with("http://127.0.0.1:") ? *url : "";
}

}  // namespace kivaro::test
