#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/environment.h"
#include "core/start_arguments.h"

namespace kivaro {

// Where the entry goes and what it starts.
struct AutostartPlace {
  Environment environment = processEnvironment();
  // The running executable with its links resolved: what a build outside an AppImage starts.
  std::string ownExecutable = runningExecutable();

  static std::string runningExecutable();
};

// The program an autostart entry starts: the AppImage's own file when running as one, else the
// running executable (a local build's bundle). Never a path inside the AppImage's mount, which
// is gone once the app ends.
std::optional<std::string> autostartProgram(const AutostartPlace& place);

// $XDG_CONFIG_HOME/autostart, or the home's .config/autostart.
std::optional<std::string> autostartFolder(const Environment& environment);

// Writes the entry that starts the app hidden at login, replacing an earlier one. Throws when
// it cannot: the folder is not the user's own, or a link stands where a folder should be.
void writeAutostartEntry(const AutostartPlace& place);

// Removes the entry (and its link, if any); an entry that is not there counts as removed.
void removeAutostartEntry(const AutostartPlace& place);

}  // namespace kivaro
