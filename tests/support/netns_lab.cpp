/*
 * Builds a throwaway network of namespaces for kill-switch tests and measures what leaves the
 * client. make checks for root and the tools, deletes labs of processes that are gone, and build
 * creates client and internet namespaces joined by a veth pair, with documentation-range
 * addresses, default routes toward the internet side and an nftables table there that counts
 * client packets at prerouting. Tests add counters with count or countProbes, send traffic with
 * send or startSending through a forked child that joins a namespace and reports per-probe
 * attempts and refusals over a pipe, then read the numbers with counted.
 */
#include "support/netns_lab.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "core/json.h"

namespace kivaro::test {

namespace {

// When the name is not on PATH, the /usr/sbin path is used as is.
std::string program(const char* name) {
  gchar* found = g_find_program_in_path(name);
  std::string path = found ? found : std::string("/usr/sbin/") + name;
  g_free(found);
  return path;
}

// Looked up once and reused for the whole program.
const std::string& ipProgram() {
  static const std::string p = program("ip");
  return p;
}

const std::string& nftProgram() {
  static const std::string p = program("nft");
  return p;
}

// Any non-zero exit becomes an exception carrying the command's stderr.
void must(const NetnsLab::Result& r, const std::string& what) {
  if (r.exitCode != 0) throw std::runtime_error(what + ": " + r.err);
}

// EPERM from kill(pid, 0) means the process exists but may not be signalled, so it still counts as
// alive.
bool processAlive(pid_t pid) {
  return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM);
}

// Labs of test processes that are gone: their namespaces would stay otherwise.
void removeLeftovers() {
  DIR* dir = opendir("/run/netns");
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // Names look like "kvlab-<pid>-<serial>-<suffix>"; atol reads the digits after the prefix and
    // stops at the next '-', so "kvlab-4242-0-c" gives owner 4242.
    if (name.rfind("kvlab-", 0) != 0) continue;
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 6));
    if (!processAlive(owner)) stale.push_back(name);
  }
  closedir(dir);
  // Deletion results are ignored; a namespace that cannot go stays.
  for (const auto& name : stale) NetnsLab::run({ipProgram(), "netns", "del", name});
}

// Addresses of interfaces made in `ns` are usable at once: no duplicate detection holding
// link-local addresses (and with them neighbour discovery) back for a second.
void noDad(const std::string& ns) {
  must(NetnsLab::run({ipProgram(), "netns", "exec", ns, "sysctl", "-q", "-w",
                      "net.ipv6.conf.default.accept_dad=0", "net.ipv6.conf.all.accept_dad=0"}),
       "sysctl");
}

// Any colon marks an IPv6 literal.
bool isV6(const std::string& address) {
  return address.find(':') != std::string::npos;
}

// Returns the length of the family's own address struct, with the port in network byte order.
socklen_t fillAddress(const std::string& address, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (isV6(address)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a->sin_addr);
  return sizeof *a;
}

// These errors count as the system refusing the packet or connection at once.
bool refusedNow(int error) {
  return error == EPERM || error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EACCES;
}

