#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/bff_client.h"
#include "api/models.h"
#include "core/async/task.h"
#include "core/async/task_scope.h"
#include "update/appimage_updater.h"
#include "update/release_limits.h"
#include "update/release_signature.h"
#include "update/update_error.h"

namespace kivaro {

// Fetches an offered release beside the running AppImage, by delta when it can and in full
// otherwise, and hands back only a file that passed both the backend's digest and the release
// signature. Files are written under names nobody can take ahead; only a verified one takes the
// release's own name, so nothing half-fetched or refused ever carries it.
class ReleaseFetcher {
 public:
  struct Options {
    std::shared_ptr<BffClient> client;
    std::shared_ptr<AppImageUpdater> appImage;
    int64_t runningBuild = 0;
    // A longer release is refused.
    int64_t maxBytes = release::kMaxReleaseBytes;
    // The keys a release must be signed with.
    std::vector<release::PublicKey> keys;
    // Whether an unsigned release passes when no key is given; default: only in a lab build.
    std::optional<bool> unsignedAllowed{};
  };

  // What the caller hears of a full download (a delta reports nothing while it runs).
  struct Progress {
    std::function<void()> fullDownloadStarts;
    std::function<void(int64_t received, int64_t total)> received;
  };

  explicit ReleaseFetcher(Options options);

  // The release `info` as a verified file: its path, ".kivaro-update-{build}.AppImage" beside
  // the AppImage (or the file's unfinished name when a file not ours holds that one). Throws
  // UpdateRefused: notAnAppImage, transfer, checksumMismatch, a signature's refusal, or failure
  // when the release's name is the AppImage's own. A refused file is deleted.
  Task<std::string> fetch(AppUpdateInfo info, Progress progress);

 private:
  // Into a new file beside the AppImage; its path.
  Task<std::string> transfer(const AppUpdateInfo& info, const std::string& dir,
                             const Progress& progress);
  // Nothing when `file` is the release offered, signed as it must be.
  Task<std::optional<UpdateError>> verify(std::string file, const AppUpdateInfo& info);
  // Removes what earlier attempts of this user left beside the AppImage: files of their own
  // whose names the updater gives, never anyone else's, never the AppImage itself.
  void clearLeftovers(const std::string& dir) const;

  Options options_;
  TaskScope scope_;
};

}  // namespace kivaro
