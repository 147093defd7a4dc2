#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivaro {

// Reads one environment variable; nullopt when it is not set. Injected so tests can pose as any
// desktop or installation.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment processEnvironment();

}  // namespace kivaro
