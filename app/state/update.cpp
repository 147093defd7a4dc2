/*
 * Drives the self-update through its phases. check() asks the backend for the newest release for
 * this machine's architecture and offers it when its build number is above the running one.
 * downloadAndInstall() fetches and verifies the release through the fetcher, reporting throttled
 * progress. It then runs the tunnel disconnect and hands the file to the AppImage updater. Fetch
 * and install failures are caught and shown as the failed phase with an UpdateError. startCheck
 * and startDownloadAndInstall spawn these tasks in the notifier's scope. The verified path is kept
 * for the run, so a retry after a failed install skips the download.
 */
#include "state/update.h"

#include <glib.h>

#include <charconv>
#include <exception>
#include <stdexcept>

#include "core/log.h"
#include "core/text.h"
#include "update/release_check.h"

namespace kivaro {

namespace {
// Progress reaches the state at most once every 250 ms, except the final report, where received
// equals total.
constexpr Millis kProgressInterval{250};
// The speed reads 0 until more than 500 ms have passed since the transfer start.
constexpr int64_t kSpeedAfterMs = 500;

// The failure as the state holds it: a refusal the updater tells apart, or any other with its
// description.
UpdateError updateErrorOf(std::exception_ptr failure) {
  // Rethrowing is how an exception_ptr's type is inspected. An UpdateRefused keeps its own error;
  // anything else becomes a generic failure carrying its description.
  try {
    std::rethrow_exception(failure);
  } catch (const UpdateRefused& refused) {
    return refused.error();
  } catch (...) {
    return UpdateError::failure(describeFailure(failure));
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
  // Reached only with a value outside the enumerators, for example one cast from an integer.
  return "UpdatePhase.none";
}

UpdateUiState UpdateUiState::copyWith(Changes c) const {
  UpdateUiState next = *this;
  if (c.phase) next.phase = *c.phase;
  if (c.progress) next.progress = *c.progress;
  if (c.receivedBytes) next.receivedBytes = *c.receivedBytes;
  if (c.totalBytes) next.totalBytes = *c.totalBytes;
  if (c.bytesPerSecond) next.bytesPerSecond = *c.bytesPerSecond;
  // clearError is checked first, so passing both flags leaves the error empty.
  if (c.clearError)
    next.error.reset();
  else if (c.error)
    next.error = std::move(c.error);
  return next;
}

const UpdateUiState& UpdateUiState::initial() {
  // A function-local static, built on the first call and shared by every caller, including
  // dismiss().
  static const UpdateUiState state{};
  return state;
}

// Example: " +42 " trims to "+42", loses the plus and parses as 42. Inputs such as "12a", "" or a
// value too large for int64 all give 0, because a partial parse, no digits or a range error fails
// the check.
int64_t parseBuildNumber(std::string_view typed) {
  const std::string trimmed = trim(typed);
  std::string_view text = trimmed;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// A missing client throws before construction completes; a missing updater or runner gets a
// default. The fetcher uses _client, _appImage and runningBuild_, which are declared, and so
// initialised, before it.
UpdateNotifier::UpdateNotifier(Services services)
    : StateHolder(UpdateUiState::initial()),
      _client(services.client
                  ? std::move(services.client)
                  : throw std::invalid_argument("UpdateNotifier needs the backend client")),
      _appImage(services.appImage ? std::move(services.appImage)
                                  : std::make_shared<AppImageUpdater>()),
      runner_(services.runner ? std::move(services.runner) : std::make_shared<ProcessRunner>()),
      clock_(services.clock),
      runningBuild_(std::move(services.runningBuildNumber)),
      disconnectTunnel_(std::move(services.disconnectTunnel)),
      fetcher_({_client, _appImage, parseBuildNumber(runningBuild_), services.maxReleaseBytes,
                services.releaseKeys ? std::move(*services.releaseKeys) : pinnedReleaseKeys(),
                services.unsignedAllowed}),
      _downloadStartedAt(clock_.now()) {}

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
  std::string arch = trim(result.out);
  // An empty output from uname falls back to x86_64.
  co_return arch.empty() ? std::string("x86_64") : arch;
}

Task<void> UpdateNotifier::check() {
  // checking_ stops a second check from overlapping one that is still awaiting. A check acts only
  // while nothing is offered or in progress.
  if (!_supported() || state().phase != UpdatePhase::none || checking_) co_return;
  checking_ = true;
  try {
    std::string arch = co_await _linuxArch();
    std::optional<AppUpdateInfo> release = co_await _client->latestAppUpdate("linux", arch);
    int64_t running = parseBuildNumber(runningBuild_);
    // Example: running 120 against release 125 with minimum 122 gives an offer marked
    // unsupportedBuild, which dismiss() then leaves in place.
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

Task<void> UpdateNotifier::downloadAndInstall() {
  const UpdateUiState& now = state();
  if (!now.info || now.phase == UpdatePhase::downloading || now.phase == UpdatePhase::installing)
    co_return;
  // When an earlier attempt already downloaded and verified the file, only the install step runs
  // again.
  if (!_downloadedPath) {
    // A copy: a dismiss during the transfer drops the state's record, not this one.
    const AppUpdateInfo info = *now.info;
    set(now.copyWith({.phase = UpdatePhase::downloading,
                      .progress = 0.0,
                      .receivedBytes = 0,
                      .totalBytes = 0,
                      .bytesPerSecond = 0.0,
                      .clearError = true}));
    // Reset here and again by the fetcher's first callback, so the speed leaves out time spent
    // before the transfer itself.
    _downloadStartedAt = clock_.now();
    ReleaseFetcher::Progress progress{
        [this] { _downloadStartedAt = clock_.now(); },  // the speed is measured from here
        [this](int64_t received, int64_t total) { _onDownloadProgress(received, total); }};
    std::exception_ptr failure;
    try {
      _downloadedPath = co_await fetcher_.fetch(info, std::move(progress));
    } catch (...) {
      failure = std::current_exception();
    }
    // After a failure _downloadedPath stays empty, so the next attempt downloads again.
    if (failure) {
      set(state().copyWith({.phase = UpdatePhase::failed, .error = updateErrorOf(failure)}));
      co_return;
    }
  }
  co_await _install();
}

void UpdateNotifier::_onDownloadProgress(int64_t received, int64_t total) {
  // Without an announced total no fraction can be formed, so the report is dropped.
  if (total <= 0) return;
  WallTime now = clock_.now();
  if (received < total && now - _lastProgressAt < kProgressInterval) return;
  _lastProgressAt = now;
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - _downloadStartedAt).count();
  // Example: 5,000,000 bytes received 2,000 ms after the start gives 2,500,000 bytes per second;
  // at 400 ms the speed shows 0.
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
    // The tunnel comes down before the updater restarts the app. If disconnecting throws,
    // installAndRestart is never called and the failed phase is shown.
    if (disconnectTunnel_) co_await disconnectTunnel_();
    co_await _appImage->installAndRestart(*_downloadedPath);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    set(state().copyWith({.phase = UpdatePhase::failed, .error = updateErrorOf(failure)}));
}

void UpdateNotifier::dismiss() {
  // An unsupported build keeps its offer, so the card stays.
  if (state().unsupportedBuild) return;
  set(UpdateUiState::initial());
}

}  // namespace kivaro