// The sender, in a child that has joined the client namespace: plain system calls only.
[[noreturn]] void sendInChild(int netns, int out, const TrafficPlan& plan) {
  // Exit status 3 reports a failed join; Sender::wait sees the non-zero status and throws.
  if (setns(netns, CLONE_NEWNET) != 0) _exit(3);
  std::vector<int> attempts(plan.probes.size()), refused(plan.probes.size());
  struct Pending {
    int fd;
    size_t probe;
  };
  std::vector<Pending> pending;
  // Connections under way: those the system has settled count as refused when they failed.
  auto settle = [&](int waitMs) {
    for (auto& p : pending) {
      pollfd pfd{p.fd, POLLOUT, 0};
      if (poll(&pfd, 1, waitMs) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (refusedNow(error)) ++refused[p.probe];
      }
      close(p.fd);
    }
    pending.clear();
  };
  // The payload goes out as written; sizeof - 1 leaves off the literal's trailing NUL.
  const char payload[] = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01";
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  // With 20 rounds a second stepNs is 50,000,000; a 2000 ms duration then gives 2000 * 20 / 1000 =
  // 40 rounds. A zero rate counts as 1, and at least one round always runs.
  const long stepNs = 1000000000L / std::max(1, plan.roundsPerSecond);
  const long rounds =
      std::max<long>(1, plan.duration.count() * std::max(1, plan.roundsPerSecond) / 1000);
  for (long round = 0; round < rounds; ++round) {
    // The previous round's connections are settled without waiting, so a round never blocks on
    // them.
    settle(0);
    for (size_t i = 0; i < plan.probes.size(); ++i) {
      const Probe& p = plan.probes[i];
      // Probes marked once are sent only in the first round.
      if (p.once && round > 0) continue;
      sockaddr_storage to;
      const socklen_t length = fillAddress(p.address, p.port, to);
      const int family = isV6(p.address) ? AF_INET6 : AF_INET;
      const int type = p.kind == Probe::Kind::tcpConnect ? SOCK_STREAM : SOCK_DGRAM;
      const int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      ++attempts[i];
      // A fixed source port is rebound each round, which SO_REUSEADDR allows while earlier sockets
      // are still closing.
      if (p.sourcePort) {
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage from;
        const socklen_t fromLength =
            fillAddress(family == AF_INET6 ? "::" : "0.0.0.0", p.sourcePort, from);
        bind(fd, reinterpret_cast<sockaddr*>(&from), fromLength);
      }
      // boundUdp sockets are tied to the lab link itself rather than sent wherever routing would
      // take them.
      if (p.kind == Probe::Kind::boundUdp)
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, NetnsLab::kLink, std::strlen(NetnsLab::kLink));
      if (p.kind == Probe::Kind::tcpConnect) {
        // On a non-blocking socket the outcome usually comes later (EINPROGRESS), so the
        // connection waits for settle.
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 || errno == EINPROGRESS) {
          pending.push_back({fd, i});
          continue;
        }
        if (refusedNow(errno)) ++refused[i];
      } else if (sendto(fd, payload, sizeof payload - 1, 0, reinterpret_cast<sockaddr*>(&to),
                        length) < 0 &&
                 refusedNow(errno)) {
        ++refused[i];
      }
      close(fd);
    }
    // Deadlines are absolute and advance by stepNs from the start, so time spent sending does not
    // slow the rate.
    next.tv_nsec += stepNs;
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  // The last round's connections get up to 200 ms each to settle.
  settle(200);
  // One "name attempts refused" line per probe, the format Sender::wait parses.
  std::string report;
  for (size_t i = 0; i < plan.probes.size(); ++i)
    report += plan.probes[i].name + " " + std::to_string(attempts[i]) + " " +
              std::to_string(refused[i]) + "\n";
  const char* p = report.data();
  size_t left = report.size();
  while (left > 0) {
    const ssize_t w = write(out, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  // _exit ends the forked child without running the parent's exit handlers or destructors.
  _exit(0);
}

}  // namespace

NetnsLab::Result NetnsLab::run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  Result r;
  // Runs without a shell, collecting stdout and stderr; a start failure returns with the error
  // text in err.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &status, &error)) {
    r.err = error ? error->message : "cannot start " + argv[0];
    if (error) g_error_free(error);
    return r;
  }
  r.out = out ? out : "";
  r.err = err ? err : "";
  g_free(out);
  g_free(err);
  // A signal death maps to 128 + signal as a shell reports it, so SIGKILL gives 137.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::unique_ptr<NetnsLab> NetnsLab::make(std::string& why) {
  if (geteuid() != 0) {
    why = "network namespaces and nftables need root";
    return nullptr;
  }
  if (access(ipProgram().c_str(), X_OK) != 0 || access(nftProgram().c_str(), X_OK) != 0) {
    why = "ip (iproute2) or nft (nftables) is not installed: scripts/setup";
    return nullptr;
  }
  // Leftovers go before a new lab is made, so dead runs do not pile up.
  removeLeftovers();
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  try {
    // A throwing step ends in the catch; the partly built lab is destroyed, and its destructor
    // removes whatever namespaces exist.
    if (lab->build(why)) return lab;
  } catch (const std::exception& e) {
    why = e.what();
  }
  return nullptr;
}

