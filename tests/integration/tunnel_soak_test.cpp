// A week of a tunnel's life in test time with a seeded random schedule of faults: sing-box
// crashing or hanging at SIGTERM, the exit probe failing, timing out or naming another address,
// the backend answering 5xx, 401, 429 or not at all, the network dropping and returning,
// resumes, a locked keyring, a state folder that refuses writes and a full disk. After every event
// the invariants are checked; at the end memory and descriptors are compared with the start. Prints
// what it injected and the seed; KIVARO_SOAK_SEED=N replays a run, KIVARO_SOAK_DAYS changes its
// length.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/async/spawn.h"
#include "state/session.h"
#include "state/vpn.h"
#include "support/devbackend_process.h"
#include "support/engine_rig.h"
#include "support/fake_connectivity.h"
#include "support/fake_keyring_store.h"
#include "support/process_figures.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = VpnStage;

namespace {

// Running and not a zombie (a stopped process counts as running).
bool liveProcess(int pid) {
  if (pid <= 0) return false;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Sets or clears the immutable flag of a folder: even root cannot create files in it then.
bool setImmutable(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A full disk for this process and the children it starts meanwhile: no write to a file can add
// a byte (it fails as the write to a full disk does, with an error and nothing written). A
// process limit, so it needs neither root nor a file system of its own, and runs everywhere.
bool setDiskFull(bool full) {
  static rlimit before{};
  if (full) {
    if (::getrlimit(RLIMIT_FSIZE, &before) != 0) return false;
    // Past the limit a write fails with EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before;
    none.rlim_cur = 0;
    return ::setrlimit(RLIMIT_FSIZE, &none) == 0;
  }
  const bool lifted = ::setrlimit(RLIMIT_FSIZE, &before) == 0;
  ::signal(SIGXFSZ, SIG_DFL);
  return lifted;
}

enum class Fault {
  connect,
  disconnect,
  crash,
  hangAtSigterm,
  probeFails,
  probeTimesOut,
  probeNamesAnotherAddress,
  backend5xx,
  backend401,
  backend429,
  backendNoAnswer,
  networkDropAndReturn,
  resume,
  keyringLocked,
  diskReadOnly,
  diskFull,
};
constexpr int kFaultKinds = int(Fault::diskFull) + 1;

const char* name(Fault f) {
  static const char* names[] = {"connect",
                                "disconnect",
                                "sing-box crash",
                                "sing-box hangs at SIGTERM",
                                "probe fails",
                                "probe times out",
                                "probe names another address",
                                "backend 5xx",
                                "backend 401",
                                "backend 429",
                                "backend no answer",
                                "network drop and return",
                                "resume",
                                "keyring locked",
                                "state folder read-only",
                                "disk full"};
  return names[int(f)];
}

struct Soak {
  std::shared_ptr<VirtualClock> clock =
      std::make_shared<VirtualClock>(VirtualClock::defaultStart(), Millis(0));
  DevBackendProcess backend;
  TempDir home;
  Standins standins;
  std::unique_ptr<EchoServer> echo = std::make_unique<EchoServer>(*clock);
  std::shared_ptr<FakeConnectivityEvents> connectivity = std::make_shared<FakeConnectivityEvents>();
  std::shared_ptr<FakeKeyringStore> keyring = std::make_shared<FakeKeyringStore>();
  std::shared_ptr<LinuxVpnEngine> engine;
  std::shared_ptr<BffClient> client;
  std::shared_ptr<VpnNotifier> vpn;
  std::shared_ptr<SessionNotifier> session;
  std::vector<VpnStatus> engineEvents;
  Subscription engineSub;
  std::map<std::string, std::string> credentials;

  Soak() {
    // Loopback answers come at once; a request never answered lets test time go on soon.
    clock->setHoldLimit(500ms);
    auto options = appEngineOptions(clock, home, standins, echo->url());
    options.connectivity = connectivity;
    engine = LinuxVpnEngine::create(std::move(options));
    engineSub = engine->statusStream([this](const VpnStatus& s) { engineEvents.push_back(s); });
    client = std::make_shared<BffClient>(*clock, keyring, backend.url());
    vpn = VpnNotifier::create(*clock, engine, client, keyring);
    session =
        SessionNotifier::create(client, [this]() -> Task<void> { co_await vpn->disconnect(); });
    runUntil([&] { return !session->state().loading; });
  }
  ~Soak() {
    // As in the app's end: what the controllers still run ends with them, once the tunnel
    // has settled.
    EXPECT_TRUE(runUntil([&] { return !vpn->state().busy(); }, 60s));
    session.reset();
    vpn.reset();
    setImmutable(stateDir(), false);
    if (engine->currentPid() != 0) {
      ::kill(engine->currentPid(), SIGCONT);
      runUntilDone(engine->stop());
    }
  }

  fs::path stateDir() const { return home.path() / "data" / "kivaro"; }
  S stage() const { return vpn->state().stage; }

  // Runs the loop until no change is under way (or a minute of real time has passed) and the
  // engine's events queued so far have reached the controller.
  void settle() {
    runUntil([&] { return !vpn->state().busy(); }, 60s);
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  void idleFor(Millis d) {
    const auto until = clock->now() + d;
    bool reached = false;
    auto timer = clock->schedule(d, [&] { reached = true; });
    runUntil([&] { return reached && clock->now() >= until; }, 120s);
  }
  void connect() {
    if (stage() != S::disconnected && stage() != S::error) return;
    vpn->startConnect();
    runUntil([&] { return stage() != S::connecting; }, 60s);
    settle();
  }
  void disconnect() {
    if (stage() == S::disconnected) return;
    try {
      runUntilDone(vpn->disconnect(), 60s);
    } catch (...) {
    }
    settle();
  }

  // What must hold whenever nothing is under way; each break is described.
  std::vector<std::string> invariantBreaks() {
    std::vector<std::string> out;
    const int pid = engine->currentPid();
    const auto children = singBoxesIn(stateDir());
    if (stage() == S::connected) {
      if (!liveProcess(pid)) out.push_back("connected without a live sing-box");
      if (engineEvents.empty() || engineEvents.back().stage != S::connected ||
          engineEvents.back().egressIp != vpn->state().egressIp)
        out.push_back("connected without a verified exit");
    }
    if (children.size() > 1) out.push_back("two sing-box children");
    if (pid != 0 && children.size() == 1 && children[0] != pid)
      out.push_back("the sing-box running is not the engine's");
    if (pid == 0 && !children.empty()) out.push_back("a sing-box runs unsupervised");
    std::error_code ec;
    if (fs::exists(stateDir() / "config.json", ec) && pid == 0)
      out.push_back("config.json without a running tunnel");
    if (fs::exists(stateDir() / "sing-box.pid", ec)) {
      std::istringstream in(readFile(stateDir() / "sing-box.pid"));
      int named = 0;
      in >> named;
      if (named != pid || !liveProcess(named)) out.push_back("the pid file names another process");
    }
    for (const auto& [key, value] : credentials) {
      auto it = keyring->values.find(key);
      if (it == keyring->values.end() || it->second.empty())
        out.push_back("credential lost: " + key);
      else if (key != "kivaro_session" && it->second != value)
        out.push_back("credential changed: " + key);
    }
    return out;
  }
};

}  // namespace

TEST(TunnelSoak, AWeekOfFaultsBreaksNoInvariant) {
  const char* seedText = std::getenv("KIVARO_SOAK_SEED");
  const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  const char* daysText = std::getenv("KIVARO_SOAK_DAYS");
  const int days = daysText ? std::max(1, std::atoi(daysText)) : 7;
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  Soak soak;
  AccountCreated created = runUntilDone(soak.session->createAccount());
  ASSERT_TRUE(runUntil([&] { return !soak.session->registering(); }));
  for (const char* key : {"kivaro_session", "kivaro_account_number", "kivaro_device_id"})
    soak.credentials[key] = soak.keyring->values[key];
  ASSERT_EQ(soak.credentials["kivaro_account_number"], created.accountNumber);

  // A first connection and disconnection, so that everything made once is there before the
  // start figures are taken.
  soak.connect();
  ASSERT_TRUE(soak.vpn->state().up()) << "the first connection did not start";
  soak.idleFor(5min);
  ASSERT_EQ(soak.stage(), S::connected);
  soak.disconnect();
  ASSERT_EQ(soak.stage(), S::disconnected);
  const int fds0 = openFds();
  const long rss0 = rssKb();
  const auto real0 = std::chrono::steady_clock::now();

  const WallTime end = soak.clock->now() + std::chrono::hours(24 * days);
  std::map<Fault, int> injected;
  std::vector<std::string> breaks;
  int events = 0;
  bool diskFaultWorks = true;
  auto check = [&](Fault f) {
    ++events;
    for (auto& b : soak.invariantBreaks())
      breaks.push_back("event " + std::to_string(events) + " (" + name(f) + ", stage " +
                       toString(soak.stage()) + "): " + b);
  };

  while (soak.clock->now() < end && breaks.size() < 20) {
    // Mostly a tunnel that is up; the user connects again after a while when it is not.
    Fault f = Fault(pick(0, kFaultKinds - 1));
    const bool up = soak.engine->currentPid() != 0;
    // Without a child there is nothing to crash or stop.
    if (!up && (f == Fault::crash || f == Fault::hangAtSigterm)) f = Fault::connect;
    if (!up && f != Fault::diskReadOnly && f != Fault::diskFull && f != Fault::keyringLocked &&
        pick(0, 2) > 0)
      f = pick(0, 3) == 0 ? Fault(pick(int(Fault::backend5xx), int(Fault::backendNoAnswer)))
                          : Fault::connect;
    ++injected[f];
    const int pid = soak.engine->currentPid();
    switch (f) {
      case Fault::connect:
        soak.connect();
        break;
      case Fault::disconnect:
        soak.disconnect();
        break;
      case Fault::crash:
        if (!pid) break;
        ::kill(pid, pick(0, 1) ? SIGKILL : SIGSEGV);
        runUntil([&] { return soak.engine->currentPid() != pid; }, 10s);
        soak.settle();
        break;
      case Fault::hangAtSigterm:
        if (pid) ::kill(pid, SIGSTOP);
        soak.disconnect();
        break;
      case Fault::probeFails:
        for (int i = pick(1, 5); i > 0; --i) soak.echo->push(EchoServer::text(" "));
        break;
      case Fault::probeTimesOut:
        soak.echo->push(EchoServer::trickle(1s));
        break;
      case Fault::probeNamesAnotherAddress:
        soak.echo->push(EchoServer::text("198.51.100." + std::to_string(pick(1, 254))));
        break;
      case Fault::backend5xx:
      case Fault::backend401:
      case Fault::backend429:
      case Fault::backendNoAnswer: {
        Json answer = f == Fault::backend5xx   ? Json{{"status", 500 + pick(0, 3)}}
                      : f == Fault::backend401 ? Json{{"status", 401}}
                      : f == Fault::backend429
                          ? Json{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}
                          : Json{{"drop", true}};
        soak.backend.force("/api/subscription", answer);
        soak.disconnect();
        soak.connect();
        break;
      }
      case Fault::networkDropAndReturn:
        soak.echo->setFallback(EchoServer::text(""));
        soak.connectivity->fire(ConnectivityEvent::networkChanged);
        soak.idleFor(Millis(pick(10, 600) * 1000));
        check(f);
        soak.echo->setFallback(EchoServer::text("203.0.113.7\n"));
        soak.connectivity->fire(ConnectivityEvent::networkChanged);
        break;
      case Fault::resume:
        soak.connectivity->fire(ConnectivityEvent::resumed);
        break;
      case Fault::keyringLocked:
        soak.keyring->failAll = "secret-error 2";
        try {
          runUntilDone(soak.vpn->setAdblock(pick(0, 1) == 1), 10s);
        } catch (...) {
        }
        if (pick(0, 1)) {
          soak.disconnect();
          soak.connect();
        }
        check(f);
        soak.keyring->failAll.reset();
        break;
      case Fault::diskReadOnly:
        soak.disconnect();
        diskFaultWorks = setImmutable(soak.stateDir(), true) && diskFaultWorks;
        soak.connect();
        check(f);
        setImmutable(soak.stateDir(), false);
        break;
      case Fault::diskFull: {
        soak.disconnect();
        const bool full = setDiskFull(true);
        EXPECT_TRUE(full) << "the disk could not be filled";
        soak.connect();
        // Nothing could be written: the tunnel did not come up, and says so.
        EXPECT_EQ(soak.stage(), S::error);
        check(f);
        setDiskFull(false);
        break;
      }
    }
    soak.settle();
    check(f);
    // Time passes, with a look at the invariants every half hour or so.
    for (int i = pick(1, 8); i > 0 && soak.clock->now() < end; --i) {
      soak.idleFor(Millis(pick(1, 45) * 60'000));
      soak.settle();
      check(f);
    }
  }

  soak.disconnect();
  soak.backend.control("DELETE", "force");
  const int fds1 = openFds();
  const long rss1 = rssKb();
  const double realSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - real0).count();
  int total = 0;
  std::set<std::string> kinds;
  std::string perKind;
  for (auto& [f, n] : injected) {
    if (f == Fault::diskReadOnly && !diskFaultWorks) continue;
    total += n;
    kinds.insert(name(f));
    perKind += std::string("\n  ") + name(f) + ": " + std::to_string(n);
  }
  std::printf(
      "soak: %d virtual days in %.1f s, %d faults injected, %zu of %d kinds covered:%s\n"
      "soak: %d checks, invariant breaks: %zu\n"
      "soak: open descriptors %d -> %d, RSS %ld -> %ld KiB\n"
      "soak: seed %llu (replay with KIVARO_SOAK_SEED=%llu)\n",
      days, realSeconds, total, kinds.size(), kFaultKinds, perKind.c_str(), events, breaks.size(),
      fds0, fds1, rss0, rss1, (unsigned long long)seed, (unsigned long long)seed);
  if (!diskFaultWorks) std::printf("soak: the state folder cannot be made read-only here\n");
  for (auto& b : breaks) std::printf("soak: break: %s\n", b.c_str());
  std::fflush(stdout);

  EXPECT_TRUE(breaks.empty()) << "replay with KIVARO_SOAK_SEED=" << seed;
  EXPECT_LE(fds1, fds0);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine, so its resident size only grows; its
  // leak check speaks for memory there.
  EXPECT_LT(rss1 - rss0, 8 * 1024);
#endif
  // A random schedule covers most kinds in a week, not always every one.
  EXPECT_GE(kinds.size(), size_t(kFaultKinds / 2));
}
