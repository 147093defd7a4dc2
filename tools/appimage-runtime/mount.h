// Serves the appended image read-only over FUSE from a child process.
#pragma once

#include <limits.h>
#include <sys/types.h>

typedef struct {
  pid_t server;
  int keepalive;  // closing it tells the server to unmount and end
  char dir[PATH_MAX];
} Mount;

// Mounts the image at offset in image on a fresh directory under TMPDIR. 0 when mounted; -1 when
// FUSE is unavailable or the image cannot be read (the reason went to standard error).
int mountImage(const char* image, off_t offset, Mount* m);

// Unmounts, waits for the server and removes the directory.
void unmountImage(Mount* m);
