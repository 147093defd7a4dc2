#include "read_ahead.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdbool.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Bounds against a list that names more than a start could need.
enum { kMaxList = 64 * 1024, kMaxBytes = 256 * 1024 * 1024, kChunk = 256 * 1024 };

static bool appEnded(pid_t app) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  return waitid(P_PID, (id_t)app, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == app;
}

// A regular file beneath root on the same mount, never through a link that leaves it; -1
// otherwise (or where the kernel cannot promise that, before Linux 5.6).
static int openInImage(int root, const char* path) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = (int)syscall(SYS_openat2, root, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

static ssize_t readRetrying(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

void readAhead(const char* dir, pid_t app) {
  static char list[kMaxList + 1];
  static char chunk[kChunk];
  int root = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  ssize_t listSize = -1;
  int listFd = openInImage(root, START_FILES_LIST);
  if (listFd >= 0) {
    listSize = readRetrying(listFd, list, kMaxList);
    close(listFd);
  }
  list[listSize > 0 ? listSize : 0] = '\0';
  char* after = strstr(list, "\n\n");
  char* first = after ? after + 2 : list;

  int policy = sched_getscheduler(0);
  struct sched_param before, idle = {0};
  bool lowered = policy >= 0 && sched_getparam(0, &before) == 0 &&
                 sched_setscheduler(0, SCHED_IDLE, &idle) == 0;
  size_t total = 0;
  for (char* line = first; line && *line && total < kMaxBytes && !appEnded(app);) {
    char* end = strchr(line, '\n');
    if (end) *end = '\0';
    int fd = openInImage(root, line);
    if (fd >= 0) {
      ssize_t n;
      while (total < kMaxBytes && (n = readRetrying(fd, chunk, sizeof chunk)) > 0) {
        total += (size_t)n;
        if (appEnded(app)) break;
      }
      close(fd);
    }
    line = end ? end + 1 : NULL;
  }
  // Back to normal: the runtime passes signals on to the app.
  if (lowered) sched_setscheduler(0, policy, &before);
  close(root);
}
