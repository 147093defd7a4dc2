// Unpacks the appended image without FUSE.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

// Writes every entry of the image (or only those whose path matches the shell pattern, with the
// directories above them) below dest, which must exist. Entries whose path would leave dest are
// refused. verbose prints each path written. 0 on success.
int extractImage(const char* image, off_t offset, const char* dest, const char* pattern,
                 bool verbose);
