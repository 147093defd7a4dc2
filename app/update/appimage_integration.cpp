#include "update/appimage_integration.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include "core/environment.h"
#include "core/files.h"
#include "core/log.h"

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
// path holding a "%" is never started. Such an AppImage is reached through a link beside the
// entry; the link goes when the AppImage moves to a plainer path.
std::optional<std::string> launchablePath(const std::string& appImage, const std::string& link) {
  if (appImage.find('%') == std::string::npos) {
    g_unlink(link.c_str());
    return appImage;
  }
  if (link.find('%') != std::string::npos) return std::nullopt;
  // Made under a new name and renamed over the old link: the entry never points at nothing.
  const std::string fresh = link + ".new";
  g_unlink(fresh.c_str());
  if (::symlink(appImage.c_str(), fresh.c_str()) != 0 ||
      g_rename(fresh.c_str(), link.c_str()) != 0) {
    g_unlink(fresh.c_str());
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
