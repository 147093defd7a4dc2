#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kivaro {

// An open folder, reached without following links; closed with the object. File operations
// inside it go through the handle, so renaming or replacing the path afterwards changes nothing.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  FolderHandle(FolderHandle&& o) noexcept;
  FolderHandle& operator=(FolderHandle&& o) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

using GetEnv = std::function<std::optional<std::string>(const std::string&)>;

// The tunnel's state folder: XDG_DATA_HOME, else HOME + "/.local/share" when HOME is a folder
// of this user, else the home folder the password database names; then "/kivaro". Empty when
// there is no usable home folder at all.
std::filesystem::path stateFolderPath(const GetEnv& getenv);

// Opens the absolute `path` one folder at a time from "/", never following a link, creating
// what is missing with mode 700. Every folder on the way must belong to root or to this user
// and must not be writable by others (a sticky folder such as /tmp passes: nobody else can
// rename what is ours in it); the last one must belong to this user and is set to mode 700.
// Throws std::runtime_error naming the folder that fails.
FolderHandle openPrivateFolder(const std::filesystem::path& path);

// The subfolder `name` of `parent`, created with mode 700 when missing, with the same checks.
FolderHandle openPrivateSubfolder(const FolderHandle& parent, const std::string& name);

// The same walk for a folder this user shares with the desktop (the data folder, its
// applications and icon folders): it must belong to this user and not be changeable by others,
// and keeps its mode; missing folders are made with `createMode`.
FolderHandle openUserFolder(const std::filesystem::path& path, mode_t createMode);
FolderHandle openUserSubfolder(const FolderHandle& parent, const std::string& name,
                               mode_t createMode);

}  // namespace kivaro
