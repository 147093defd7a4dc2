// Scratch directories of the runtime.
#pragma once

#include <stddef.h>

// A fresh private directory under TMPDIR (or /tmp) named prefix + up to six characters of the
// image's file name + a random suffix. 0 on success.
int makeTempDir(const char* prefix, const char* image, char* out, size_t size);

// Removes dir and everything below it without following symbolic links.
void removeTree(const char* dir);
