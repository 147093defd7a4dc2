#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/async/latch.h"
#include "core/async/task.h"
#include "core/observable/signal.h"

namespace kivaro {

// The operating system could not start the program at all (not found, not executable), as
// opposed to a program that ran and failed.
class LaunchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class OutputStream { out, err };

struct ProcessOptions {
  std::vector<std::string> argv;
  std::string workingDirectory;  // empty: inherit
  // Changes to the inherited environment; a value of none removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The child gets SIGTERM when this process ends, however it ends.
  bool endsWithParent = false;
};

// A line longer than this is cut there and the rest of it dropped: a program that never ends
// its line must not fill memory.
inline constexpr size_t kMaxLineBytes = 16 * 1024;
// What run() keeps of each stream at most: its last whole lines within this many bytes.
inline constexpr size_t kMaxRunOutputBytes = 256 * 1024;

// A running child. Its output is read for its whole life and handed over line by line (split
// at LF, CR or CRLF, invalid UTF-8 replaced, at most kMaxLineBytes each), in arrival order
// across both streams.
class Process : public std::enable_shared_from_this<Process> {
 public:
  ~Process();

  int pid() const { return pid_; }
  bool hasExited() const { return exited_.isSet(); }
  // Exit status, or -N when the process was killed by signal N. Valid once exited.
  int exitCode() const { return exitCode_; }
  // Sends a signal unless the process has already been reaped.
  void sendSignal(int signal);

  // Completes once the process has exited and both streams are drained.
  Task<int> wait();
  // True when it exited within `limit`.
  Task<bool> waitFor(Clock& clock, Millis limit);
  // Asks it to end (SIGTERM); one still running after `grace` is killed (SIGKILL). Completes
  // once it has exited.
  Task<void> terminate(Clock& clock, Millis grace);

  [[nodiscard]] Subscription onLine(std::function<void(OutputStream, const std::string&)> fn) {
    return lines_.connect(std::move(fn));
  }

 private:
  friend class ProcessRunner;
  Process() = default;
  void begin(GSubprocess* sp);
  static Task<void> pump(std::shared_ptr<Process> self, GInputStream* stream, OutputStream which);
  static Task<void> reap(std::shared_ptr<Process> self);
  void emitLine(OutputStream which, std::string line);
  void finishPart();

  GSubprocess* sp_ = nullptr;
  int pid_ = 0;
  int exitCode_ = 0;
  int openParts_ = 3;  // two streams and the exit itself
  Latch exited_;
  Signal<OutputStream, const std::string&> lines_;
};

struct RunResult {
  int exitCode = 0;
  std::string out;  // the last lines, joined with "\n" (see kMaxRunOutputBytes)
  std::string err;
};

// Every outside program goes through here: separate arguments, never a shell.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Throws LaunchError when the program cannot be started.
  virtual std::shared_ptr<Process> start(const ProcessOptions& options);
  // Starts and waits; collects both streams.
  Task<RunResult> run(ProcessOptions options);
  // Starts a program that outlives this process: its own session, no shared standard streams,
  // never waited for. Returns once it has been started; throws LaunchError when it cannot be.
  virtual void startDetached(const ProcessOptions& options);
};

// Splits a byte stream into lines at LF, CR or CRLF; the same CRLF may straddle two chunks.
// A line is cut at `maxLine` bytes and the rest of it skipped up to its end.
class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine = kMaxLineBytes) : maxLine_(maxLine) {}

  template <typename Emit>
  void feed(const char* data, size_t n, Emit&& emit) {
    for (size_t i = 0; i < n; ++i) {
      char c = data[i];
      if (c == '\n' && lastWasCr_) {
        lastWasCr_ = false;
        continue;
      }
      lastWasCr_ = c == '\r';
      if (c == '\n' || c == '\r') {
        emit(std::exchange(partial_, {}));
      } else if (partial_.size() < maxLine_) {
        partial_.push_back(c);
      }
    }
  }
  template <typename Emit>
  void finish(Emit&& emit) {
    if (!partial_.empty()) emit(std::exchange(partial_, {}));
  }

 private:
  size_t maxLine_;
  std::string partial_;
  bool lastWasCr_ = false;
};

}  // namespace kivaro
