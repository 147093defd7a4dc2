/*
 * Serves a Unix stream socket for the guard's requests. listen() claims the path with a lock file
 * and a connect probe, and fds() gives the caller's poll loop the descriptors to wait on. handle()
 * is called for each ready descriptor: it accepts peers of this user, or feeds received bytes to
 * that connection's RequestReader, whose complete requests go to the handler and get one answer
 * line each. The listening and accepted sockets are non-blocking, so no call here waits.
 */
#include "control_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace guard {

namespace {

// Copies the path with its terminating NUL. An empty path, or one too long to leave room for that
// NUL in sun_path, is refused.
bool fillAddress(const std::string& path, sockaddr_un& sa) {
  sa = {};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether something accepts connections at `path`.
bool answers(const sockaddr_un& sa) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

void sendLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  // Answers are short and the peer reads them; one that does not read loses its answer.
  (void)send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

// The file at path_ is unlinked only when both stats succeed and it is a socket. After a failed
// listen(), path_ is still empty, so nothing is unlinked.
ControlServer::~ControlServer() {
  for (auto& c : connections_) close(c.fd);
  if (listen_ >= 0) {
    // Only our own socket file goes; a later guard's stays.
    struct stat ours {
    }, there{};
    if (fstat(listen_, &ours) == 0 && stat(path_.c_str(), &there) == 0 && S_ISSOCK(there.st_mode))
      unlink(path_.c_str());
    close(listen_);
  }
  if (lock_ >= 0) close(lock_);
}

bool ControlServer::listen(const std::string& path, std::string& error) {
  sockaddr_un sa;
  if (!fillAddress(path, sa) || path[0] != '/') {
    error = "the socket path must be absolute and short";
    return false;
  }
  // Without a trailing slash, so that a link in its place is seen as a link.
  const size_t slash = path.rfind('/');
  // "/run/user/1000/guard.sock" gives "/run/user/1000", and "/guard.sock" gives "/".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 022)) {
    error = "the socket's folder must be this user's and writable by nobody else";
    return false;
  }
  // One guard per socket: the lock settles two starting at once, the probe a guard that
  // holds no lock.
  lock_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0 || answers(sa)) {
    error = "another guard is running";
    return false;
  }
  // Reached only when nobody answers at the path, so whatever file is left there is stale.
  unlink(path.c_str());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Under umask 077 the socket file is created without group or other permissions, so there is no
  // moment before the chmod when others could connect.
  const mode_t old = umask(077);
  const bool bound =
      listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  umask(old);
  if (!bound || chmod(path.c_str(), 0600) != 0 || ::listen(listen_, 8) != 0) {
    error = std::string("cannot listen: ") + std::strerror(errno);
    return false;
  }
  path_ = path;
  return true;
}

std::vector<int> ControlServer::fds() const {
  std::vector<int> out{listen_};
  for (const auto& c : connections_) out.push_back(c.fd);
  return out;
}

// Loops until accept4 fails, which on this non-blocking socket includes having no more pending
// peers. Peers of another uid, and any beyond kMaxConnections, are closed unanswered.
void ControlServer::accept() {
  for (;;) {
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool same =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
    // Strangers and a crowd get no answer at all.
    if (!same || connections_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    connections_.push_back({fd, RequestReader()});
  }
}

// Erasing shifts the later connections down, so an index taken before a drop no longer names the
// same connection after it.
void ControlServer::drop(size_t index) {
  close(connections_[index].fd);
  connections_.erase(connections_.begin() + static_cast<long>(index));
}

bool ControlServer::handle(int fd) {
  if (fd == listen_) {
    accept();
    return true;
  }
  size_t index = 0;
  while (index < connections_.size() && connections_[index].fd != fd) ++index;
  // An fd that is not found is ignored, such as one already dropped earlier in the same poll
  // round.
  if (index == connections_.size()) return true;
  char buffer[256];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // A return of 0 means the peer closed; any error other than EAGAIN or EINTR also drops the
  // connection.
  if (n <= 0) {
    drop(index);
    return true;
  }
  bool quit = false;
  const auto result =
      connections_[index].reader.feed(buffer, static_cast<size_t>(n), [&](const Request& request) {
        // Once a request sets quit, requests later in the same buffer are neither handled nor
        // answered.
        if (quit) return;
        sendLine(fd, handler_(request, quit));
      });
  // The connection stays open here and is closed by the destructor.
  if (quit) return false;
  if (result == RequestReader::Result::tooLong) {
    sendLine(fd, "error too long");
    drop(index);
  }
  return true;
}

}  // namespace guard
