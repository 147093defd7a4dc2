// Runs AppImageUpdater::installAndRestart(argv[1]) as the client would: the process replaces the
// AppImage named by APPIMAGE, starts it and ends with status 0; a failure prints its message
// and ends with status 3.
#include <cstdio>
#include <exception>

#include "support/run_loop.h"
#include "update/appimage_updater.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: update_restart_driver NEW_APPIMAGE\n");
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
