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

// The user's data folder: XDG_DATA_HOME when it is an absolute path; else HOME followed by
// "/.local/share" when HOME is an absolute path to a folder of this user; else the home folder
// the password database names, followed by "/.local/share". None without a usable home at all.
// A relative or someone else's HOME would put the user's files where that someone decides.
std::optional<std::string> userDataFolder(const std::optional<std::string>& xdgDataHome,
                                          const std::optional<std::string>& home);

// The user's configuration folder, by the same rules: XDG_CONFIG_HOME, or the home's ".config".
std::optional<std::string> userConfigFolder(const std::optional<std::string>& xdgConfigHome,
                                            const std::optional<std::string>& home);

}  // namespace kivaro
