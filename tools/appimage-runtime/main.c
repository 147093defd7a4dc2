// The AppImage runtime: the ELF program at the start of an AppImage file. It mounts the squashfs
// image appended to itself (or unpacks it where FUSE is unavailable), runs the AppRun inside with
// APPIMAGE, APPDIR, OWD and ARGV0 set, passes its exit status on and removes the mount or the
// unpacked copy afterwards.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "extract.h"
#include "image.h"
#include "mount.h"
#include "paths.h"
#include "read_ahead.h"

// The update information lives in this section; scripts/package writes it.
__attribute__((section(".upd_info"), used)) static const char kUpdateInformation[1024] = "";
// Reserved for the release signature, which tools/release-sign writes into the finished AppImage
// in place: zero until then, and counted as zero in what is signed.
__attribute__((section(".kivaro_sig"), used)) static const unsigned char kReleaseSignature[128] = {
    0};

static volatile sig_atomic_t child = 0;

static void forward(int sig) {
  if (child > 0) kill(child, sig);
}

static void usage(const char* self) {
  fprintf(
      stderr,
      "usage: %s [--appimage-OPTION] [ARGUMENTS FOR THE APPLICATION]\n"
      "  --appimage-extract [PATTERN]  unpack the image (or the entries matching PATTERN)\n"
      "                                into ./squashfs-root\n"
      "  --appimage-extract-and-run    unpack to a temporary directory and run from there\n"
      "                                (also APPIMAGE_EXTRACT_AND_RUN=1)\n"
      "  --appimage-mount              mount the image, print its directory, wait for a signal\n"
      "  --appimage-offset             print where the image starts in this file\n"
      "  --appimage-updateinformation  print the update information\n"
      "  --appimage-help               this text\n",
      self);
}

// Runs AppRun in appdir with the application's arguments; answers its exit status, or 128 plus
// the signal that ended it. With `restore`, signals are blocked on the way in: the app starts
// with that mask, and a signal that waited reaches it once it runs. From a mount, what the start
// needs is read ahead meanwhile.
static int runApp(const char* appdir, int argc, char** argv, const sigset_t* restore,
                  bool mounted) {
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) return 127;
  setenv("APPDIR", appdir, 1);

  char** args = calloc((size_t)argc + 2, sizeof *args);
  if (!args) return 127;
  args[0] = apprun;
  for (int i = 0; i < argc; ++i) args[i + 1] = argv[i];

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = forward;
  sigemptyset(&sa.sa_mask);
  int forwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof forwarded / sizeof *forwarded; ++i)
    sigaction(forwarded[i], &sa, NULL);

  pid_t pid = fork();
  if (pid < 0) {
    perror("appimage: fork");
    free(args);
    return 127;
  }
  if (pid == 0) {
    if (restore) sigprocmask(SIG_SETMASK, restore, NULL);
    execv(apprun, args);
    fprintf(stderr, "appimage: cannot run %s: %s\n", apprun, strerror(errno));
    _exit(127);
  }
  child = pid;
  if (restore) sigprocmask(SIG_SETMASK, restore, NULL);
  free(args);
  if (mounted) readAhead(appdir, pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  child = 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

static void stopExtracting(int sig) {
  extractStopped = sig;
}

// Ends the runtime as the signal that stopped the unpack would have, once the unpacked part is
// gone.
static void endByStopSignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, NULL);
  raise(sig);
  _exit(128 + sig);
}

