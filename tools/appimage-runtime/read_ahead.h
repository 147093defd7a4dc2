// Reads what the app's start needs through the mount while the app starts.
#pragma once

#include <sys/types.h>

// The list in the image: the paths the start reads, in the order it reads them, one per line,
// relative to the image's root.
#define START_FILES_LIST ".start-files"

// Reads each file the list names, whole, so that the server decompresses it on another core
// while the app is busy with work of its own, instead of page fault by page fault while the app
// waits. Stops early once `app` has ended (it stays unreaped). Only regular files inside the
// mount are opened: a path or link that leads elsewhere is skipped. A missing list reads nothing.
void readAhead(const char* dir, pid_t app);
