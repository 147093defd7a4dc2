/*
 * Starts child programs through GSubprocess and follows them on the GLib loop. start builds a
 * launcher from ProcessOptions and hands the child to Process::begin, which spawns two pump tasks
 * feeding LineSplitters and one reap task. Each of the three calls finishPart, and the exited_
 * latch opens only after the last one, so waiters see the exit code and every line. run gathers
 * lines into a bounded RunResult; startDetached uses g_spawn_async in a new session instead.
 */
#include "core/process/process_runner.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/async/spawn.h"

namespace kivaro {

namespace {
// Bad sequences are replaced with U+FFFD by g_utf8_make_valid.
std::string validUtf8(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
void endWithParent(gpointer parent) {
  // The kernel sends SIGTERM to this child when its parent dies.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have ended before the line above took effect.
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) raise(SIGTERM);
}
}  // namespace

Process::~Process() {
  // The Process owns the reference returned by the launcher.
  if (sp_) g_object_unref(sp_);
}

void Process::sendSignal(int signal) {
  // hasExited turns true only after reaping and draining both streams, so a signal sent between
  // those points still reaches g_subprocess_send_signal.
  if (sp_ && !hasExited()) g_subprocess_send_signal(sp_, signal);
}

Task<int> Process::wait() {
  // Keeps the Process alive for this coroutine even if the caller drops its pointer while waiting.
  auto keep = shared_from_this();
  co_await exited_.wait();
  co_return exitCode_;
}

Task<bool> Process::waitFor(Clock& clock, Millis limit) {
  auto keep = shared_from_this();
  co_return co_await exited_.waitFor(clock, limit);
}

Task<void> Process::terminate(Clock& clock, Millis grace) {
  auto keep = shared_from_this();
  sendSignal(SIGTERM);
  // (awaited into a variable: GCC 12 emits a trap for co_await inside an if condition here)
  const bool exited = co_await exited_.waitFor(clock, grace);
  // If it has not exited within the grace period, it gets SIGKILL and is then awaited with no
  // limit.
  if (exited) co_return;
  sendSignal(SIGKILL);
  co_await exited_.wait();
}

void Process::begin(GSubprocess* sp) {
  sp_ = sp;
  const char* id = g_subprocess_get_identifier(sp);
  // The identifier is the pid as decimal text; when there is none, pid_ stays 0.
  pid_ = id ? std::atoi(id) : 0;
  // Each task holds its own shared pointer, so the Process lives until all three have ended, even
  // with no outside owner.
  auto self = shared_from_this();
  spawn(pump(self, g_subprocess_get_stdout_pipe(sp), OutputStream::out),
        "reading a child's output");
  spawn(pump(self, g_subprocess_get_stderr_pipe(sp), OutputStream::err),
        "reading a child's error output");
  spawn(reap(self), "waiting for a child to exit");
}

void Process::emitLine(OutputStream which, std::string line) {
  lines_.emit(which, validUtf8(line));
}

void Process::finishPart() {
  // openParts_ starts at 3, so the latch opens only once both pumps and the reap have finished.
  if (--openParts_ == 0) exited_.set();
}

Task<void> Process::pump(std::shared_ptr<Process> self, GInputStream* stream, OutputStream which) {
  LineSplitter splitter;
  auto emit = [&](std::string line) { self->emitLine(which, std::move(line)); };
  while (stream) {
    auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      g_input_stream_read_bytes_async(stream, 8192, G_PRIORITY_DEFAULT, c, cb, d);
    });
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(stream, res, &error);
    // A read error ends the loop like end of stream, and the unfinished line is still handed out.
    if (error) {
      g_error_free(error);
      break;
    }
    gsize n = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    // A read of zero bytes marks end of stream.
    if (n == 0) {
      g_bytes_unref(bytes);
      break;
    }
    splitter.feed(data, n, emit);
    g_bytes_unref(bytes);
  }
  splitter.finish(emit);
  self->finishPart();
}

Task<void> Process::reap(std::shared_ptr<Process> self) {
  GSubprocess* sp = self->sp_;
  auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_subprocess_wait_async(sp, c, cb, d);
  });
  GError* error = nullptr;
  // A wait error is dropped; the status is read below either way.
  g_subprocess_wait_finish(sp, res, &error);
  if (error) g_error_free(error);
  if (g_subprocess_get_if_signaled(sp)) {
    // A child killed by signal N gets -N, e.g. SIGKILL (9) gives -9.
    self->exitCode_ = -g_subprocess_get_term_sig(sp);
  } else if (g_subprocess_get_if_exited(sp)) {
    self->exitCode_ = g_subprocess_get_exit_status(sp);
  } else {
    self->exitCode_ = -1;
  }
  self->finishPart();
}

