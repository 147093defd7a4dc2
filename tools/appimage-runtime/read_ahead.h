// Reads what the app's start needs through the mount while the app starts.
#pragma once

#include <sys/types.h>

// The list in the image: the paths the start reads, in the order it reads them, one per line,
// relative to the image's root: those of the first frame, then after an empty line those the app
// loads once its first frame is up.
#define START_FILES_LIST ".start-files"

// Reads each file of the list's second part, whole, so that the server decompresses it while
// the app draws its first frame, instead of page fault by page fault while the app waits later.
// (The first frame's own files the app reads at once itself.) The reading runs at idle priority:
// it takes no processor time the app could use. Stops early once `app` has ended (it stays
// unreaped). Only regular files inside the mount are opened: a path or link that leads
// elsewhere is skipped. A missing list reads nothing; a list without an empty line is read whole.
void readAhead(const char* dir, pid_t app);
