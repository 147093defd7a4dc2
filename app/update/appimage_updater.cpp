#include "update/appimage_updater.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "core/files.h"
#include "core/log.h"
#include "update/update_error.h"

namespace kivaro {

namespace {

std::string ownExecutableDir() {
  gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return ".";
  gchar* dir = g_path_get_dirname(exe);
  std::string out = dir;
  g_free(dir);
  g_free(exe);
  return out;
}

bool exists(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

// Stops a child still running when its waiter goes (the app quits, the update is dropped).
struct StopWhenAbandoned {
  std::shared_ptr<Process> process;
  ~StopWhenAbandoned() { process->sendSignal(SIGTERM); }
};

Clock& realTime() {
  static SystemClock clock;
  return clock;
}

}  // namespace

AppImageUpdater::AppImageUpdater() : AppImageUpdater(Options{}) {}

AppImageUpdater::AppImageUpdater(Options options) : options_(std::move(options)) {
  if (!options_.runner) options_.runner = std::make_shared<ProcessRunner>();
  if (!options_.environment) options_.environment = processEnvironment();
  if (!options_.exitProcess) {
    options_.exitProcess = [] {
      std::fflush(nullptr);
      _exit(0);
    };
  }
  binDir_ = options_.binDir ? *options_.binDir : ownExecutableDir();
}

std::optional<std::string> AppImageUpdater::appImagePath() const {
  auto path = options_.environment("APPIMAGE");
  if (!path || path->empty() || !g_file_test(path->c_str(), G_FILE_TEST_IS_REGULAR))
    return std::nullopt;
  return path;
}

Task<bool> AppImageUpdater::deltaDownload(std::string url, std::string outputPath,
                                          int64_t maxBytes) {
  auto seed = appImagePath();
  if (!seed) co_return false;
  const std::string zsync2 = _zsync2();
  if (!exists(zsync2)) co_return false;
  if (exists(outputPath)) co_await deleteFile(outputPath);
  ProcessOptions run;
  // zsync2 ends itself at the deadline and removes what it wrote; the wait below on the same
  // deadline covers one that does not.
  const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(release::kDeltaDeadline);
  run.argv = {zsync2,         "-i",
              *seed,          "-o",
              outputPath,     url,
              "--max-length", std::to_string(std::max<int64_t>(maxBytes, 0)),
              "--deadline",   std::to_string(deadline.count())};
  // zsync2 brings its own libraries; whatever the client was started with is not for it.
  run.environment = {{"LD_LIBRARY_PATH", binDir_ + "/zsync2.libs"}};
  run.endsWithParent = true;
  Clock& clock = options_.clock ? *options_.clock : realTime();
  TimerHandle working = clock.hold();
  StopWhenAbandoned child{options_.runner->start(run)};
  if (!co_await child.process->waitFor(clock, release::kDeltaDeadline)) {
    // A trickling server or a control file built to keep it busy: the full download follows.
    logInfo("zsync2 stopped at its deadline");
    co_await child.process->terminate(clock, kStopGrace);
    co_return false;
  }
  co_return child.process->exitCode() == 0 && exists(outputPath);
}

Task<void> AppImageUpdater::installAndRestart(std::string newPath) {
  auto appImage = appImagePath();
  if (!appImage) throw UpdateRefused(UpdateError::of(UpdateError::Kind::notAnAppImage));
  // Executable wherever it is readable, as "chmod +x" would make it; set here rather than by a
  // chmod found on the search path.
  struct stat st {};
  if (::stat(newPath.c_str(), &st) != 0 ||
      ::chmod(newPath.c_str(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0) {
    const int err = errno;
    throw std::runtime_error("chmod failed: " + newPath + ": " + std::strerror(err));
  }
  // One step: the running AppImage is either the old file or the new one, never a part.
  if (g_rename(newPath.c_str(), appImage->c_str()) != 0) {
    int err = errno;
    throw std::runtime_error("cannot replace " + *appImage + ": " + std::strerror(err));
  }
  ProcessOptions restart;
  restart.argv = {*appImage};
  options_.runner->startDetached(restart);
  options_.exitProcess();
  co_return;
}

}  // namespace kivaro
