#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "update/appimage_updater.h"
#include "update/desktop_entry.h"

namespace kivaro {

// The desktop entry that starts the AppImage at `appImage`, with its icon at `iconPath`. The
// path is quoted and escaped as the Desktop Entry Specification asks for one argument, so any
// file name comes back unchanged as the program; none when a path holds a control character or
// is not UTF-8, which an entry cannot carry.
std::optional<std::string> appImageDesktopEntry(std::string_view appImage,
                                                std::string_view iconPath);

// Puts the icon and the desktop entry into the user's data directory when the client runs as
// an AppImage. Never fails: a step that fails ends it quietly, leaving what was written.
Task<void> installAppImageDesktopEntry(Environment environment = processEnvironment());

}  // namespace kivaro
