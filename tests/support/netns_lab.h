#pragma once

// A private network for tests that touch the firewall, routes or interfaces, so that the
// host's own never are. Two network namespaces joined by a veth pair:
//
//   client    192.0.2.2/26, 2001:db8:0:1::2/64 (default routes through the internet side), and
//             the "local network" 198.51.100.2/24, 2001:db8:1::2/64 on the same link
//   internet  192.0.2.1, 2001:db8:0:1::1, the local network's host 198.51.100.1 and
//             2001:db8:1::1, and "servers" 203.0.113.1/24 and 2001:db8:ff::1/64 on its loopback
//   guest     (addGuest: a container or VM the client forwards for) 192.0.2.66/26 and
//             2001:db8:3::2/64 behind the client's 192.0.2.65 and 2001:db8:3::1
//
// Use:
//   std::string why;
//   auto lab = NetnsLab::make(why);
//   if (!lab) GTEST_SKIP() << why;                       // not root, no netns, no nftables
//   auto argv = lab->inClient({"/path/prog", "arg"});    // "ip netns exec <client> ..."
//   lab->countProbes(probes);                            // a counter on the internet side each
//   auto report = lab->send(plan);                       // traffic from the client side
//   EXPECT_EQ(lab->counted("udp4"), 0u);
//
// Programs and traffic run inside the client namespace as child processes (`ip netns exec` or
// a fork that joins the namespace before doing anything else): a thread of this process never
// changes namespace, so GLib's worker threads are never caught on the wrong side. Everything
// the lab made goes with it, and a lab left behind by a test process that died is removed by
// the next one.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivaro::test {

// One kind of packet the traffic sender sends every round.
struct Probe {
  enum class Kind { udp, tcpConnect, boundUdp };
  std::string name;  // the counter's name on the internet side too
  Kind kind = Kind::udp;
  std::string address;  // IPv4 or IPv6 literal
  uint16_t port = 0;
  bool once = false;        // sent in the first round only
  uint16_t sourcePort = 0;  // bound first when set (DHCP's own ports)
};

struct TrafficPlan {
  std::vector<Probe> probes;
  std::chrono::milliseconds duration{1000};
  int roundsPerSecond = 100;
};

// What the sender saw: per probe, how many it tried and how many the system turned away at
// once (a send failing, a connection refused).
struct TrafficReport {
  std::map<std::string, int> attempts;
  std::map<std::string, int> refused;
};

class NetnsLab {
 public:
  static constexpr const char* kServer4 = "203.0.113.1";
  static constexpr const char* kServer6 = "2001:db8:ff::1";
  static constexpr const char* kLanHost4 = "198.51.100.1";
  static constexpr const char* kLanHost6 = "2001:db8:1::1";
  // What KIVARO_GUARD_TEST_LAN takes for the local network.
  static constexpr const char* kLanPrefixes = "198.51.100.0/24,2001:db8:1::/48";
  static constexpr const char* kLink = "veth0";

  // A lab, or none with `why` set when this machine cannot make one.
  static std::unique_ptr<NetnsLab> make(std::string& why);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  const std::string& clientNs() const { return client_; }
  const std::string& internetNs() const { return internet_; }
  // `argv` run inside a namespace.
  std::vector<std::string> inClient(std::vector<std::string> argv) const;
  std::vector<std::string> inInternet(std::vector<std::string> argv) const;

  struct Result {
    int exitCode = -1;
    std::string out, err;
  };
  // Runs to its end; exit code 128+N when killed by signal N.
  static Result run(const std::vector<std::string>& argv);
  Result inClientRun(std::vector<std::string> argv) const { return run(inClient(std::move(argv))); }

  // A third namespace behind the client, which forwards its traffic (as for a container or a
  // VM); its name, for startSending.
  const std::string& addGuest();

  // A persistent tun device in the client namespace, up, with these addresses (CIDR).
  void addTunDevice(const std::string& name, const std::vector<std::string>& addresses) const;

  // The standard probes: UDP and TCP to the servers over IPv4 and IPv6, DNS (UDP and TCP, port
  // 53) to the local network's host, UDP to that host, and one send bound to the link.
  static std::vector<Probe> standardProbes();
  // A counter on the internet side for packets matching `match` (nft syntax), e.g.
  // "ip daddr 203.0.113.1 udp dport 9999".
  void count(const std::string& name, const std::string& match) const;
  // One counter per probe, matching its address, protocol and port.
  void countProbes(const std::vector<Probe>& probes) const;
  // Packets counted so far; besides the named counters, "ipv4", "ipv6" (IPv6 except neighbour
  // discovery) and "nd" are always there.
  uint64_t counted(const std::string& name) const;
  void resetCounts() const;

  // Sends `plan` from the client namespace (or `ns`, a guest's) and waits for the end.
  TrafficReport send(const TrafficPlan& plan, const std::string& ns = "") const;
  // The same in the background: wait() collects the report.
  class Sender {
   public:
    ~Sender();
    TrafficReport wait();

   private:
    friend class NetnsLab;
    pid_t pid_ = -1;
    int pipe_ = -1;
  };
  std::unique_ptr<Sender> startSending(const TrafficPlan& plan, const std::string& ns = "") const;

 private:
  NetnsLab() = default;
  bool build(std::string& why);

  std::string client_, internet_, guest_;
  bool made_ = false;
};

}  // namespace kivaro::test
