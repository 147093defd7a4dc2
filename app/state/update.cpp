#include "state/update.h"

#include <glib.h>

#include <charconv>
#include <exception>
#include <stdexcept>

#include "core/file_digest.h"
#include "core/files.h"
#include "core/log.h"
#include "update/release_check.h"

namespace kivaro {

namespace {
constexpr Millis kProgressInterval{250};
constexpr int64_t kSpeedAfterMs = 500;

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}
}  // namespace

std::string toString(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::none:
      return "UpdatePhase.none";
    case UpdatePhase::available:
      return "UpdatePhase.available";
    case UpdatePhase::downloading:
      return "UpdatePhase.downloading";
    case UpdatePhase::readyToInstall:
      return "UpdatePhase.readyToInstall";
    case UpdatePhase::installing:
      return "UpdatePhase.installing";
    case UpdatePhase::failed:
      return "UpdatePhase.failed";
  }
  return "UpdatePhase.none";
}

UpdateUiState UpdateUiState::copyWith(Changes c) const {
  UpdateUiState next = *this;
  if (c.phase) next.phase = *c.phase;
  if (c.progress) next.progress = *c.progress;
  if (c.receivedBytes) next.receivedBytes = *c.receivedBytes;
  if (c.totalBytes) next.totalBytes = *c.totalBytes;
  if (c.bytesPerSecond) next.bytesPerSecond = *c.bytesPerSecond;
  if (c.clearError)
    next.error.reset();
  else if (c.error)
    next.error = std::move(c.error);
  return next;
}

const UpdateUiState& UpdateUiState::initial() {
  static const UpdateUiState state{};
  return state;
}

