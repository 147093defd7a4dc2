#include "update/appimage_integration.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include "core/environment.h"
#include "core/log.h"
#include "vpn/folder_files.h"
#include "vpn/state_folder.h"

namespace kivaro {

namespace {

// UTF-8 without control characters: what a line of a desktop entry can hold as it is.
bool writable(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    if (g_unichar_iscntrl(g_utf8_get_char(p))) return false;
  return true;
}

// The escapes of a string value: a backslash is written twice.
std::string escapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One quoted argument of an Exec line: ", `, $ and \ get a backslash inside the quotes and % is
// doubled; then the whole value gets the string escapes.
std::string quotedArgument(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeValue(quoted);
}

// GLib checks that an entry's program exists before it turns "%%" back into "%", so a program
// path holding a "%" is never started. Such an AppImage is reached through a link `name` beside
// the entry; the link goes when the AppImage moves to a plainer path.
std::optional<std::string> launchablePath(const std::string& appImage, const FolderHandle& apps,
                                          const std::string& name) {
  const std::string link = (apps.path() / name).string();
  if (appImage.find('%') == std::string::npos) {
    ::unlinkat(apps.fd(), name.c_str(), 0);
    return appImage;
  }
  if (link.find('%') != std::string::npos) return std::nullopt;
  // Made under a new name and renamed over the old link: the entry never points at nothing.
  const std::string fresh = name + ".new";
  ::unlinkat(apps.fd(), fresh.c_str(), 0);
  if (::symlinkat(appImage.c_str(), apps.fd(), fresh.c_str()) != 0 ||
      ::renameat(apps.fd(), fresh.c_str(), apps.fd(), name.c_str()) != 0) {
    ::unlinkat(apps.fd(), fresh.c_str(), 0);
    return std::nullopt;
  }
  return link;
}

}  // namespace

std::optional<std::string> appImageDesktopEntry(std::string_view appImage,
                                                std::string_view iconPath) {
  if (!writable(appImage) || !writable(iconPath)) return std::nullopt;
  const std::string id(kApplicationId);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kivaro VPN\n"
         "Comment=Kivaro VPN\n"
         "Exec=" +
         quotedArgument(appImage) + "\n" + "Icon=" + escapeValue(iconPath) + "\n" +
         "Categories=Network;\n"
         "Terminal=false\n"
         "StartupWMClass=" +
         id + "\n";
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
    auto program = launchablePath(*appImage, apps, id + ".AppImage");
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
