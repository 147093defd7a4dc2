// The client's last steps of a self-update, in a process of their own:
//   update_restart_driver NEW_APPIMAGE
// runs AppImageUpdater::installAndRestart as the client would: the process replaces the AppImage
// named by APPIMAGE, starts it and ends with status 0; a failure prints its message and ends
// with status 3.
//   update_restart_driver --delta BIN_DIR URL OUT
// runs a delta download with the zsync2 in BIN_DIR, for a test to end this process meanwhile.
//   update_restart_driver --desktop-entry
// installs the desktop entry from this process's environment, as the client does at start-up
// (for a test to run it as another user).
#include <cstdio>
#include <cstring>
#include <exception>

#include "support/run_loop.h"
#include "update/appimage_integration.h"
#include "update/appimage_updater.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--desktop-entry") == 0) {
    kivaro::runUntilDone(kivaro::installAppImageDesktopEntry());
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "--delta") == 0) {
    kivaro::AppImageUpdater updater({nullptr, nullptr, std::string(argv[2]), nullptr});
    try {
      bool delivered = kivaro::runUntilDone(updater.deltaDownload(argv[3], argv[4]));
      return delivered ? 0 : 1;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 3;
    }
  }
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: update_restart_driver NEW_APPIMAGE\n"
                 "       update_restart_driver --delta BIN_DIR URL OUT\n"
                 "       update_restart_driver --desktop-entry\n");
    return 2;
  }
  kivaro::AppImageUpdater updater;
  try {
    kivaro::runUntilDone(updater.installAndRestart(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 3;
  }
  std::fprintf(stderr, "installAndRestart returned\n");
  return 4;
}
