#include "update/appimage_integration.h"

#include "core/environment.h"
#include "core/log.h"
#include "vpn/folder_files.h"
#include "vpn/state_folder.h"

namespace kivaro {

std::optional<std::string> appImageDesktopEntry(std::string_view appImage,
                                                std::string_view iconPath) {
  return desktopEntry(appImage, iconPath);
}

Task<void> installAppImageDesktopEntry(Environment environment) {
  try {
    auto appImage = environment("APPIMAGE");
    auto appDir = environment("APPDIR");
    auto home = environment("HOME");
    if (!appImage || !appDir || !home) co_return;
    // The same folder the tunnel's state goes to: a relative XDG_DATA_HOME counts as unset, a
    // relative or someone else's HOME gives way to the password database's.
    auto dataHome = userDataFolder(environment("XDG_DATA_HOME"), home);
    if (!dataHome) co_return;
    const std::string id(kApplicationId);

    const std::string iconPath = *dataHome + "/icons/hicolor/192x192/apps/" + id + ".png";
    // Checked before anything is written: an entry that cannot be written leaves no icon.
    if (!appImageDesktopEntry(*appImage, iconPath)) {
      logDebug("desktop entry skipped: its paths cannot be written");
      co_return;
    }
    // The state folder's rule: the data folder is this user's, reached and its subfolders made
    // without following a link, so an XDG_DATA_HOME in someone else's folder (or a link placed
    // there) never receives what this user, root included, writes.
    const FolderHandle data = openUserFolder(*dataHome, 0755);
    FolderHandle icons = openUserSubfolder(data, "icons", 0755);
    for (const char* name : {"hicolor", "192x192", "apps"})
      icons = openUserSubfolder(icons, name, 0755);
    const std::string iconName = id + ".png";
    const std::filesystem::path iconSource = *appDir + "/kivaro.png";
    co_await copyFileInto(iconSource, icons, iconName, 0644);
    const FolderHandle apps = openUserSubfolder(data, "applications", 0755);
    auto program = launchablePath(*appImage, apps.fd(), apps.path().string(), id + ".AppImage");
    auto entry = program ? appImageDesktopEntry(*program, iconPath) : std::nullopt;
    if (!entry) {
      logDebug("desktop entry skipped: no path to the AppImage an entry can start");
      co_return;
    }
    replaceFileIn(apps, id + ".desktop", *entry, 0644);
  } catch (...) {
    logSwallowed("installing the desktop entry");
  }
}

}  // namespace kivaro