std::shared_ptr<Process> ProcessRunner::start(const ProcessOptions& options) {
  if (options.argv.empty()) throw LaunchError("no program given");
  unsigned flags = G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE;
  // A PATH given for the child also decides where the program itself is looked up.
  for (const auto& entry : options.environment)
    if (entry.first == "PATH") flags |= G_SUBPROCESS_FLAGS_SEARCH_PATH_FROM_ENVP;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags));
  if (!options.workingDirectory.empty())
    g_subprocess_launcher_set_cwd(launcher, options.workingDirectory.c_str());
  // The parent's pid goes to the child setup so the child can compare it with getppid.
  if (options.endsWithParent)
    g_subprocess_launcher_set_child_setup(launcher, endWithParent,
                                          GINT_TO_POINTER(static_cast<int>(getpid())), nullptr);
  for (const auto& [name, value] : options.environment) {
    if (value)
      g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, name.c_str());
  }
  std::vector<const gchar*> argv;
  for (const auto& a : options.argv) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* sp = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  // The launcher is released whether or not the spawn succeeded.
  g_object_unref(launcher);
  if (!sp) {
    std::string message = error ? error->message : "cannot launch " + options.argv[0];
    if (error) g_error_free(error);
    throw LaunchError(message);
  }
  // The constructor is private, so make_shared cannot reach it.
  auto process = std::shared_ptr<Process>(new Process());
  // begin uses shared_from_this, so it can only run after a shared_ptr owns the Process.
  process->begin(sp);
  return process;
}

namespace {
// Drops whole lines from the front until at most `limit` bytes are left.
void keepTail(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  // The search starts one byte before the last `limit` bytes. With "abc\ndefg\nhij" and a limit of
  // 5, it starts at 6, finds '\n' at 8 and leaves "hij". With no newline found, everything is
  // erased.
  size_t from = text.find('\n', text.size() - limit - 1);
  text.erase(0, from == std::string::npos ? text.size() : from + 1);
}
}  // namespace

Task<RunResult> ProcessRunner::run(ProcessOptions options) {
  auto process = start(options);
  RunResult result;
  // The callback writes into result by reference; sub lives in the frame until co_return, so no
  // line arrives after the result is returned.
  auto sub = process->onLine([&](OutputStream which, const std::string& line) {
    std::string& target = which == OutputStream::out ? result.out : result.err;
    // Lines are joined with "\n" and no newline trails.
    if (!target.empty()) target += '\n';
    target += line;
    // Trimmed in batches, so a flood of short lines costs a copy of the kept part now and then.
    if (target.size() > 2 * kMaxRunOutputBytes) keepTail(target, kMaxRunOutputBytes);
  });
  // wait resumes only after both streams are drained, so every line has already arrived.
  result.exitCode = co_await process->wait();
  keepTail(result.out, kMaxRunOutputBytes);
  keepTail(result.err, kMaxRunOutputBytes);
  co_return result;
}

void ProcessRunner::startDetached(const ProcessOptions& options) {
  if (options.argv.empty()) throw LaunchError("no program given");
  // A copy of this process's environment takes the requested changes and is freed after the spawn.
  gchar** envp = g_get_environ();
  for (const auto& [name, value] : options.environment) {
    envp = value ? g_environ_setenv(envp, name.c_str(), value->c_str(), TRUE)
                 : g_environ_unsetenv(envp, name.c_str());
  }
  std::vector<gchar*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  // Without DO_NOT_REAP_CHILD GLib forks twice, so the program is nobody's child here; stdin is
  // /dev/null unless inherited, and every descriptor above 2 is closed.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                        G_SPAWN_STDERR_TO_DEV_NULL);
  GError* error = nullptr;
  gboolean started = g_spawn_async(
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str(), argv.data(),
      envp, flags, [](gpointer) { setsid(); }, nullptr, nullptr, &error);
  g_strfreev(envp);
  if (!started) {
    std::string message = error ? error->message : "cannot launch " + options.argv[0];
    if (error) g_error_free(error);
    throw LaunchError(message);
  }
}

}  // namespace kivaro
