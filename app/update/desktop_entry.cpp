#include "update/desktop_entry.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <unistd.h>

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

}  // namespace

std::optional<std::string> desktopEntry(std::string_view program, std::string_view icon,
                                        std::string_view argument) {
  if (!writable(program) || !writable(icon) || !writable(argument)) return std::nullopt;
  std::string exec = quotedArgument(program);
  if (!argument.empty()) exec += " " + quotedArgument(argument);
  const std::string id(kApplicationId);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Kivaro VPN\n"
         "Comment=Kivaro VPN\n"
         "Exec=" +
         exec + "\n" + "Icon=" + escapeValue(icon) + "\n" +
         "Categories=Network;\n"
         "Terminal=false\n"
         "StartupWMClass=" +
         id + "\n";
}

std::optional<std::string> launchablePath(const std::string& program, int folder,
                                          const std::string& folderPath, const std::string& name) {
  const std::string link = folderPath + "/" + name;
  if (program.find('%') == std::string::npos) {
    ::unlinkat(folder, name.c_str(), 0);
    return program;
  }
  if (link.find('%') != std::string::npos) return std::nullopt;
  // Made under a new name and renamed over the old link: the entry never points at nothing.
  const std::string fresh = name + ".new";
  ::unlinkat(folder, fresh.c_str(), 0);
  if (::symlinkat(program.c_str(), folder, fresh.c_str()) != 0 ||
      ::renameat(folder, fresh.c_str(), folder, name.c_str()) != 0) {
    ::unlinkat(folder, fresh.c_str(), 0);
    return std::nullopt;
  }
  return link;
}

}  // namespace kivaro
