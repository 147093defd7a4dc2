// What the guard's block lets out and what it turns away, with the stand-in sing-box's tunnel
// device and marked packets, and how it lives beside other nftables users.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint16_t kServerPort = 8388;
constexpr const char* kMark = "4242";

std::string singBoxConfig(bool withIpv6) {
  const std::string addresses =
      withIpv6 ? R"(["192.0.2.129/30", "2001:db8:2::1/126"])" : R"(["192.0.2.129/30"])";
  return R"({"inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "kivaro0",
              "address": )" +
         addresses + R"(}],
            "outbounds": [{"type": "shadowsocks", "tag": "proxy", "server": "203.0.113.1",
              "server_port": 8388}, {"type": "direct", "tag": "direct"}],
            "route": {"default_mark": 4242}})";
}

// The stand-in sing-box in the client namespace with its device up and its marked packets on
// the way to the server.
class SingBox {
 public:
  SingBox(const NetnsLab& lab, const fs::path& config) : lab_(lab), config_(config) {}
  bool start() {
    process_.reset();
    process_ = std::make_unique<Spawned>(
        lab_.inClient({fakeSingBoxProgram().string(), "run", "-c", config_.string()}),
        std::vector<std::string>{"FAKE_SING_BOX_TUN=1", "FAKE_SING_BOX_SEND_MS=10"});
    return eventually([&] {
      return lab_.inClientRun({"ip", "link", "show", "kivaro0"}).exitCode == 0;
    });
  }
  Spawned& process() { return *process_; }

 private:
  const NetnsLab& lab_;
  fs::path config_;
  std::unique_ptr<Spawned> process_;
};

struct Rig {
  std::unique_ptr<NetnsLab> lab;
  TempDir dir;
  std::unique_ptr<SingBox> singBox;

  // False with `why` when the lab cannot be made here.
  bool make(std::string& why, bool withIpv6 = true) {
    lab = NetnsLab::make(why);
    if (!lab) return false;
    writeFile(dir.path() / "config.json", singBoxConfig(withIpv6));
    lab->count("server", "ip daddr 203.0.113.1 udp dport " + std::to_string(kServerPort));
    singBox = std::make_unique<SingBox>(*lab, dir.path() / "config.json");
    return true;
  }
};

uint64_t rejectedBy(LabGuard& guard) {
  auto status = guard.ask("status");
  if (!status) return 0;
  return std::stoull(status->substr(status->rfind(' ') + 1));
}

}  // namespace

