/*
 * Creates the tun device that a config's tun inbound names, brings it up with its addresses, and
 * can send marked UDP to the first outbound's server. open reads the config and returns a Tunnel
 * owning the device and socket descriptors, or nullopt with `error` filled. tick is then polled
 * from the main loop and sends one packet each interval. Move construction hands the descriptors
 * over so that only one object closes them.
 */
#include "tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace fake_sing_box {

namespace {

// Accepts "ADDR/LEN" only; without a slash the length is -1 and the address is refused. IPv6 goes
// through in6_ifreq with the interface index, and IPv4 through ifreq with the name.
bool setAddress(const std::string& name, const std::string& cidr, std::string& error) {
  const size_t slash = cidr.find('/');
  const std::string address = cidr.substr(0, slash);
  const int length = slash == std::string::npos ? -1 : std::atoi(cidr.c_str() + slash + 1);
  if (address.find(':') != std::string::npos) {
    in6_ifreq req{};
    if (inet_pton(AF_INET6, address.c_str(), &req.ifr6_addr) != 1 || length < 0 || length > 128) {
      error = "bad address " + cidr;
      return false;
    }
    req.ifr6_prefixlen = static_cast<uint32_t>(length);
    req.ifr6_ifindex = static_cast<int>(if_nametoindex(name.c_str()));
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ioctl(fd, SIOCSIFADDR, &req) == 0;
    if (!ok) error = "set " + cidr + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return ok;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  in->sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1 || length < 0 || length > 32) {
    error = "bad address " + cidr;
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ioctl(fd, SIOCSIFADDR, &req) == 0;
  if (ok) {
    // The same request is reused for the netmask after the address is set, so this order is
    // required. For /30 the mask is 0xFFFFFFFC, or 255.255.255.252. Length 0 is special-cased
    // because shifting a 32-bit value by 32 is undefined.
    in->sin_addr.s_addr = length == 0 ? 0 : htonl(~uint32_t(0) << (32 - length));
    ok = ioctl(fd, SIOCSIFNETMASK, &req) == 0;
  }
  if (!ok) error = "set " + cidr + ": " + std::strerror(errno);
  if (fd >= 0) close(fd);
  return ok;
}

// Reads the current flags first and only adds IFF_UP, so other flags stay as they were.
bool bringUp(const std::string& name, std::string& error) {
  ifreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    req.ifr_flags |= IFF_UP;
    ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) error = "link up: " + std::string(std::strerror(errno));
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

// Reads the effective capability mask as hex from the process status; with no CapEff line the
// answer is false.
bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    return caps & (1ULL << 12);  // CAP_NET_ADMIN
  }
  return false;
}

// Uses the first object inbound of type "tun", with "tun0" as the default name. A name of IFNAMSIZ
// characters or more is refused, because only IFNAMSIZ-1 characters fit in ifreq.
std::optional<Tunnel> Tunnel::open(const nlohmann::json& config, int sendEveryMs,
                                   std::string& error) {
  Tunnel t;
  nlohmann::json inbound;
  for (const auto& i : config.value("inbounds", nlohmann::json::array()))
    if (i.is_object() && i.value("type", "") == "tun") {
      inbound = i;
      break;
    }
  if (!inbound.is_object()) {
    error = "no tun inbound";
    return std::nullopt;
  }
  t.name_ = inbound.value("interface_name", "tun0");
  if (t.name_.empty() || t.name_.size() >= IFNAMSIZ) {
    error = "bad interface_name";
    return std::nullopt;
  }

  // The previous run's device goes with its process; one killed a moment ago may still be on
  // its way out.
  ifreq req{};
  std::strncpy(req.ifr_name, t.name_.c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Only EBUSY is retried, at 10 ms intervals for up to 201 attempts, which is about 2 seconds;
  // any other error fails at once. On every failure path the local Tunnel's destructor closes what
  // was opened.
  for (int attempt = 0;; ++attempt) {
    t.device_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (t.device_ >= 0 && ioctl(t.device_, TUNSETIFF, &req) == 0) break;
    const int why = errno;
    if (t.device_ >= 0) close(t.device_);
    t.device_ = -1;
    if (why != EBUSY || attempt >= 200) {
      error = t.name_ + ": " + std::strerror(why);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!bringUp(t.name_, error)) return std::nullopt;
  for (const auto& a : inbound.value("address", nlohmann::json::array()))
    if (a.is_string() && !setAddress(t.name_, a.get<std::string>(), error)) return std::nullopt;

  // Only the first outbound with a string "server" is used. If its address does not parse,
  // serverLength_ stays 0 and no socket is made.
  for (const auto& o : config.value("outbounds", nlohmann::json::array())) {
    if (!o.is_object() || !o.contains("server") || !o["server"].is_string()) continue;
    const std::string server = o["server"];
    const int port = o.value("server_port", 0);
    std::memset(&t.server_, 0, sizeof t.server_);
    if (server.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&t.server_);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, server.c_str(), &a->sin6_addr) == 1) t.serverLength_ = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&t.server_);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET, server.c_str(), &a->sin_addr) == 1) t.serverLength_ = sizeof *a;
    }
    break;
  }
  if (t.serverLength_ == 0) return t;  // nothing to send to: a device alone
  t.socket_ = socket(t.server_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A mark of 0, or no route object, means no SO_MARK is set.
  const uint32_t mark = config.contains("route") && config["route"].is_object()
                            ? config["route"].value("default_mark", 0u)
                            : 0u;
  if (t.socket_ < 0 ||
      (mark && setsockopt(t.socket_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)) {
    error = std::string("server socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Intervals below 1 ms are raised to 1, and next_ starts at now so the first tick sends at once.
  t.every_ = std::chrono::milliseconds(std::max(1, sendEveryMs));
  t.next_ = std::chrono::steady_clock::now();
  return t;
}

// Leaves -1 in the source so its destructor does not close descriptors now owned here.
Tunnel::Tunnel(Tunnel&& other) noexcept
    : name_(std::move(other.name_)),
      device_(std::exchange(other.device_, -1)),
      socket_(std::exchange(other.socket_, -1)),
      server_(other.server_),
      serverLength_(other.serverLength_),
      every_(other.every_),
      next_(other.next_) {}

Tunnel::~Tunnel() {
  if (socket_ >= 0) close(socket_);
  if (device_ >= 0) close(device_);
}

// The next send is scheduled from now rather than from the missed time, so a late tick sends one
// packet instead of a burst. The socket is non-blocking, so a full buffer only drops that packet,
// and the send result is ignored.
void Tunnel::tick() {
  if (socket_ < 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return;
  next_ = now + every_;
  static const char payload[] = "fake-sing-box";
  (void)sendto(socket_, payload, sizeof payload - 1, 0, reinterpret_cast<sockaddr*>(&server_),
               serverLength_);
}

}  // namespace fake_sing_box
