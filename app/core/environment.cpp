/*
 * Locates the user's data and configuration folders and reads process environment variables. Both
 * folder functions share userFolder, which takes an absolute XDG value first. Failing that, it
 * takes an absolute HOME that stat shows is a directory owned by the effective user, and otherwise
 * the home the password database records for that user.
 */
#include "core/environment.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kivaro {

namespace {

// False for nullopt, for an empty string and for a relative path such as "home/me".
bool absolute(const std::optional<std::string>& v) {
  return v && !v->empty() && (*v)[0] == '/';
}

bool isOwnFolder(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a HOME that links to a directory owned by the effective user
  // passes.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::string> passwordDatabaseHome() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup, an unknown user or an entry without a home gives nullopt, and so does a
  // recorded home that is not absolute.
  if (getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir)
    return std::nullopt;
  std::string home = found->pw_dir;
  return absolute(home) ? std::optional<std::string>(home) : std::nullopt;
}

// `xdgHome` when it is an absolute path, else `fallback` under the user's own home.
std::optional<std::string> userFolder(const std::optional<std::string>& xdgHome,
                                      const std::optional<std::string>& home,
                                      std::string_view fallback) {
  if (absolute(xdgHome)) return xdgHome;
  std::optional<std::string> base = home;
  if (!absolute(base) || !isOwnFolder(*base)) base = passwordDatabaseHome();
  if (!base) return std::nullopt;
  return *base + std::string(fallback);
}

}  // namespace

std::optional<std::string> userDataFolder(const std::optional<std::string>& xdgDataHome,
                                          const std::optional<std::string>& home) {
  return userFolder(xdgDataHome, home, "/.local/share");
}

std::optional<std::string> userConfigFolder(const std::optional<std::string>& xdgConfigHome,
                                            const std::optional<std::string>& home) {
  return userFolder(xdgConfigHome, home, "/.config");
}

Environment processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = g_getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace kivaro