// The same traffic with the local network allowed and not: only the tunnel, sing-box's own
// packets, DHCP, neighbour discovery and (when allowed) the local network get out; DNS never
// does, and what is turned away fails at once.
TEST(GuardBlock, LetsOutOnlyWhatTheTunnelNeeds) {
  Rig rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  NetnsLab& lab = *rig.lab;
  ASSERT_TRUE(rig.singBox->start()) << "the stand-in sing-box made no device";

  using K = Probe::Kind;
  std::vector<Probe> probes = NetnsLab::standardProbes();
  probes.push_back({"dhcp4", K::udp, "192.0.2.1", 67, false, 68});
  probes.push_back({"dhcp6", K::udp, "2001:db8:0:1::1", 547, false, 546});
  probes.push_back({"dhcp4-any-port", K::udp, NetnsLab::kServer4, 67, false, 0});
  probes.push_back({"tunnel", K::udp, "192.0.2.130", 9995, false, 0});
  lab.countProbes(probes);

  LabGuard guard(lab);
  ASSERT_TRUE(guard.ready());
  for (bool allowLan : {false, true}) {
    SCOPED_TRACE(allowLan ? "local network allowed" : "local network blocked");
    ASSERT_EQ(guard.ask(std::string("arm kivaro0 ") + kMark + (allowLan ? " 1" : " 0")), "ok");
    // Neighbour discovery has to work again for IPv6 to reach the router.
    lab.inClientRun({"ip", "neigh", "flush", "all"});
    const uint64_t rejectedBefore = rejectedBy(guard);
    lab.resetCounts();
    TrafficPlan plan;
    plan.probes = probes;
    plan.duration = 300ms;
    plan.roundsPerSecond = 50;
    const TrafficReport report = lab.send(plan);

    for (const char* blocked :
         {"udp4", "udp6", "tcp4", "tcp6", "bound4", "dns4", "dns6", "dnstcp4", "dhcp4-any-port"}) {
      SCOPED_TRACE(blocked);
      EXPECT_EQ(lab.counted(blocked), 0u);
      EXPECT_GT(report.attempts.at(blocked), 0);
      EXPECT_EQ(report.refused.at(blocked), report.attempts.at(blocked)) << "not refused at once";
    }
    for (const char* lan : {"lan4", "lan6"}) {
      SCOPED_TRACE(lan);
      if (allowLan) {
        EXPECT_GT(lab.counted(lan), 0u);
        EXPECT_EQ(report.refused.at(lan), 0);
      } else {
        EXPECT_EQ(lab.counted(lan), 0u);
      }
    }
    EXPECT_GT(lab.counted("dhcp4"), 0u);
    EXPECT_GT(lab.counted("dhcp6"), 0u);
    EXPECT_GT(lab.counted("nd"), 0u) << "no neighbour discovery";
    EXPECT_EQ(report.refused.at("tunnel"), 0) << "the tunnel's interface is blocked";
    EXPECT_GT(lab.counted("server"), 0u) << "sing-box's marked packets are blocked";
    EXPECT_GT(rejectedBy(guard), rejectedBefore) << "the status does not count rejections";
  }
}

// A tunnel with IPv4 only leaves IPv6 with no way but the physical link: nothing gets out
// there except neighbour discovery.
TEST(GuardBlock, AnIpv4OnlyTunnelLetsNoIpv6Out) {
  Rig rig;
  std::string why;
  if (!rig.make(why, false)) GTEST_SKIP() << why;
  NetnsLab& lab = *rig.lab;
  ASSERT_TRUE(rig.singBox->start());
  LabGuard guard(lab);
  ASSERT_TRUE(guard.ready());
  ASSERT_EQ(guard.ask(std::string("arm kivaro0 ") + kMark + " 0"), "ok");
  lab.inClientRun({"ip", "neigh", "flush", "all"});
  lab.resetCounts();

  std::vector<Probe> v6;
  for (const Probe& p : NetnsLab::standardProbes())
    if (p.address.find(':') != std::string::npos) v6.push_back(p);
  // Link-local and multicast too: the local network is not allowed.
  v6.push_back({"link-local", Probe::Kind::udp, "ff02::1", 9994, false, 0});
  TrafficPlan plan;
  plan.probes = v6;
  plan.duration = 300ms;
  plan.roundsPerSecond = 50;
  lab.send(plan);
  EXPECT_EQ(lab.counted("ipv6"), 0u) << "IPv6 other than neighbour discovery got out";
  EXPECT_GT(lab.counted("server"), 0u);
}

