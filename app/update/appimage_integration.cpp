#include "update/appimage_integration.h"

#include <glib.h>

#include <exception>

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

bool usableDir(const std::optional<std::string>& v) {
  return v && !v->empty() && (*v)[0] == '/';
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
    // As for the state directory: a relative or empty XDG_DATA_HOME counts as unset.
    auto xdg = environment("XDG_DATA_HOME");
    const std::string dataHome = usableDir(xdg) ? *xdg : *home + "/.local/share";
    const std::string id(kApplicationId);

    const std::string iconDir = dataHome + "/icons/hicolor/192x192/apps";
    const std::string iconPath = iconDir + "/" + id + ".png";
    auto entry = appImageDesktopEntry(*appImage, iconPath);
    if (!entry) {
      logDebug("desktop entry skipped: its paths cannot be written");
      co_return;
    }
    co_await makeDirectories(iconDir);
    co_await copyFile(*appDir + "/kivaro.png", iconPath);
    const std::string appsDir = dataHome + "/applications";
    co_await makeDirectories(appsDir);
    co_await replaceFileContents(appsDir + "/" + id + ".desktop", *entry);
  } catch (...) {
    logSwallowed("installing the desktop entry");
  }
}

}  // namespace kivaro
