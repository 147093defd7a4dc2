#include "update/autostart.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "update/desktop_entry.h"
#include "vpn/folder_files.h"
#include "vpn/state_folder.h"

namespace kivaro {

namespace {

std::string entryName() {
  return std::string(kApplicationId) + ".desktop";
}
// A program path holding "%" is started through this link beside the entry (see launchablePath).
std::string linkName() {
  return std::string(kApplicationId) + ".AppImage";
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
  auto folderPath = autostartFolder(place.environment);
  if (!folderPath) throw std::runtime_error("no configuration folder");
  auto program = autostartProgram(place);
  if (!program) throw std::runtime_error("no program an entry can start");
  // The desktop entry's rule: folders of this user's own, reached without following a link, so
  // a link or someone else's folder planted on the way never gets the entry written where they
  // decide.
  const FolderHandle folder = openUserFolder(*folderPath, 0700);
  auto launchable = launchablePath(*program, folder.fd(), folder.path().string(), linkName());
  auto entry =
      launchable ? desktopEntry(*launchable, kApplicationId, kHiddenArgument) : std::nullopt;
  if (!entry) throw std::runtime_error("the program's path cannot go into an entry");
  replaceFileIn(folder, entryName(), *entry, 0644);
}

void removeAutostartEntry(const AutostartPlace& place) {
  auto folderPath = autostartFolder(place.environment);
  std::error_code missing;
  // Removing never makes the folders it would remove from.
  if (!folderPath || !std::filesystem::is_directory(*folderPath, missing)) return;
  const FolderHandle folder = openUserFolder(*folderPath, 0700);
  for (const std::string& name : {entryName(), linkName()})
    if (::unlinkat(folder.fd(), name.c_str(), 0) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "cannot remove " + name);
}

}  // namespace kivaro
