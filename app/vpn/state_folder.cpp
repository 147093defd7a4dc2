/*
 * Opens folders by walking file descriptors down from "/" without following links, checking owner
 * and write bits at each step, so later file work can go through the returned handle. walkTo opens
 * each name with openat relative to the previous folder, creating missing ones, and checks every
 * parent. finishPrivate or finishOwn then checks the last folder, either forcing mode 700 or
 * keeping its mode. FolderHandle owns the descriptor, closes it on destruction and hands it over
 * on a move.
 */
#include "vpn/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/environment.h"

namespace kivaro {

namespace fs = std::filesystem;

// The source is left at -1, so its destructor closes nothing.
FolderHandle::FolderHandle(FolderHandle&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& o) noexcept {
  // Swapping hands this handle's old descriptor to `o`, which closes it when destroyed.
  std::swap(fd_, o.fd_);
  std::swap(path_, o.path_);
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& problem) {
  throw std::runtime_error(path.string() + " " + problem);
}

[[noreturn]] void failErrno(const std::string& what, const fs::path& path) {
  int e = errno;
  throw std::system_error(e, std::generic_category(), what + " " + path.string());
}

// O_NOFOLLOW makes a link as the final name fail with ELOOP, and O_DIRECTORY makes a non-folder
// fail with ENOTDIR; openOrCreate reports both as a link or not a folder.
constexpr int kOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens (creating with `createMode` when missing) `name` inside `parentFd`, refusing links.
int openOrCreate(int parentFd, const std::string& name, const fs::path& shown,
                 mode_t createMode = 0700) {
  int fd = ::openat(parentFd, name.c_str(), kOpenFlags);
  if (fd < 0 && errno == ENOENT) {
    // EEXIST is accepted: a folder made by someone else between the two calls is then opened and
    // checked like any other. The umask still reduces the mode.
    if (::mkdirat(parentFd, name.c_str(), createMode) != 0 && errno != EEXIST)
      failErrno("cannot create", shown);
    fd = ::openat(parentFd, name.c_str(), kOpenFlags);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) fail(shown, "is a link or not a folder");
    failErrno("cannot open", shown);
  }
  return fd;
}

struct stat statOf(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) failErrno("cannot inspect", shown);
  return st;
}

// Whether others could rename or replace what is inside: the folder's owner, or anyone when
// it is writable by group or others without the sticky bit.
void checkNotChangeableByOthers(const struct stat& st, const fs::path& shown) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) fail(shown, "belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    fail(shown, "can be changed by other users");
}

FolderHandle finishPrivate(int fd, fs::path shown) {
  // The handle is made before any check, so a failing check closes the descriptor as the exception
  // unwinds.
  FolderHandle handle(fd, shown);
  struct stat st = statOf(fd, shown);
  if (st.st_uid != ::geteuid()) fail(shown, "is not a folder of this user");
  // Masking with 07777 also catches the setuid, setgid and sticky bits, so 1700, for example, is
  // reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    failErrno("cannot set the mode of", shown);
  return handle;
}

// A folder of this user that others cannot change; its mode stays as the user set it.
FolderHandle finishOwn(int fd, fs::path shown) {
  FolderHandle handle(fd, shown);
  const struct stat st = statOf(fd, shown);
  if (st.st_uid != ::geteuid()) fail(shown, "is not a folder of this user");
  checkNotChangeableByOthers(st, shown);
  return handle;
}

void checkPlainName(const FolderHandle& parent, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    fail(parent.path() / name, "is not a plain folder name");
}

// The walk from "/" to `path`: every folder on the way checked, none followed through a link,
// the missing ones made with `createMode`. The last one is handed back unchecked, its path in
// `shown`.
int walkTo(const fs::path& path, mode_t createMode, fs::path& shown) {
  const fs::path normal = path.lexically_normal();
  // A relative path is refused, including the empty one stateFolderPath returns without a home,
  // and so is "/" alone.
  if (!normal.is_absolute() || !normal.has_relative_path())
    throw std::runtime_error("no usable folder for the app's files");
  std::vector<std::string> names;
  for (const auto& part : normal.relative_path()) {
    const std::string name = part.string();
    // A trailing separator leaves an empty last name and so fails.
    if (name.empty() || name == "." || name == "..") fail(normal, "is not a plain folder path");
    names.push_back(name);
  }
  int fd = ::open("/", kOpenFlags);
  if (fd < 0) failErrno("cannot open", "/");
  shown = "/";
  for (const auto& name : names) {
    // For /home/u/kivaro, "/", "/home" and "/home/u" are checked in turn as parents, while
    // "kivaro" is opened or created and left for the caller to check. Each parent handle closes at
    // the end of its iteration, after the child is open, or during unwinding when a check throws.
    FolderHandle parent(fd, shown);
    checkNotChangeableByOthers(statOf(fd, shown), shown);
    shown /= name;
    fd = openOrCreate(parent.fd(), name, shown, createMode);
  }
  return fd;
}

}  // namespace

fs::path stateFolderPath(const GetEnv& getenv) {
  auto data = userDataFolder(getenv("XDG_DATA_HOME"), getenv("HOME"));
  if (!data) return {};
  return fs::path(*data) / "kivaro";
}

FolderHandle openPrivateFolder(const fs::path& path) {
  fs::path shown;
  const int fd = walkTo(path, 0700, shown);
  return finishPrivate(fd, shown);
}

FolderHandle openPrivateSubfolder(const FolderHandle& parent, const std::string& name) {
  checkPlainName(parent, name);
  const fs::path shown = parent.path() / name;
  return finishPrivate(openOrCreate(parent.fd(), name, shown), shown);
}

FolderHandle openUserFolder(const fs::path& path, mode_t createMode) {
  fs::path shown;
  const int fd = walkTo(path, createMode, shown);
  return finishOwn(fd, shown);
}

FolderHandle openUserSubfolder(const FolderHandle& parent, const std::string& name,
                               mode_t createMode) {
  checkPlainName(parent, name);
  const fs::path shown = parent.path() / name;
  return finishOwn(openOrCreate(parent.fd(), name, shown, createMode), shown);
}

}  // namespace kivaro
