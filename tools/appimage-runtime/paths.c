/*
 * Creates uniquely named scratch directories for the runtime's mount point and unpacked copy, and
 * removes such a tree again depth first.
 */
#include "paths.h"

#include <ctype.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int makeTempDir(const char* prefix, const char* image, char* out, size_t size) {
  const char* tmp = getenv("TMPDIR");
  if (!tmp || tmp[0] != '/') tmp = "/tmp";
  const char* base = strrchr(image, '/');
  base = base ? base + 1 : image;
  char name[7] = {0};
  // Only plain characters: a space or a tab would show escaped in the mount table.
  for (size_t i = 0; i < 6 && base[i]; ++i)
    name[i] = isalnum((unsigned char)base[i]) || base[i] == '-' ? base[i] : '_';
  int n = snprintf(out, size, "%s/%s%sXXXXXX", tmp, prefix, name);
  if (n < 0 || (size_t)n >= size) {
    fprintf(stderr, "appimage: TMPDIR is too long\n");
    return -1;
  }
  if (!mkdtemp(out)) {
    fprintf(stderr, "appimage: cannot create a directory in %s: %s\n", tmp, strerror(errno));
    return -1;
  }
  return 0;
}

static int removeOne(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (type == FTW_DP)
    rmdir(path);
  else
    unlink(path);
  // Failures are ignored, and returning 0 keeps nftw going, so one entry that cannot be removed
  // does not stop the rest.
  return 0;
}

void removeTree(const char* dir) {
  nftw(dir, removeOne, 16, FTW_DEPTH | FTW_PHYS);
}