static int extractAndRun(const char* self, off_t offset, int argc, char** argv) {
  // A signal during the unpack stops it; the half-written copy is then removed, not left in
  // the temporary folder.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = stopExtracting;
  sigemptyset(&sa.sa_mask);
  int stops[] = {SIGINT, SIGTERM, SIGHUP};
  for (size_t i = 0; i < sizeof stops / sizeof *stops; ++i) sigaction(stops[i], &sa, NULL);

  char dir[PATH_MAX];
  if (makeTempDir("appimage_extracted_", self, dir, sizeof dir) != 0) return 127;
  int status = 127;
  int unpacked = extractImage(self, offset, dir, NULL, false);
  // From here until the app runs a stop signal waits, blocked, so that none lands unseen
  // between the check below and the start: one that came is honoured before the app starts.
  sigset_t stopSet, before, pending;
  sigemptyset(&stopSet);
  for (size_t i = 0; i < sizeof stops / sizeof *stops; ++i) sigaddset(&stopSet, stops[i]);
  sigprocmask(SIG_BLOCK, &stopSet, &before);
  int stoppedBy = extractStopped;
  sigpending(&pending);
  for (size_t i = 0; !stoppedBy && i < sizeof stops / sizeof *stops; ++i)
    if (sigismember(&pending, stops[i])) stoppedBy = stops[i];
  if (stoppedBy) {
    removeTree(dir);
    endByStopSignal(stoppedBy);
  }
  if (unpacked == 0)
    status = runApp(dir, argc, argv, &before, false);
  else
    fprintf(stderr, "appimage: cannot unpack %s\n", self);
  removeTree(dir);
  return status;
}

static int mountAndWait(const char* self, off_t offset) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, NULL);
  Mount m;
  if (mountImage(self, offset, &m) != 0) return 1;
  printf("%s\n", m.dir);
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  unmountImage(&m);
  return 0;
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  if (!realpath("/proc/self/exe", self)) {
    perror("appimage: /proc/self/exe");
    return 127;
  }
  off_t offset = imageOffset(self);
  if (offset <= 0) {
    fprintf(stderr, "appimage: %s is not an AppImage\n", self);
    return 127;
  }

  const char* option = argc > 1 && strncmp(argv[1], "--appimage-", 11) == 0 ? argv[1] + 11 : NULL;
  bool extractRun = false;
  int first = 1;
  if (option) {
    if (strcmp(option, "extract") == 0) {
      if (argc > 3) {
        usage(argv[0]);
        return 2;
      }
      struct stat st;
      // Only a folder of the user's own: one someone else made (or can write into) could hold
      // what they planted, to be written through or mistaken for the image's content.
      if ((mkdir("squashfs-root", 0755) != 0 && errno != EEXIST) ||
          lstat("squashfs-root", &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
          (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr,
                "appimage: squashfs-root is not a directory of this user that only they can "
                "write into\n");
        return 1;
      }
      return extractImage(self, offset, "squashfs-root", argc > 2 ? argv[2] : NULL, true) == 0 ? 0
                                                                                               : 1;
    } else if (strcmp(option, "extract-and-run") == 0) {
      extractRun = true;
      first = 2;
    } else if (strcmp(option, "mount") == 0) {
      return mountAndWait(self, offset);
    } else if (strcmp(option, "offset") == 0) {
      printf("%lld\n", (long long)offset);
      return 0;
    } else if (strcmp(option, "updateinformation") == 0) {
      char info[sizeof kUpdateInformation + 1];
      if (updateInformation(self, info, sizeof info) < 0) return 1;
      printf("%s\n", info);
      return 0;
    } else {
      usage(argv[0]);
      return strcmp(option, "help") == 0 ? 0 : 2;
    }
  }
  const char* env = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (env && strcmp(env, "1") == 0) extractRun = true;

  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);
  setenv("APPIMAGE", self, 1);
  setenv("ARGV0", argv[0], 1);
  int appArgc = argc > first ? argc - first : 0;
  char** appArgv = argv + (argc > first ? first : argc);

  if (extractRun) return extractAndRun(self, offset, appArgc, appArgv);
  Mount m;
  if (mountImage(self, offset, &m) != 0) {
    fprintf(stderr, "appimage: cannot mount the image; unpacking it to a temporary directory\n");
    return extractAndRun(self, offset, appArgc, appArgv);
  }
  int status = runApp(m.dir, appArgc, appArgv, NULL, true);
  unmountImage(&m);
  return status;
}
