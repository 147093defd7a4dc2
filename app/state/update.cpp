#include "state/update.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::string_view kUpdatePrefix = ".kivaro-update-";

// A name beside the AppImage nobody can guess ahead: a download is written under it, exclusively,
// and only a verified file takes the release's own name.
std::string unfinishedName(const std::string& dir, int64_t buildNumber) {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
    throw std::runtime_error("no random numbers for a file name");
  std::string name = dir + "/" + std::string(kUpdatePrefix) + std::to_string(buildNumber) + "-";
  static const char digits[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  return name + ".part";
}

std::string directoryOf(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = dir;
  g_free(dir);
  return out;
}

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
      clock_(services.clock),
      runningBuild_(std::move(services.runningBuildNumber)),
      disconnectTunnel_(std::move(services.disconnectTunnel)),
      maxReleaseBytes_(services.maxReleaseBytes),
      releaseKeys_(services.releaseKeys ? std::move(*services.releaseKeys) : pinnedReleaseKeys()),
      unsignedAllowed_(services.unsignedAllowed),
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
  std::string target = directoryOf(*appImage) + "/" + std::string(kUpdatePrefix) +
                       std::to_string(info.buildNumber) + ".AppImage";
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
      const std::string dir = directoryOf(target);
      _clearLeftovers(dir);
      // Both addresses come from the backend's record; they are fetched from the service
      // itself or not at all.
      std::optional<std::string> controlUrl;
      if (info.zsyncPath) controlUrl = _client->serviceUrl(*info.zsyncPath);
      const std::string releaseUrl = _client->serviceUrl(info.apkPath);
      std::string file = unfinishedName(dir, info.buildNumber);
      bool delivered = false;
      if (controlUrl)
        delivered = co_await _appImage->deltaDownload(*controlUrl, file, maxReleaseBytes_);
      if (!delivered) {
        g_unlink(file.c_str());
        file = unfinishedName(dir, info.buildNumber);
        _downloadStartedAt = clock_.now();
        co_await _client->downloadAppUpdate(
            releaseUrl, file,
            [this](int64_t received, int64_t total) { _onDownloadProgress(received, total); },
            {.total = kFullDownloadDeadline, .maxBytes = maxReleaseBytes_});
      }
      std::string digest = co_await sha256OfFile(file);
      if (digest != info.sha256) {
        scope_.spawn(deleteFile(file), "deleting the rejected download");
        set(state().copyWith({.phase = UpdatePhase::failed, .error = "checksum_mismatch"}));
        co_return;
      }
      // The digest comes from the same backend as the file; only the signature shows that the
      // release is ours, and which release it is: the record's build number alone would let
      // that backend offer an older signed file as the newer build.
      ReleaseExpectation expected =
          expectationOfThisBuild(info.buildNumber, parseBuildNumber(runningBuild_));
      if (unsignedAllowed_) expected.unsignedAllowed = *unsignedAllowed_;
      if (auto refused = co_await refuseUnsignedRelease(file, releaseKeys_, expected)) {
        scope_.spawn(deleteFile(file), "deleting the refused download");
        set(state().copyWith({.phase = UpdatePhase::failed, .error = *refused}));
        co_return;
      }
      // Only a verified file takes the release's name. Should that name be taken by a file that
      // is not ours (someone else's in a shared folder), the verified one stays where it is.
      if (g_rename(file.c_str(), target.c_str()) == 0) {
        file = target;
      } else {
        logInfo("the downloaded release keeps its temporary name: " + target + " is taken");
      }
      _downloadedPath = file;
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

void UpdateNotifier::_clearLeftovers(const std::string& dir) const {
  const auto appImage = _appImage->appImagePath();
  GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (!listing) return;
  while (const char* name = g_dir_read_name(listing)) {
    std::string_view n = name;
    // zsync2 writes beside its output under the output's name with a dot in front.
    if (n.starts_with('.') && n.substr(1).starts_with(kUpdatePrefix)) n.remove_prefix(1);
    if (!n.starts_with(kUpdatePrefix)) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (appImage && path == *appImage) continue;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (g_unlink(path.c_str()) == 0) logDebug("removed a leftover update file");
  }
  g_dir_close(listing);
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
