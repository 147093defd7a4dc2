// Unpacks the appended image without FUSE.
#pragma once

#include <signal.h>
#include <stdbool.h>
#include <sys/types.h>

// Set (to the signal's number) by whoever wants an unpack in progress to stop: it ends before
// the next entry or piece of a file, answering failure.
extern volatile sig_atomic_t extractStopped;

// Writes every entry of the image (or only those whose path matches the shell pattern, with the
// directories above them) below dest, which must exist. Entries whose path would leave dest are
// refused. Every file and link is created anew, exclusively: an entry of ours already there is
// replaced, one of another user is refused (as is a directory of another user). verbose prints
// each path written. 0 on success.
int extractImage(const char* image, off_t offset, const char* dest, const char* pattern,
                 bool verbose);
