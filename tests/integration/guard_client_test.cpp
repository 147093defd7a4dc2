// LinuxTunnelGuard against the real kivaro-guard, started inside a lab's client namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "vpn/linux_tunnel_guard.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

std::string errorOf(Task<void> task) {
  try {
    runUntilDone(std::move(task));
  } catch (const GuardError& e) {
    return e.what();
  }
  return "";
}

// A state folder, a private session bus and the guard's path, which runs the built guard in
// the lab's client namespace.
struct ClientRig {
  std::unique_ptr<NetnsLab> lab;
  TempDir state, session;
  std::unique_ptr<PrivateBus> bus;
  fs::path wrapper;

  bool make(std::string& why) {
    lab = NetnsLab::make(why);
    if (!lab) return false;
    chmod(state.path().c_str(), 0700);
    bus = std::make_unique<PrivateBus>(session.path());
    if (!bus->ok()) {
      why = "dbus-daemon did not start";
      return false;
    }
    wrapper = state.path() / "guard-in-lab";
    writeScript(wrapper, "exec ip netns exec " + lab->clientNs() + " " + guardProgram().string() +
                             " \"$@\"");
    return true;
  }
  fs::path socket() const { return state.path() / "guard.sock"; }
  LinuxTunnelGuardOptions options(std::shared_ptr<ProcessRunner> runner = nullptr) const {
    LinuxTunnelGuardOptions o;
    o.runner = std::move(runner);
    o.guardPath = wrapper;
    o.socketPath = socket();
    const std::string address = bus->address();
    o.getenv = [address](const std::string& name) -> std::optional<std::string> {
      if (name == "DBUS_SESSION_BUS_ADDRESS") return address;
      return std::nullopt;
    };
    o.childEnvironment = {{"DBUS_SESSION_BUS_ADDRESS", address},
                          {"KIVARO_GUARD_TEST_LAN", NetnsLab::kLanPrefixes}};
    o.startMode = GuardStartMode::detached;
    return o;
  }
  bool tableThere() const {
    return lab->inClientRun({"nft", "list", "table", "inet", "kivaro"}).exitCode == 0;
  }
};

}  // namespace

// Arming starts the guard; re-arming replaces the rules with no moment open; the status
// counts what was turned away; disarming ends the guard and with it the block.
TEST(GuardClient, ArmsReArmsWithoutAGapCountsAndDisarms) {
  ClientRig rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  auto guard = LinuxTunnelGuard::create(rig.options());
  bool lost = false;
  auto subscription = guard->onLost([&] { lost = true; });

  EXPECT_EQ(runUntilDone(guard->status()), std::nullopt);
  const GuardRules first{"kivaro0", 4242, true};
  runUntilDone(guard->arm(first));
  auto status = runUntilDone(guard->status());
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->armed);
  EXPECT_EQ(status->rules, first);

  const std::vector<Probe> probes = {{"udp4", Probe::Kind::udp, NetnsLab::kServer4, 9999},
                                     {"udp6", Probe::Kind::udp, NetnsLab::kServer6, 9999}};
  rig.lab->countProbes(probes);
  TrafficPlan plan;
  plan.probes = probes;
  plan.duration = 1500ms;
  plan.roundsPerSecond = 250;
  auto sender = rig.lab->startSending(plan);
  GuardRules rules = first;
  for (int i = 0; i < 20; ++i) {
    rules.allowLan = !rules.allowLan;
    rules.interface = i % 2 ? "kivaro0" : "kivaro1";
    runUntilDone(guard->arm(rules));
  }
  const TrafficReport report = sender->wait();
  EXPECT_GT(report.attempts.at("udp4"), 0);
  EXPECT_EQ(rig.lab->counted("udp4") + rig.lab->counted("udp6"), 0u)
      << "traffic got out while the rules were replaced";
  status = runUntilDone(guard->status());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->rules, rules);
  EXPECT_GE(status->rejected,
            static_cast<uint64_t>(report.attempts.at("udp4") + report.attempts.at("udp6")));

  runUntilDone(guard->disarm());
  EXPECT_FALSE(rig.tableThere());
  EXPECT_EQ(runUntilDone(guard->status()), std::nullopt);
  EXPECT_FALSE(fs::exists(rig.socket())) << "the guard left its socket behind";
  // Nothing to do the second time.
  runUntilDone(guard->disarm());
  runUntil([] { return false; }, 200ms);
  EXPECT_FALSE(lost) << "a disarm was taken for a loss";
}

