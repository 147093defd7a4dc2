// squashfuse's configuration header must come before any system header.
#include <ll.h>

#include "mount.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths.h"

// The request loop of the server: requests from the kernel until the runtime closes the
// keepalive pipe (or dies, which closes it too).
static void serveRequests(struct fuse_session* se, int keepalive) {
  // Zeroed so that the first receive sets up the buffer's memory; that memory is reused for each
  // request and freed once at the end.
  struct fuse_buf buf;
  memset(&buf, 0, sizeof buf);
  struct pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {keepalive, POLLIN, 0}};
  while (!fuse_session_exited(se)) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The server holds only the read end of keepalive, so once the runtime closes the write end or
    // exits, poll reports it and serving stops.
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      int r = fuse_session_receive_buf(se, &buf);
      if (r == -EINTR || r == -EAGAIN) continue;
      if (r <= 0) break;
      fuse_session_process_buf(se, &buf);
    } else if (fds[0].revents) {
      break;
    }
  }
  free(buf.mem);
}

static void serve(const char* image, off_t offset, const char* dir, int ready, int keepalive) {
  // Ctrl-C reaches the whole foreground group; the image must stay until the app has ended.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  // Leaves the working directory so that the server keeps no directory of the caller's busy.
  if (chdir("/") != 0) _exit(1);
  // Whoever reads the runtime's output to its end must not wait for the server as well.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    close(null);
  }

  sqfs_ll* ll = sqfs_ll_open(image, (size_t)offset);
  // Exiting without writing to ready is how the parent learns of a failure: its read then sees end
  // of file.
  if (!ll) _exit(1);

  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;

  char options[PATH_MAX + 64];
  // Read-only, and the image's device files and set-id bits have no effect.
  snprintf(options, sizeof options, "ro,nodev,nosuid,subtype=appimage");
  char* argv[] = {(char*)"appimage-runtime", (char*)"-o", options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  sqfs_ll_chan ch;
  if (sqfs_ll_mount(&ch, dir, &args, &ops, sizeof ops, ll) != SQFS_OK) _exit(1);

  // This one byte tells mountImage that the directory is mounted and the app may start.
  if (write(ready, "1", 1) != 1) {
    sqfs_ll_unmount(&ch, dir);
    _exit(1);
  }
  close(ready);
  serveRequests(ch.session, keepalive);
  sqfs_ll_unmount(&ch, dir);
  _exit(0);
}

int mountImage(const char* image, off_t offset, Mount* m) {
  // Reset first, so that unmountImage can be called on m after any failure below and touches only
  // what was set.
  memset(m, 0, sizeof *m);
  m->server = -1;
  m->keepalive = -1;
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    fprintf(stderr, "appimage: cannot use /dev/fuse: %s\n", strerror(errno));
    return -1;
  }
  if (makeTempDir(".mount_", image, m->dir, sizeof m->dir) != 0) return -1;

  int ready[2], keepalive[2];
  // Both pipes are close-on-exec, so the app started later holds no end of them; otherwise the app
  // would keep the server alive after the runtime closes keepalive.
  if (pipe2(ready, O_CLOEXEC) != 0) goto fail_dir;
  if (pipe2(keepalive, O_CLOEXEC) != 0) goto fail_ready;
  pid_t pid = fork();
  if (pid < 0) goto fail_keepalive;
  if (pid == 0) {
    close(ready[0]);
    // The server must not hold keepalive's write end itself, or it would never see the pipe close.
    close(keepalive[1]);
    // serve ends in _exit and never returns here.
    serve(image, offset, m->dir, ready[1], keepalive[0]);
  }
  // Dropping the parent's write end lets the read below see end of file if the server dies before
  // writing.
  close(ready[1]);
  close(keepalive[0]);
  m->server = pid;
  m->keepalive = keepalive[1];

  char c = 0;
  ssize_t n;
  do {
    n = read(ready[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n == 1) return 0;
  // The server ended without mounting.
  unmountImage(m);
  return -1;

fail_keepalive:
  close(keepalive[0]);
  close(keepalive[1]);
fail_ready:
  close(ready[0]);
  close(ready[1]);
fail_dir:
  fprintf(stderr, "appimage: cannot start the image server: %s\n", strerror(errno));
  rmdir(m->dir);
  return -1;
}

void unmountImage(Mount* m) {
  if (m->keepalive >= 0) close(m->keepalive);
  m->keepalive = -1;
  if (m->server > 0) {
    // The server unmounts before it exits, so waiting for it ensures the directory is no longer
    // mounted when rmdir runs.
    while (waitpid(m->server, NULL, 0) < 0 && errno == EINTR) {
    }
  }
  m->server = -1;
  if (m->dir[0]) rmdir(m->dir);
  m->dir[0] = '\0';
}