// Other firewall users cannot open the block, and the guard leaves their tables alone.
TEST(GuardBlock, HoldsBesideOtherTablesAndAFlush) {
  Rig rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  NetnsLab& lab = *rig.lab;
  const std::vector<Probe> probes = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999},
                                     {"udp6", Probe::Kind::udp, NetnsLab::kServer6, 9999}};
  lab.countProbes(probes);
  TrafficPlan plan;
  plan.probes = probes;
  plan.duration = 200ms;

  // Another tool's table that accepts everything, earlier in the same hook.
  ASSERT_EQ(lab.inClientRun({"nft",
                             "add table inet other; add chain inet other out { type filter hook "
                             "output priority -100; policy accept; }; add rule inet other out "
                             "counter accept"})
                .exitCode,
            0);
  const std::string other = lab.inClientRun({"nft", "list", "table", "inet", "other"}).out;

  LabGuard guard(lab);
  ASSERT_TRUE(guard.ready());
  ASSERT_EQ(guard.ask(std::string("arm kivaro0 ") + kMark + " 0"), "ok");
  ASSERT_EQ(guard.ask(std::string("arm kivaro0 ") + kMark + " 1"), "ok");
  lab.resetCounts();
  lab.send(plan);
  EXPECT_EQ(lab.counted("udp4") + lab.counted("udp6"), 0u) << "another table's accept opened it";
  // Its counter moved; nothing else in it did.
  const std::string otherAfter = lab.inClientRun({"nft", "list", "table", "inet", "other"}).out;
  auto withoutCounters = [](std::string text) {
    const auto at = text.find("counter packets");
    return at == std::string::npos ? text : text.substr(0, at);
  };
  EXPECT_EQ(withoutCounters(otherAfter), withoutCounters(other));

  const auto flushed = lab.inClientRun({"nft", "flush", "ruleset"});
  EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
  EXPECT_TRUE(guard.tableThere()) << "flush ruleset removed the block";
  EXPECT_NE(lab.inClientRun({"nft", "list", "table", "inet", "other"}).exitCode, 0);

  const auto deleted = lab.inClientRun({"nft", "delete", "table", "inet", "kivaro"});
  EXPECT_NE(deleted.exitCode, 0);
  EXPECT_THAT(deleted.err, HasSubstr("Operation not permitted"));
  const auto opened =
      lab.inClientRun({"nft", "insert", "rule", "inet", "kivaro", "output", "accept"});
  EXPECT_NE(opened.exitCode, 0) << "root changed the guard's chain";

  lab.resetCounts();
  lab.send(plan);
  EXPECT_EQ(lab.counted("udp4") + lab.counted("udp6"), 0u);
  EXPECT_THAT(*guard.ask("status"), HasSubstr("armed kivaro0 4242 1 "));
}

// The local network's real prefixes, as the kernel holds them; no persist flag, ever.
TEST(GuardBlock, TheRealLocalNetworkPrefixesAsRuleText) {
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  LabGuard guard(*lab, false);
  ASSERT_TRUE(guard.ready());
  ASSERT_EQ(guard.ask("arm kivaro0 4242 1"), "ok");
  const std::string text = guard.tableText();
  EXPECT_THAT(text, HasSubstr("flags owner"));
  EXPECT_THAT(text, Not(HasSubstr("persist")));
  for (const char* line :
       {"ip daddr 10.0.0.0/8 accept", "ip daddr 172.16.0.0/12 accept",
        "ip daddr 192.168.0.0/16 accept", "ip daddr 169.254.0.0/16 accept",
        "ip daddr 224.0.0.0/4 accept", "ip daddr 255.255.255.255 accept",
        "ip6 daddr fe80::/10 accept", "ip6 daddr fc00::/7 accept", "ip6 daddr ff00::/8 accept",
        "tcp dport 53 counter name \"rejected\" reject with tcp reset",
        "udp dport 853 counter name \"rejected\" reject with icmpx admin-prohibited"})
    EXPECT_THAT(text, HasSubstr(line));
  // DNS is turned away before any local prefix is let through.
  EXPECT_LT(text.find("udp dport 53 "), text.find("ip daddr 10.0.0.0/8"));
  EXPECT_THAT(text, Not(HasSubstr("198.51.100.0/24")));
}

// Killed and started again at once, the stand-in gets its device back and its marked packets
// keep passing the block.
TEST(GuardBlock, TheStandInSingBoxSurvivesQuickKills) {
  Rig rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  LabGuard guard(*rig.lab);
  ASSERT_TRUE(guard.ready());
  ASSERT_EQ(guard.ask(std::string("arm kivaro0 ") + kMark + " 0"), "ok");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(rig.singBox->start());
    rig.lab->resetCounts();
    EXPECT_TRUE(eventually([&] { return rig.lab->counted("server") > 0; }));
    rig.singBox->process().signal(SIGKILL);
    ASSERT_TRUE(rig.singBox->process().waitExit(5s).has_value());
  }
}

