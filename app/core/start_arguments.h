#pragma once

#include <string_view>

namespace kivaro {

// The command-line argument that starts the app with its window hidden in the tray (the
// autostart entry passes it). The launcher hands it to the app core like any other.
inline constexpr std::string_view kHiddenArgument = "--hidden";

}  // namespace kivaro
