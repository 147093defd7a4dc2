#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "vpn/state_folder.h"

namespace kivaro {

// Writes `content` whole as `name` in `folder`: a private temporary beside it, flushed to disk,
// renamed over the old file, then the folder flushed. Readers never see half a file, others
// never see the content, and a power cut leaves the old file or the new one, never an empty one.
void replaceFileIn(const FolderHandle& folder, const std::string& name, std::string_view content,
                   mode_t mode);

// The same for a file in a private folder named by path (see openPrivateFolder).
void replaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Copies the file at `from` to `name` in `folder` the same way (temporary, flush, rename).
Task<void> copyFileInto(std::filesystem::path from, const FolderHandle& folder, std::string name,
                        mode_t mode);

}  // namespace kivaro