// As installed: an ordinary user's program with the file capability cap_net_admin and nothing
// else, loaded in secure-execution mode, still makes and owns the block.
TEST(GuardBlock, WorksWithOnlyItsFileCapability) {
  OtherUser user;
  if (!user.available()) GTEST_SKIP() << user.reason();
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const fs::path copy = dir.path() / "kivaro-guard";
  fs::copy_file(guardProgram(), copy);
  chmod(copy.c_str(), 0755);
  const auto granted = NetnsLab::run({"setcap", "cap_net_admin+ep", copy.string()});
  if (granted.exitCode != 0) GTEST_SKIP() << "setcap failed: " << granted.err;
  const fs::path folder = dir.path() / "state";
  fs::create_directory(folder);
  chmod(folder.c_str(), 0700);
  user.own(folder.string());
  const fs::path socket = folder / "guard.sock";

  Spawned guard(
      lab->inClient({"setpriv", "--reuid=" + std::to_string(user.uid()),
                     "--regid=" + std::to_string(user.gid()), "--clear-groups", "--inh-caps=-all",
                     "--", copy.string(), "--socket", socket.string()}),
      {});
  // Its own user asks; root would get no answer.
  auto askAsUser = [&](const std::string& line) -> std::string {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
          setresuid(user.uid(), user.uid(), user.uid()) != 0)
        _exit(3);
      auto answer = askGuard(socket, line + "\n");
      const std::string out = answer ? *answer : "(nothing listens)";
      (void)!write(fds[1], out.data(), out.size());
      _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return askAsUser("status") == "idle"; })) << askAsUser("status");
  EXPECT_EQ(askAsUser("arm kivaro0 4242 1"), "ok");
  EXPECT_THAT(lab->inClientRun({"nft", "list", "table", "inet", "kivaro"}).out,
              HasSubstr("flags owner"));
  // Only the one capability, effective.
  std::string effective;
  std::ifstream status("/proc/" + std::to_string(guard.pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("CapEff:", 0) == 0) effective = line.substr(line.find_first_not_of(" \t", 7));
  EXPECT_EQ(effective, "0000000000001000");
  EXPECT_EQ(askAsUser("disarm"), "ok");
  EXPECT_TRUE(guard.waitExit(5s).has_value());
  EXPECT_NE(lab->inClientRun({"nft", "list", "table", "inet", "kivaro"}).exitCode, 0);
}

// A container or VM the machine forwards for is held like the machine's own programs.
TEST(GuardBlock, ForwardedTrafficIsBlockedToo) {
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  const std::string& guest = lab->addGuest();
  const std::vector<Probe> probes = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999},
                                     {"udp6", Probe::Kind::udp, NetnsLab::kServer6, 9999},
                                     {"tcp4", Probe::Kind::tcpConnect, NetnsLab::kServer4, 9998}};
  lab->countProbes(probes);
  TrafficPlan plan;
  plan.probes = probes;
  plan.duration = 200ms;

  // The way through the client works...
  ASSERT_TRUE(eventually([&] {
    lab->send(plan, guest);
    return lab->counted("udp4") > 0 && lab->counted("udp6") > 0;
  })) << "the guest's traffic does not get through without the guard";

  // ...until the block holds it.
  LabGuard guard(*lab);
  ASSERT_TRUE(guard.ready());
  ASSERT_EQ(guard.ask(std::string("arm kivaro0 ") + kMark + " 1"), "ok");
  lab->resetCounts();
  const TrafficReport report = lab->send(plan, guest);
  EXPECT_EQ(lab->counted("udp4") + lab->counted("udp6") + lab->counted("tcp4"), 0u);
  EXPECT_GT(report.refused.at("tcp4"), 0) << "the guest's connections hang instead of failing";
}
