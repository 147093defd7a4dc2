#pragma once

#include <optional>
#include <string>

#include "state/session_state.h"

namespace kivaro {

// Where the guard sends a navigation to `path` in `session`: none to stay, else the new path.
std::optional<std::string> guardRedirect(const std::string& path, const SessionState& session);

}  // namespace kivaro
