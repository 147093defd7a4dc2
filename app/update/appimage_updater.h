#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/environment.h"
#include "core/process/process_runner.h"
#include "update/release_limits.h"

namespace kivaro {

// Self-update of a client that runs as an AppImage: where the running file is, a zsync2 delta
// download against it, and replacing it with a verified release followed by a restart.
class AppImageUpdater {
 public:
  struct Options {
    std::shared_ptr<ProcessRunner> runner;  // default: a plain ProcessRunner
    Environment environment;                // default: the process environment
    // The directory of the running executable, where zsync2 and "zsync2.libs" travel; default:
    // that of /proc/self/exe.
    std::optional<std::string> binDir;
    // Ends the process after the restart; default: exit status 0 at once.
    std::function<void()> exitProcess;
    Clock* clock = nullptr;  // bounds the delta download; default: real time
  };

  // How long zsync2 gets to tidy up when stopped.
  static constexpr Millis kStopGrace{5000};

  AppImageUpdater();
  explicit AppImageUpdater(Options options);

  // APPIMAGE when it is set, not empty and names an existing file.
  std::optional<std::string> appImagePath() const;
  bool supported() const { return appImagePath().has_value(); }

  // Builds the release described by the zsync control file at `url` into `outputPath`, reusing
  // the running file's blocks; zsync2 refuses a control file describing more than `maxBytes`.
  // False when the delta route is unavailable or did not deliver, also when zsync2 passed
  // release::kDeltaDeadline; throws only when zsync2 cannot be started. zsync2 is stopped when
  // the wait is abandoned and when this process ends.
  Task<bool> deltaDownload(std::string url, std::string outputPath,
                           int64_t maxBytes = release::kMaxReleaseBytes);

  // Makes `newPath` executable, renames it over the running AppImage, starts it detached and
  // ends this process. Returns only by throwing (UpdateRefused with notAnAppImage when the
  // client no longer runs as one).
  Task<void> installAndRestart(std::string newPath);

  const std::string& _binDir() const { return binDir_; }
  std::string _zsync2() const { return binDir_ + "/zsync2"; }

 private:
  Options options_;
  std::string binDir_;
};

}  // namespace kivaro
