#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/bff_client.h"
#include "api/models.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "core/observable/state_holder.h"
#include "core/process/process_runner.h"
#include "update/appimage_updater.h"
#include "update/release_fetcher.h"
#include "update/release_limits.h"
#include "update/release_signature.h"
#include "update/update_error.h"

namespace kivaro {

enum class UpdatePhase { none, available, downloading, readyToInstall, installing, failed };

// "UpdatePhase.none", "UpdatePhase.available", ...
std::string toString(UpdatePhase phase);

// The self-update as the update card shows it.
struct UpdateUiState {
  UpdatePhase phase = UpdatePhase::none;
  std::optional<AppUpdateInfo> info;  // the release on offer
  double progress = 0.0;              // of the full download, 0..1
  int64_t receivedBytes = 0;
  int64_t totalBytes = 0;  // 0 until a length is announced
  double bytesPerSecond = 0.0;
  bool unsupportedBuild = false;     // the running build is below the release's minimum
  std::optional<UpdateError> error;  // why the last attempt failed

  struct Changes {
    std::optional<UpdatePhase> phase{};
    std::optional<double> progress{};
    std::optional<int64_t> receivedBytes{};
    std::optional<int64_t> totalBytes{};
    std::optional<double> bytesPerSecond{};
    std::optional<UpdateError> error{};
    bool clearError = false;
  };
  // `info` and `unsupportedBuild` always carry over; clearError wins over a given error.
  UpdateUiState copyWith(Changes c) const;

  static const UpdateUiState& initial();
};

// The running build number as the build recorded it; text that is not a decimal integer is 0.
int64_t parseBuildNumber(std::string_view text);

// Finds a newer release, downloads and verifies it, and hands it to the AppImage installer.
// One per run; the card and the main shell drive it.
class UpdateNotifier : public StateHolder<UpdateUiState> {
 public:
  struct Services {
    std::shared_ptr<BffClient> client;
    std::shared_ptr<AppImageUpdater> appImage;
    std::shared_ptr<ProcessRunner> runner;  // for `uname`
    Clock& clock;
    std::string runningBuildNumber;
    // Brings the tunnel down and waits for it (VpnNotifier::disconnect).
    std::function<Task<void>()> disconnectTunnel;
    // A longer release is refused, by delta or in full.
    int64_t maxReleaseBytes = release::kMaxReleaseBytes;
    // The keys a release must be signed with; default: the ones this build pins.
    std::optional<std::vector<release::PublicKey>> releaseKeys{};
    // Whether an unsigned release is installed when no key is given; default: only in a lab
    // build (no key pinned, loopback service origin).
    std::optional<bool> unsignedAllowed{};
  };

  explicit UpdateNotifier(Services services);

  // Looks for a newer release once; never fails, and only acts while the phase is `none`.
  Task<void> check();
  // Downloads (delta first, else in full), verifies and installs; never fails. Ignored without
  // a release on offer or while a download or installation runs.
  Task<void> downloadAndInstall();
  // Back to the initial state, unless the running build is no longer supported.
  void dismiss();

  // Start the operations above in the controller's own scope, so they go on whatever the
  // screen that asked for them does meanwhile.
  void startCheck();
  void startDownloadAndInstall();

  // Internal steps, public for tests.
  bool _supported() const { return _appImage->supported(); }
  Task<std::string> _linuxArch();
  void _onDownloadProgress(int64_t received, int64_t total);
  Task<void> _install();
  const std::optional<std::string>& downloadedPath() const { return _downloadedPath; }

 private:
  Task<void> _installLinux();

  std::shared_ptr<BffClient> _client;
  std::shared_ptr<AppImageUpdater> _appImage;
  std::shared_ptr<ProcessRunner> runner_;
  Clock& clock_;
  std::string runningBuild_;
  std::function<Task<void>()> disconnectTunnel_;
  ReleaseFetcher fetcher_;
  std::optional<std::string> _downloadedPath;  // verified; kept for the run
  WallTime _downloadStartedAt;
  WallTime _lastProgressAt{};  // the epoch: the first report always passes
  bool checking_ = false;
  TaskScope scope_;
};

}  // namespace kivaro
