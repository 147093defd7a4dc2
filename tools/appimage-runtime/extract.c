// squashfuse's configuration header must come before any system header.
#include <squashfuse.h>

#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

volatile sig_atomic_t extractStopped = 0;

// Makes room for a new file or link at path: nothing there, or a file or link of ours, which
// goes. Whatever another user put there is left alone and refused.
static int clearOwn(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return unlink(path);
}

// A path from the image must stay below the destination: relative, and no "." or ".." part.
static bool safePath(const char* path) {
  if (path[0] == '\0' || path[0] == '/') return false;
  for (const char* p = path; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
      return false;
    p += len;
    if (*p) ++p;
  }
  return true;
}

// A directory we create or one of ours already there; never a symbolic link standing in for
// one, never another user's.
static int makeDir(const char* path, mode_t mode) {
  if (mkdir(path, mode) == 0) return 0;
  struct stat st;
  if (errno != EEXIST || lstat(path, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

static int makeParents(char* full, size_t destLen) {
  for (char* p = full + destLen + 1; (p = strchr(p, '/')); ++p) {
    *p = '\0';
    int r = makeDir(full, 0755);
    *p = '/';
    if (r != 0) return -1;
  }
  return 0;
}

static int writeFile(sqfs* fs, sqfs_inode* inode, const char* path) {
  if (clearOwn(path) != 0) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  static char buf[1 << 16];
  sqfs_off_t size = (sqfs_off_t)inode->xtra.reg.file_size;
  int result = 0;
  for (sqfs_off_t at = 0; at < size && result == 0;) {
    if (extractStopped) {
      errno = EINTR;
      result = -1;
      break;
    }
    sqfs_off_t n = size - at < (sqfs_off_t)sizeof buf ? size - at : (sqfs_off_t)sizeof buf;
    if (sqfs_read_range(fs, inode, at, &n, buf) != SQFS_OK || n <= 0) {
      result = -1;
      break;
    }
    for (sqfs_off_t done = 0; done < n;) {
      ssize_t w = write(fd, buf + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = -1;
        break;
      }
      done += w;
    }
    at += n;
  }
  // Never set-user-id or set-group-id bits from an image.
  if (result == 0 && fchmod(fd, inode->base.mode & 0777) != 0) result = -1;
  if (close(fd) != 0) result = -1;
  return result;
}

static int writeLink(sqfs* fs, sqfs_inode* inode, const char* path) {
  char target[PATH_MAX];
  size_t size = sizeof target;
  if (sqfs_readlink(fs, inode, target, &size) != SQFS_OK) return -1;
  if (clearOwn(path) != 0) return -1;
  return symlink(target, path);
}

int extractImage(const char* image, off_t offset, const char* dest, const char* pattern,
                 bool verbose) {
  sqfs fs;
  if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return -1;
  sqfs_traverse trv;
  if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
    sqfs_destroy(&fs);
    return -1;
  }
  int result = 0;
  size_t destLen = strlen(dest);
  sqfs_err err = SQFS_OK;
  while (result == 0 && sqfs_traverse_next(&trv, &err)) {
    if (extractStopped) {
      result = -1;
      break;
    }
    if (trv.dir_end) continue;
    if (!safePath(trv.path)) {
      fprintf(stderr, "appimage: refusing the entry \"%s\"\n", trv.path);
      result = -1;
      break;
    }
    if (pattern && fnmatch(pattern, trv.path, 0) != 0) continue;
    char full[PATH_MAX];
    int n = snprintf(full, sizeof full, "%s/%s", dest, trv.path);
    sqfs_inode inode;
    if (n < 0 || (size_t)n >= sizeof full ||
        sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK ||
        makeParents(full, destLen) != 0) {
      result = -1;
      break;
    }
    switch (inode.base.inode_type) {
      case SQUASHFS_DIR_TYPE:
      case SQUASHFS_LDIR_TYPE:
        // The owner keeps write access so that the entries inside can be written.
        if (makeDir(full, 0755) != 0 || chmod(full, (inode.base.mode & 0777) | 0700) != 0)
          result = -1;
        break;
      case SQUASHFS_REG_TYPE:
      case SQUASHFS_LREG_TYPE:
        result = writeFile(&fs, &inode, full);
        break;
      case SQUASHFS_SYMLINK_TYPE:
      case SQUASHFS_LSYMLINK_TYPE:
        result = writeLink(&fs, &inode, full);
        break;
      default:
        continue;  // devices, pipes and sockets have no place in an application image
    }
    if (result != 0 && !extractStopped)
      fprintf(stderr, "appimage: cannot write %s: %s\n", full, strerror(errno));
    else if (verbose)
      printf("%s\n", full);
  }
  if (err != SQFS_OK && result == 0) {
    fprintf(stderr, "appimage: the image is damaged\n");
    result = -1;
  }
  sqfs_traverse_close(&trv);
  sqfs_destroy(&fs);
  return result;
}
