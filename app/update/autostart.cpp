#include "update/autostart.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "update/desktop_entry.h"

namespace kivaro {

namespace {

std::string entryName() {
  return std::string(kApplicationId) + ".desktop";
}
// A program path holding "%" is started through this link beside the entry (see launchablePath).
std::string linkName() {
  return std::string(kApplicationId) + ".AppImage";
}

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder of this user's own, opened without following a link at its last step: a link or
// someone else's folder planted there would get the entry written where they decide.
int openOwnFolder(int parent, const char* name, bool create) {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
    fail(std::string("cannot create ") + name);
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH)) {
    ::close(fd);
    errno = EPERM;
    fail(std::string("not a folder of this user: ") + name);
  }
  return fd;
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write the autostart entry");
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string AutostartPlace::runningExecutable() {
  g_autofree char* resolved = g_file_read_link("/proc/self/exe", nullptr);
  return resolved ? resolved : "";
}

std::optional<std::string> autostartProgram(const AutostartPlace& place) {
  auto appImage = place.environment("APPIMAGE");
  if (appImage && !appImage->empty()) return appImage;
  const std::string& own = place.ownExecutable;
  if (own.empty() || own[0] != '/') return std::nullopt;
  // Inside a mount without the AppImage's own path: nothing that outlives this run to start.
  auto appDir = place.environment("APPDIR");
  if (appDir && !appDir->empty() && own.rfind(*appDir + "/", 0) == 0) return std::nullopt;
  if (own.rfind("/tmp/.mount_", 0) == 0) return std::nullopt;
  return own;
}

std::optional<std::string> autostartFolder(const Environment& environment) {
  auto config = userConfigFolder(environment("XDG_CONFIG_HOME"), environment("HOME"));
  if (!config) return std::nullopt;
  return *config + "/autostart";
}

void writeAutostartEntry(const AutostartPlace& place) {
  auto config = userConfigFolder(place.environment("XDG_CONFIG_HOME"), place.environment("HOME"));
  if (!config) throw std::runtime_error("no configuration folder");
  auto program = autostartProgram(place);
  if (!program) throw std::runtime_error("no program an entry can start");
  if (g_mkdir_with_parents(config->c_str(), 0700) != 0) fail("cannot create the config folder");
  Fd base(::open(config->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0) fail("cannot open the config folder");
  Fd folder(openOwnFolder(base.fd, "autostart", true));
  if (folder.fd < 0) fail("cannot open the autostart folder");

  const std::string folderPath = *config + "/autostart";
  auto launchable = launchablePath(*program, folder.fd, folderPath, linkName());
  auto entry =
      launchable ? desktopEntry(*launchable, kApplicationId, kHiddenArgument) : std::nullopt;
  if (!entry) throw std::runtime_error("the program's path cannot go into an entry");

  // Written beside and renamed over: a login never finds half an entry.
  const std::string fresh = "." + entryName() + ".new";
  ::unlinkat(folder.fd, fresh.c_str(), 0);
  Fd out(::openat(folder.fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644));
  if (out.fd < 0) fail("cannot create the autostart entry");
  writeAll(out.fd, *entry);
  if (::renameat(folder.fd, fresh.c_str(), folder.fd, entryName().c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder.fd, fresh.c_str(), 0);
    errno = error;
    fail("cannot put the autostart entry in place");
  }
}

void removeAutostartEntry(const AutostartPlace& place) {
  auto config = userConfigFolder(place.environment("XDG_CONFIG_HOME"), place.environment("HOME"));
  if (!config) return;
  Fd base(::open(config->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.fd < 0) return;
  Fd folder(::openat(base.fd, "autostart", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.fd < 0) return;
  for (const std::string& name : {entryName(), linkName()})
    if (::unlinkat(folder.fd, name.c_str(), 0) != 0 && errno != ENOENT)
      fail("cannot remove " + name);
}

}  // namespace kivaro