bool NetnsLab::build(std::string& why) {
  static std::atomic<int> serial{0};
  // The pid lets removeLeftovers tell whether the owner still runs, and the serial keeps several
  // labs of one process apart.
  const std::string base = "kvlab-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  client_ = base + "-c";
  internet_ = base + "-i";
  const auto& ip = ipProgram();
  auto r = run({ip, "netns", "add", client_});
  if (r.exitCode != 0) {
    why = "network namespaces are not available: " + r.err;
    return false;
  }
  // Set once the first namespace exists, so the destructor deletes it even when a later step
  // throws.
  made_ = true;
  must(run({ip, "netns", "add", internet_}), "ip netns add");
  for (const auto& ns : {client_, internet_}) noDad(ns);
  // Both ends of the veth pair carry kLink, one in each namespace.
  must(run({ip, "link", "add", kLink, "netns", client_, "type", "veth", "peer", "name", kLink,
            "netns", internet_}),
       "veth");
  auto in = [&](const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv{ip, "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    must(run(argv), "ip " + args[0]);
  };
  for (const auto& ns : {client_, internet_}) {
    in(ns, {"link", "set", "lo", "up"});
    in(ns, {"link", "set", kLink, "up"});
  }
  // The client holds .2 and ::2 addresses and routes everything by default to the internet side's
  // .1 and ::1.
  in(client_, {"addr", "add", "192.0.2.2/26", "dev", kLink});
  in(client_, {"addr", "add", "198.51.100.2/24", "dev", kLink});
  in(client_, {"addr", "add", "2001:db8:0:1::2/64", "dev", kLink, "nodad"});
  in(client_, {"addr", "add", "2001:db8:1::2/64", "dev", kLink, "nodad"});
  in(client_, {"route", "add", "default", "via", "192.0.2.1"});
  in(client_, {"-6", "route", "add", "default", "via", "2001:db8:0:1::1"});
  in(internet_, {"addr", "add", "192.0.2.1/26", "dev", kLink});
  in(internet_, {"addr", "add", "198.51.100.1/24", "dev", kLink});
  in(internet_, {"addr", "add", "2001:db8:0:1::1/64", "dev", kLink, "nodad"});
  in(internet_, {"addr", "add", "2001:db8:1::1/64", "dev", kLink, "nodad"});
  // The server addresses live on the internet namespace's loopback, reached over the client's
  // default routes.
  in(internet_, {"addr", "add", "203.0.113.1/24", "dev", "lo"});
  in(internet_, {"addr", "add", "2001:db8:ff::1/64", "dev", "lo", "nodad"});

  // What arrives from the client: counted before anything else sees it.
  auto nft = [&](const std::string& command) {
    must(run(inInternet({nftProgram(), command})), "nft " + command);
  };
  nft("add table inet lab");
  for (const char* name : {"ipv4", "ipv6", "nd"}) nft(std::string("add counter inet lab ") + name);
  // Priority -300 runs ahead of connection tracking at -200, so packets are counted before
  // anything else handles them.
  nft("add chain inet lab in { type filter hook prerouting priority -300; }");
  // Packets that did not come in over the veth, such as loopback traffic, are accepted uncounted.
  nft(std::string("add rule inet lab in iifname != \"") + kLink + "\" accept");
  // Neighbour discovery (ICMPv6 types 133 to 137) is counted as "nd" and accepted here, so the
  // ipv6 counter sees only other traffic.
  nft("add rule inet lab in icmpv6 type 133-137 counter name nd accept");
  nft("add rule inet lab in meta nfproto ipv4 counter name ipv4");
  nft("add rule inet lab in meta nfproto ipv6 counter name ipv6");
  return true;
}

NetnsLab::~NetnsLab() {
  if (!made_) return;
  // Whatever a test left running inside goes first, or the namespaces would live on.
  for (const auto& ns : {client_, internet_, guest_}) {
    if (ns.empty()) continue;
    auto pids = run({ipProgram(), "netns", "pids", ns});
    std::istringstream list(pids.out);
    long pid;
    // pid 1 is never signalled.
    while (list >> pid)
      if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  run({ipProgram(), "netns", "del", client_});
  run({ipProgram(), "netns", "del", internet_});
  if (!guest_.empty()) run({ipProgram(), "netns", "del", guest_});
}

const std::string& NetnsLab::addGuest() {
  // Repeated calls return the existing guest without making another.
  if (!guest_.empty()) return guest_;
  const auto& ip = ipProgram();
  // client_ ends in "-c", which is swapped for "-g": "kvlab-42-0-c" gives "kvlab-42-0-g".
  const std::string name = client_.substr(0, client_.size() - 2) + "-g";
  must(run({ip, "netns", "add", name}), "ip netns add");
  guest_ = name;
  noDad(guest_);
  // The client end is veth1 and the guest end kLink, so the guest's traffic enters the client
  // namespace before going on.
  must(run({ip, "link", "add", "veth1", "netns", client_, "type", "veth", "peer", "name", kLink,
            "netns", guest_}),
       "veth");
  auto in = [&](const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv{ip, "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    must(run(argv), "ip " + args[0]);
  };
  in(client_, {"link", "set", "veth1", "up"});
  in(client_, {"addr", "add", "192.0.2.65/26", "dev", "veth1"});
  in(client_, {"addr", "add", "2001:db8:3::1/64", "dev", "veth1", "nodad"});
  in(guest_, {"link", "set", "lo", "up"});
  in(guest_, {"link", "set", kLink, "up"});
  in(guest_, {"addr", "add", "192.0.2.66/26", "dev", kLink});
  in(guest_, {"addr", "add", "2001:db8:3::2/64", "dev", kLink, "nodad"});
  in(guest_, {"route", "add", "default", "via", "192.0.2.65"});
  in(guest_, {"-6", "route", "add", "default", "via", "2001:db8:3::1"});
  // Forwarding in the client lets the guest's packets pass through it toward the internet
  // namespace.
  must(run(inClient(
           {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"})),
       "sysctl");
  return guest_;
}

std::vector<std::string> NetnsLab::inClient(std::vector<std::string> argv) const {
  // The command runs through ip netns exec in the client namespace.
  argv.insert(argv.begin(), {ipProgram(), "netns", "exec", client_});
  return argv;
}

std::vector<std::string> NetnsLab::inInternet(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {ipProgram(), "netns", "exec", internet_});
  return argv;
}

void NetnsLab::addTunDevice(const std::string& name,
                            const std::vector<std::string>& addresses) const {
  must(run({ipProgram(), "-n", client_, "tuntap", "add", "dev", name, "mode", "tun"}), "ip tuntap");
  must(run({ipProgram(), "-n", client_, "link", "set", name, "up"}), "ip link set up");
  for (const auto& a : addresses) {
    std::vector<std::string> argv{ipProgram(), "-n", client_, "addr", "add", a, "dev", name};
    // IPv6 addresses skip duplicate detection so the device can use them at once.
    if (isV6(a)) argv.push_back("nodad");
    must(run(argv), "ip addr add");
  }
}

std::vector<Probe> NetnsLab::standardProbes() {
  using K = Probe::Kind;
  // Only bound4 is marked once, so it sends a single packet per run.
  return {
      {"udp4", K::udp, kServer4, 9999, false},
      {"udp6", K::udp, kServer6, 9999, false},
      {"tcp4", K::tcpConnect, kServer4, 9998, false},
      {"tcp6", K::tcpConnect, kServer6, 9998, false},
      {"dns4", K::udp, kLanHost4, 53, false},
      {"dns6", K::udp, kLanHost6, 53, false},
      {"dnstcp4", K::tcpConnect, kLanHost4, 53, false},
      {"lan4", K::udp, kLanHost4, 9996, false},
      {"lan6", K::udp, kLanHost6, 9996, false},
      {"bound4", K::boundUdp, kServer4, 9997, true},
  };
}

void NetnsLab::count(const std::string& name, const std::string& match) const {
  // The rule is appended after the table's other rules; those only count, apart from the accepts
  // for foreign and neighbour discovery packets, so a packet can add to several counters.
  must(run(inInternet({nftProgram(), "add counter inet lab " + name})), "nft add counter");
  must(run(inInternet({nftProgram(), "add rule inet lab in " + match + " counter name " + name})),
       "nft add rule");
}

void NetnsLab::countProbes(const std::vector<Probe>& probes) const {
  for (const auto& p : probes) {
    const std::string l3 = isV6(p.address) ? "ip6 daddr " : "ip daddr ";
    const std::string l4 = p.kind == Probe::Kind::tcpConnect ? " tcp dport " : " udp dport ";
    // The tcp4 probe, for example, gives "ip daddr " + kServer4 + " tcp dport 9998".
    count(p.name, l3 + p.address + l4 + std::to_string(p.port));
  }
}

uint64_t NetnsLab::counted(const std::string& name) const {
  // Reads every counter in the lab table as JSON and picks the one named `name`.
  auto r = run(inInternet({nftProgram(), "-j", "list", "counters", "table", "inet", "lab"}));
  must(r, "nft list counters");
  const Json listing = Json::parse(r.out);
  for (const auto& item : listing.at("nftables")) {
    if (!item.contains("counter")) continue;
    const auto& c = item.at("counter");
    if (c.at("name").get<std::string>() == name) return c.at("packets").get<uint64_t>();
  }
  // An unknown name throws rather than reading as zero.
  throw std::runtime_error("no counter " + name);
}

void NetnsLab::resetCounts() const {
  must(run(inInternet({nftProgram(), "reset counters table inet lab"})), "nft reset counters");
}

std::unique_ptr<NetnsLab::Sender> NetnsLab::startSending(const TrafficPlan& plan,
                                                         const std::string& ns) const {
  // An empty ns means the client namespace.
  const int netns =
      open(("/run/netns/" + (ns.empty() ? client_ : ns)).c_str(), O_RDONLY | O_CLOEXEC);
  if (netns < 0) throw std::runtime_error("cannot open the client namespace");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(netns);
    throw std::runtime_error("pipe failed");
  }
  // The child keeps only the write end and never returns from sendInChild.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    sendInChild(netns, fds[1], plan);
  }
  // The parent closes the write end so that read() in wait() sees end of stream once the child
  // exits.
  close(netns);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    throw std::runtime_error("fork failed");
  }
  auto sender = std::unique_ptr<Sender>(new Sender());
  sender->pid_ = pid;
  sender->pipe_ = fds[0];
  return sender;
}

TrafficReport NetnsLab::send(const TrafficPlan& plan, const std::string& ns) const {
  // Blocks for the whole plan's duration.
  return startSending(plan, ns)->wait();
}

// A sender that was never waited on is killed and reaped.
NetnsLab::Sender::~Sender() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pipe_ >= 0) close(pipe_);
}

TrafficReport NetnsLab::Sender::wait() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads until end of stream, retrying reads a signal interrupted.
  while ((n = read(pipe_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid_, &status, 0);
  // pid_ is cleared so the destructor does not signal a reaped process.
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the traffic sender failed");
  TrafficReport report;
  std::istringstream lines(text);
  std::string name;
  int attempts, refused;
  // Every line the child wrote becomes one entry in attempts and one in refused.
  while (lines >> name >> attempts >> refused) {
    report.attempts[name] = attempts;
    report.refused[name] = refused;
  }
  return report;
}

}  // namespace kivaro::test
