/*
 * Connects to the session bus by hand over a unix socket. connect walks the ';'-separated
 * addresses, and for each one connectOne opens a nonblocking socket, authenticate runs the SASL
 * EXTERNAL line exchange, and hello sends one hand-marshalled Hello call and checks that a method
 * return comes back. Because the socket is nonblocking, every wait goes through waitFor and lasts
 * up to kAnswerMs. Afterwards the owner polls fd() and calls drain.
 */
#include "session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace guard {

namespace {

constexpr int kAnswerMs = 5000;

// "%2f" and the like in an address value.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      // Only a full two-digit hex escape is decoded; "%zz", or a '%' without two characters after
      // it, is copied as it stands.
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do r = poll(&p, 1, kAnswerMs);
  while (r < 0 && errno == EINTR);
  return r == 1 && (p.revents & events);
}

bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a send on a closed bus into an error instead of a SIGPIPE. EAGAIN from
    // the nonblocking socket waits for room, and a zero-byte send counts as failure so the loop
    // cannot spin.
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN && waitFor(fd, POLLOUT)) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one "\r\n"-ended line of the authentication exchange, byte by byte: nothing after it
// may be consumed before BEGIN.
bool readAuthLine(int fd, std::string& line) {
  line.clear();
  while (line.size() < 512) {
    char c;
    const ssize_t r = recv(fd, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN && waitFor(fd, POLLIN)) continue;
    if (r <= 0) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.push_back(c);
  }
  return false;
}

// Little-endian D-Bus marshalling of the one message sent.
class Writer {
 public:
  void pad(size_t to) {
    while (bytes.size() % to) bytes.push_back(0);
  }
  void byte(uint8_t b) { bytes.push_back(b); }
  void u32(uint32_t v) {
    pad(4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  // A header field is a struct, so it starts on an 8-byte boundary. It holds the code byte, then a
  // variant whose signature is the single type character (length 1, the character, a NUL), then
  // the value as a length-prefixed, NUL-ended string.
  void field(uint8_t code, char type, std::string_view value) {
    pad(8);
    byte(code);
    byte(1);
    byte(static_cast<uint8_t>(type));
    byte(0);
    string(value);
  }
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> helloMessage() {
  Writer w;
  w.byte('l');
  w.byte(1);  // method call
  w.byte(0);
  w.byte(1);  // protocol version
  w.u32(0);   // body length
  w.u32(1);   // serial
  w.u32(0);   // header fields' length, set below
  const size_t start = w.bytes.size();
  // Codes 1, 2, 3 and 6 are the D-Bus path, interface, member and destination, making this a call
  // to Hello on the bus itself.
  w.field(1, 'o', "/org/freedesktop/DBus");
  w.field(2, 's', "org.freedesktop.DBus");
  w.field(3, 's', "Hello");
  w.field(6, 's', "org.freedesktop.DBus");
  const auto length = static_cast<uint32_t>(w.bytes.size() - start);
  // The field array's length sits at bytes 12 to 15, after the four leading bytes, the body length
  // and the serial. It is patched little-endian once the fields are written.
  for (int i = 0; i < 4; ++i) w.bytes[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  w.pad(8);
  return w.bytes;
}

}  // namespace

SessionBus::~SessionBus() {
  if (fd_ >= 0) close(fd_);
}

bool SessionBus::connect(std::string_view addresses, std::string& error) {
  if (addresses.empty()) {
    error = "no session bus address";
    return false;
  }
  size_t i = 0;
  while (i <= addresses.size()) {
    size_t semi = addresses.find(';', i);
    if (semi == std::string_view::npos) semi = addresses.size();
    const auto one = addresses.substr(i, semi - i);
    // Addresses are tried in order. A failure at any step closes that socket before the next
    // address, and error keeps the most recent failure's message.
    if (!one.empty() && connectOne(one, error) && authenticate(error) && hello(error)) return true;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    i = semi + 1;
  }
  if (error.empty()) error = "no usable session bus address";
  return false;
}

bool SessionBus::connectOne(std::string_view address, std::string& error) {
  if (address.substr(0, 5) != "unix:") {
    error = "unsupported bus address";
    return false;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  socklen_t length = 0;
  bool found = false;
  std::string_view rest = address.substr(5);
  // Only the first path= or abstract= pair is used; other keys and pairs without '=' are skipped.
  while (!rest.empty() && !found) {
    size_t comma = rest.find(',');
    const auto pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = pair.substr(0, eq);
    const std::string value = unescape(pair.substr(eq + 1));
    const bool abstract = key == "abstract";
    if (key != "path" && !abstract) continue;
    // An abstract name leaves sun_path[0] as the initialiser's zero, and its length counts no
    // terminator, while a path counts its NUL. So path=/tmp/x gives offsetof(sun_path) + 6 + 1,
    // and abstract=x gives offsetof(sun_path) + 1 + 1.
    const size_t offset = abstract ? 1 : 0;
    if (value.empty() || value.size() + offset >= sizeof sa.sun_path) {
      error = "bus path too long";
      return false;
    }
    std::memcpy(sa.sun_path + offset, value.data(), value.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size() +
                                    (abstract ? 0 : 1));
    found = true;
  }
  if (!found) {
    error = "unsupported bus address";
    return false;
  }
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    error = std::string("session bus: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool SessionBus::authenticate(std::string& error) {
  std::string hexUid;
  // The EXTERNAL identity is the decimal uid, with each character written as two hex digits: uid
  // 1000 becomes "31303030".
  for (char c : std::to_string(getuid())) {
    static const char digits[] = "0123456789abcdef";
    hexUid.push_back(digits[(c >> 4) & 0xf]);
    hexUid.push_back(digits[c & 0xf]);
  }
  // The D-Bus protocol requires one NUL byte before the first authentication command.
  const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hexUid + "\r\n";
  std::string line;
  if (!sendAll(fd_, auth.data(), auth.size()) || !readAuthLine(fd_, line) ||
      line.rfind("OK ", 0) != 0) {
    error = "session bus refused authentication";
    return false;
  }
  const std::string begin = "BEGIN\r\n";
  if (!sendAll(fd_, begin.data(), begin.size())) {
    error = "session bus closed";
    return false;
  }
  return true;
}

bool SessionBus::hello(std::string& error) {
  const auto message = helloMessage();
  uint8_t header[16];
  size_t got = 0;
  if (sendAll(fd_, message.data(), message.size())) {
    while (got < sizeof header) {
      const ssize_t r = recv(fd_, header + got, sizeof header - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN && waitFor(fd_, POLLIN)) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
  }
  // The first message back answers Hello: a method return, not an error.
  if (got < sizeof header || header[1] != 2) {
    error = "session bus did not accept the connection";
    return false;
  }
  // Whatever else of the reply is already waiting is dropped. drain's result is ignored here, so a
  // close right after the reply shows up on the owner's next drain.
  drain();
  return true;
}

bool SessionBus::drain() {
  char buffer[4096];
  for (;;) {
    const ssize_t r = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    // Returns true once a read would block. A zero-byte read means the bus closed the connection,
    // and that or any other error returns false.
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace guard
