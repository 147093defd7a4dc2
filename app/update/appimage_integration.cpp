#include "update/appimage_integration.h"

#include "core/environment.h"
#include "core/files.h"
#include "core/log.h"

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

    const std::string iconDir = *dataHome + "/icons/hicolor/192x192/apps";
    const std::string iconPath = iconDir + "/" + id + ".png";
    const std::string appsDir = *dataHome + "/applications";
    // Checked before anything is written: an entry that cannot be written leaves no icon.
    if (!appImageDesktopEntry(*appImage, iconPath)) {
      logDebug("desktop entry skipped: its paths cannot be written");
      co_return;
    }
    co_await makeDirectories(iconDir);
    co_await copyFile(*appDir + "/kivaro.png", iconPath);
    co_await makeDirectories(appsDir);
    auto program = launchablePath(*appImage, appsDir + "/" + id + ".AppImage");
    auto entry = program ? appImageDesktopEntry(*program, iconPath) : std::nullopt;
    if (!entry) {
      logDebug("desktop entry skipped: no path to the AppImage an entry can start");
      co_return;
    }
    co_await replaceFileContents(appsDir + "/" + id + ".desktop", *entry);
  } catch (...) {
    logSwallowed("installing the desktop entry");
  }
}

}  // namespace kivaro
