#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivaro {

// The application id: the desktop entry's and the icon's file name, the window class.
inline constexpr std::string_view kApplicationId = "com.kivarovpn.kivaro";

// The launcher entry that starts `program` with the icon at `icon` (a path or an icon name),
// followed by `argument` when it is not empty. The program is quoted and escaped as the Desktop
// Entry Specification asks for one argument, so any file name comes back unchanged as the
// program; none when a text holds a control character or is not UTF-8, which an entry cannot
// carry.
std::optional<std::string> desktopEntry(std::string_view program, std::string_view icon,
                                        std::string_view argument = {});

// GLib checks that an entry's program exists before it turns "%%" back into "%", so a program
// path holding a "%" is never started. Such a program is reached through the symbolic link
// `name` in the folder open as `folder` (at `folderPath`) instead, made (or replaced) here; the
// link goes when the program has a plainer path. None when no usable path exists.
std::optional<std::string> launchablePath(const std::string& program, int folder,
                                          const std::string& folderPath, const std::string& name);

}  // namespace kivaro