int64_t parseBuildNumber(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

UpdateNotifier::UpdateNotifier(Services services)
    : StateHolder(UpdateUiState::initial()),
      _client(std::move(services.client)),
      _appImage(std::move(services.appImage)),
      runner_(std::move(services.runner)),
      clock_(*services.clock),
      runningBuild_(std::move(services.runningBuildNumber)),
      disconnectTunnel_(std::move(services.disconnectTunnel)),
      releaseKeys_(services.releaseKeys ? std::move(*services.releaseKeys) : pinnedReleaseKeys()),
      _downloadStartedAt(clock_.now()) {
  if (!_client) throw std::invalid_argument("UpdateNotifier needs the backend client");
  if (!_appImage) _appImage = std::make_shared<AppImageUpdater>();
  if (!runner_) runner_ = std::make_shared<ProcessRunner>();
}

void UpdateNotifier::startCheck() {
  scope_.spawn(check(), "checking for an update");
}

void UpdateNotifier::startDownloadAndInstall() {
  scope_.spawn(downloadAndInstall(), "downloading and installing the update");
}

Task<std::string> UpdateNotifier::_linuxArch() {
  ProcessOptions uname;
  uname.argv = {"uname", "-m"};
  RunResult result = co_await runner_->run(std::move(uname));
  std::string_view arch = result.out;
  while (!arch.empty() && g_ascii_isspace(arch.front())) arch.remove_prefix(1);
  while (!arch.empty() && g_ascii_isspace(arch.back())) arch.remove_suffix(1);
  co_return arch.empty() ? std::string("x86_64") : std::string(arch);
}

Task<void> UpdateNotifier::check() {
  if (!_supported() || state().phase != UpdatePhase::none || checking_) co_return;
  checking_ = true;
  try {
    std::string arch = co_await _linuxArch();
    std::optional<AppUpdateInfo> release = co_await _client->latestAppUpdate("linux", arch);
    int64_t running = parseBuildNumber(runningBuild_);
    if (release && running < release->buildNumber) {
      UpdateUiState offer;
      offer.phase = UpdatePhase::available;
      offer.unsupportedBuild = running < release->minSupportedBuild;
      offer.info = std::move(release);
      set(std::move(offer));
    }
  } catch (...) {
    logSwallowed("checking for an update");
  }
  checking_ = false;
}

std::string UpdateNotifier::_targetPath(const AppUpdateInfo& info) const {
  auto appImage = _appImage->appImagePath();
  if (!appImage) throw std::runtime_error("not running as an AppImage");
  gchar* dir = g_path_get_dirname(appImage->c_str());
  std::string target =
      std::string(dir) + "/.kivaro-update-" + std::to_string(info.buildNumber) + ".AppImage";
  g_free(dir);
  // The running file is replaced by the rename at the very end and by nothing before it.
  if (target == *appImage) throw std::runtime_error("the download would overwrite the AppImage");
  return target;
}

Task<void> UpdateNotifier::downloadAndInstall() {
  const UpdateUiState& now = state();
  if (!now.info || now.phase == UpdatePhase::downloading || now.phase == UpdatePhase::installing)
    co_return;
  if (!_downloadedPath) {
    // A copy: a dismiss during the transfer drops the state's record, not this one.
    const AppUpdateInfo info = *now.info;
    set(now.copyWith({.phase = UpdatePhase::downloading,
                      .progress = 0.0,
                      .receivedBytes = 0,
                      .totalBytes = 0,
                      .bytesPerSecond = 0.0,
                      .clearError = true}));
    _downloadStartedAt = clock_.now();
    std::exception_ptr failure;
    try {
      const std::string target = _targetPath(info);
      bool delivered = false;
      if (info.zsyncPath)
        delivered =
            co_await _appImage->deltaDownload(_client->absoluteUrl(*info.zsyncPath), target);
      if (!delivered) {
        _downloadStartedAt = clock_.now();
        co_await _client->downloadAppUpdate(
            info.apkPath, target,
            [this](int64_t received, int64_t total) { _onDownloadProgress(received, total); });
      }
      std::string digest = co_await sha256OfFile(target);
      if (digest != info.sha256) {
        scope_.spawn(deleteFile(target), "deleting the rejected download");
        set(state().copyWith({.phase = UpdatePhase::failed, .error = "checksum_mismatch"}));
        co_return;
      }
      // The digest comes from the same backend as the file; only the signature shows that the
      // release is ours.
      if (auto refused = co_await refuseUnsignedRelease(target, releaseKeys_)) {
        scope_.spawn(deleteFile(target), "deleting the refused download");
        set(state().copyWith({.phase = UpdatePhase::failed, .error = *refused}));
        co_return;
      }
      _downloadedPath = target;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      set(state().copyWith({.phase = UpdatePhase::failed, .error = describe(failure)}));
      co_return;
    }
  }
  co_await _install();
}

void UpdateNotifier::_onDownloadProgress(int64_t received, int64_t total) {
  if (total <= 0) return;
  WallTime now = clock_.now();
  if (received < total && now - _lastProgressAt < kProgressInterval) return;
  _lastProgressAt = now;
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - _downloadStartedAt).count();
  double speed = elapsed > kSpeedAfterMs ? double(received) * 1000.0 / double(elapsed) : 0.0;
  set(state().copyWith({.progress = double(received) / double(total),
                        .receivedBytes = received,
                        .totalBytes = total,
                        .bytesPerSecond = speed}));
}

Task<void> UpdateNotifier::_install() {
  co_await _installLinux();
}

Task<void> UpdateNotifier::_installLinux() {
  set(state().copyWith({.phase = UpdatePhase::installing, .clearError = true}));
  std::exception_ptr failure;
  try {
    if (disconnectTunnel_) co_await disconnectTunnel_();
    co_await _appImage->installAndRestart(*_downloadedPath);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) set(state().copyWith({.phase = UpdatePhase::failed, .error = describe(failure)}));
}

void UpdateNotifier::dismiss() {
  if (state().unsupportedBuild) return;
  set(UpdateUiState::initial());
}

}  // namespace kivaro