// A guard killed behind the client's back is reported by the object that armed it and by one
// that found it armed; the next arm starts a new one.
TEST(GuardClient, TellsWhenTheGuardIsKilled) {
  ClientRig rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  auto armer = LinuxTunnelGuard::create(rig.options());
  runUntilDone(armer->arm({"kivaro0", 4242, false}));
  // As after a crash of the client: a new client finds the block.
  auto finder = LinuxTunnelGuard::create(rig.options());
  auto found = runUntilDone(finder->status());
  ASSERT_TRUE(found && found->armed);
  int armerLost = 0, finderLost = 0;
  auto a = armer->onLost([&] { ++armerLost; });
  auto f = finder->onLost([&] { ++finderLost; });

  const pid_t pid = listenerOf(rig.socket());
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(runUntil([&] { return armerLost == 1 && finderLost == 1; }, 10s));
  EXPECT_FALSE(rig.tableThere());

  runUntilDone(armer->arm({"kivaro0", 4242, false}));
  EXPECT_TRUE(rig.tableThere());
  EXPECT_NE(listenerOf(rig.socket()), pid);
  runUntilDone(finder->disarm());
  runUntil([] { return false; }, 200ms);
  // The armer's guard went by someone else's disarm: for it, that is a loss; no second one.
  EXPECT_EQ(armerLost, 2);
  EXPECT_EQ(finderLost, 1);
}

// Where a user service manager answers, the guard becomes a transient user unit.
TEST(GuardClient, StartsAsAUserUnitWhereAServiceManagerAnswers) {
  ClientRig rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  auto runner = std::make_shared<StandinRunner>();
  const fs::path record = rig.state.path() / "systemd-run.args";
  runner->programs["systemctl"] = rig.state.path() / "systemctl";
  runner->programs["systemd-run"] = rig.state.path() / "systemd-run";
  writeScript(runner->programs["systemctl"], "exit 0");
  // Like the service manager, it starts the program on its own and returns.
  writeScript(runner->programs["systemd-run"],
              "printf '%s\\n' \"$@\" > '" + record.string() +
                  "'\nwhile [ \"$1\" != -- ]; do shift; done; shift\n"
                  "env -u KIVARO_GUARD_TEST_LAN \"$@\" >/dev/null 2>&1 &\nexit 0");
  auto options = rig.options(runner);
  options.startMode = GuardStartMode::automatic;
  auto guard = LinuxTunnelGuard::create(options);
  runUntilDone(guard->arm({"kivaro0", 4242, true}));
  EXPECT_EQ(readFile(record), "--user\n--quiet\n--collect\n--unit\nkivaro-guard\n--\n" +
                                  rig.wrapper.string() + "\n--socket\n" + rig.socket().string() +
                                  "\n");
  EXPECT_TRUE(runner->detached.empty());
  EXPECT_TRUE(rig.tableThere());
  runUntilDone(guard->disarm());
  EXPECT_FALSE(rig.tableThere());
}

TEST(GuardClient, WhatCannotWorkFailsWithAReason) {
  TempDir state;
  chmod(state.path().c_str(), 0700);
  LinuxTunnelGuardOptions options;
  options.guardPath = state.path() / "missing-guard";
  options.socketPath = state.path() / "guard.sock";
  options.startMode = GuardStartMode::detached;
  options.getenv = [](const std::string&) -> std::optional<std::string> {
    return "unix:path=/nonexistent";
  };
  options.startLimit = 500ms;
  auto guard = LinuxTunnelGuard::create(options);
  EXPECT_THAT(errorOf(guard->arm({"kivaro0", 4242, true})), HasSubstr("cannot start the guard"));

  // Nothing that could smuggle a second request into the line is ever sent.
  for (const GuardRules& bad :
       {GuardRules{"kivaro0\ndisarm", 4242, true}, GuardRules{"a b", 4242, true},
        GuardRules{"", 4242, true}, GuardRules{"0123456789abcdef", 4242, true},
        GuardRules{"kivaro0", 0, true}})
    EXPECT_THROW(LinuxTunnelGuard::armRequest(bad), GuardError) << bad.interface;

  options.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  options.guardPath = guardProgram();
  auto noBus = LinuxTunnelGuard::create(options);
  EXPECT_THAT(errorOf(noBus->arm({"kivaro0", 4242, true})), HasSubstr("no session bus"));

  // A guard that does not start in time.
  TempDir bin;
  writeScript(bin.path() / "silent-guard", "exit 0");
  options.guardPath = bin.path() / "silent-guard";
  options.getenv = [](const std::string&) -> std::optional<std::string> {
    return "unix:path=/nonexistent";
  };
  auto silent = LinuxTunnelGuard::create(options);
  EXPECT_THAT(errorOf(silent->arm({"kivaro0", 4242, true})), HasSubstr("did not start"));
}

TEST(GuardClient, ReadsTheStatusLine) {
  using L = LinuxTunnelGuard;
  EXPECT_EQ(L::parseStatus("idle"), GuardStatus{});
  GuardStatus armed{true, {"kivaro0", 4294967295u, false}, 18446744073709551615ull};
  EXPECT_EQ(L::parseStatus("armed kivaro0 4294967295 0 18446744073709551615"), armed);
  for (const char* bad :
       {"", "armed", "armed kivaro0 1 1", "armed kivaro0 0 1 0", "armed kivaro0 4294967296 1 0",
        "armed kivaro0 1 2 0", "armed kivaro0 1 1 18446744073709551616", "armed a/b 1 1 0",
        "error busy", "IDLE"})
    EXPECT_EQ(L::parseStatus(bad), std::nullopt) << bad;
}
