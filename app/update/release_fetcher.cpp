#include "update/release_fetcher.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string_view>

#include "core/file_digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/random.h"
#include "core/text.h"
#include "update/release_check.h"

namespace kivaro {

namespace {

constexpr std::string_view kUpdatePrefix = ".kivaro-update-";

std::string releaseName(const std::string& dir, int64_t buildNumber) {
  return dir + "/" + std::string(kUpdatePrefix) + std::to_string(buildNumber) + ".AppImage";
}

// A name beside the AppImage nobody can guess ahead: a download is written under it,
// exclusively, and only a verified file takes the release's own name.
std::string unfinishedName(const std::string& dir, int64_t buildNumber) {
  return dir + "/" + std::string(kUpdatePrefix) + std::to_string(buildNumber) + "-" + randomHex(8) +
         ".part";
}

std::string directoryOf(const std::string& path) {
  gchar* dir = g_path_get_dirname(path.c_str());
  std::string out = dir;
  g_free(dir);
  return out;
}

}  // namespace

ReleaseFetcher::ReleaseFetcher(Options options) : options_(std::move(options)) {}

Task<std::string> ReleaseFetcher::fetch(AppUpdateInfo info, Progress progress) {
  const auto appImage = options_.appImage->appImagePath();
  if (!appImage) throw UpdateRefused(UpdateError::of(UpdateError::Kind::notAnAppImage));
  const std::string dir = directoryOf(*appImage);
  const std::string target = releaseName(dir, info.buildNumber);
  // The running file is replaced by the installation's rename and by nothing before it.
  if (target == *appImage)
    throw UpdateRefused(UpdateError::failure("the download would overwrite the AppImage"));

  std::string file;
  std::exception_ptr failure;
  try {
    file = co_await transfer(info, dir, progress);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw UpdateRefused(UpdateError::transfer(describeFailure(failure)));

  std::optional<UpdateError> refused;
  try {
    refused = co_await verify(file, info);
  } catch (...) {
    refused = UpdateError::transfer(describeFailure(std::current_exception()));
  }
  if (refused) {
    scope_.spawn(deleteFile(file), "deleting the refused download");
    throw UpdateRefused(std::move(*refused));
  }
  // Should that name be taken by a file that is not ours (someone else's in a shared folder),
  // the verified one stays where it is.
  if (g_rename(file.c_str(), target.c_str()) == 0)
    file = target;
  else
    logInfo("the downloaded release keeps its temporary name: " + target + " is taken");
  co_return file;
}

Task<std::string> ReleaseFetcher::transfer(const AppUpdateInfo& info, const std::string& dir,
                                           const Progress& progress) {
  clearLeftovers(dir);
  // Both addresses come from the backend's record; they are fetched from the service itself or
  // not at all.
  std::optional<std::string> controlUrl;
  if (info.zsyncPath) controlUrl = options_.client->serviceUrl(*info.zsyncPath);
  const std::string releaseUrl = options_.client->serviceUrl(info.apkPath);
  std::string file = unfinishedName(dir, info.buildNumber);
  bool delivered = false;
  if (controlUrl)
    delivered = co_await options_.appImage->deltaDownload(*controlUrl, file, options_.maxBytes);
  if (delivered) co_return file;
  g_unlink(file.c_str());
  file = unfinishedName(dir, info.buildNumber);
  if (progress.fullDownloadStarts) progress.fullDownloadStarts();
  DownloadLimits limits;
  limits.total = release::kFullDownloadDeadline;
  limits.maxBytes = options_.maxBytes;
  co_await options_.client->downloadAppUpdate(releaseUrl, file, progress.received, limits);
  co_return file;
}

Task<std::optional<UpdateError>> ReleaseFetcher::verify(std::string file,
                                                        const AppUpdateInfo& info) {
  const std::string digest = co_await sha256OfFile(file);
  if (digest != info.sha256) co_return UpdateError::of(UpdateError::Kind::checksumMismatch);
  // The digest comes from the same backend as the file; only the signature shows that the
  // release is ours, and which release it is: the record's build number alone would let that
  // backend offer an older signed file as the newer build.
  ReleaseExpectation expected = expectationOfThisBuild(info.buildNumber, options_.runningBuild);
  if (options_.unsignedAllowed) expected.unsignedAllowed = *options_.unsignedAllowed;
  co_return co_await refuseUnsignedRelease(file, options_.keys, expected);
}

void ReleaseFetcher::clearLeftovers(const std::string& dir) const {
  const auto appImage = options_.appImage->appImagePath();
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

}  // namespace kivaro
