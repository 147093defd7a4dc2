// kivaro-guard: holds the block that keeps traffic inside the tunnel, for as long as it runs.
//
//   kivaro-guard --socket PATH [--session-bus]
//
// It runs with cap_net_admin only and obeys a few fixed requests on PATH (see request.h). It
// ends on "disarm", SIGTERM, SIGINT or SIGHUP, and with --session-bus when the session bus
// closes its connection (the end of the session); without it, a transient user unit ends it
// with the session. Killed, it takes the block with it: the kernel deletes the table it owns.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "block_rules.h"
#include "control_server.h"
#include "nft_block.h"
#include "session_bus.h"

namespace {

using namespace guard;

int fail(const std::string& message) {
  std::fprintf(stderr, "kivaro-guard: %s\n", message.c_str());
  return 1;
}

std::optional<std::vector<Prefix>> lanPrefixes() {
#ifdef KIVARO_GUARD_TEST_SETTINGS
  // Tests stand in a documentation range for the local network; a release ignores this.
  if (const char* test = std::getenv("KIVARO_GUARD_TEST_LAN")) return parsePrefixList(test);
#endif
  return localNetworkPrefixes();
}

class Guard {
 public:
  explicit Guard(std::vector<Prefix> lan) : lan_(std::move(lan)) {}

  std::string answer(const Request& request, bool& quit) {
    switch (request.kind) {
      case Request::Kind::invalid:
        return "error " + request.error;
      case Request::Kind::status: {
        if (!block_.armed()) return "idle";
        uint64_t rejected = 0;
        std::string error;
        if (!block_.rejected(rejected, error)) return "error " + error;
        return "armed " + rules_.interface + " " + std::to_string(rules_.mark) + " " +
               (rules_.allowLan ? "1" : "0") + " " + std::to_string(rejected);
      }
      case Request::Kind::arm: {
        BlockRules rules{request.interface, request.mark, request.allowLan, lan_};
        std::string error;
        if (!block_.arm(rules, error)) return "error " + error;
        rules_ = std::move(rules);
        return "ok";
      }
      case Request::Kind::disarm: {
        std::string error;
        // Should the deletion fail, the exit right after takes the table anyway.
        block_.remove(error);
        quit = true;
        return "ok";
      }
    }
    return "error unknown command";
  }

  NftBlock& block() { return block_; }

 private:
  std::vector<Prefix> lan_;
  NftBlock block_;
  BlockRules rules_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  bool sessionBus = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (arg == "--session-bus") {
      sessionBus = true;
    } else {
      return fail("usage: kivaro-guard --socket PATH [--session-bus]");
    }
  }
  if (socketPath.empty()) return fail("usage: kivaro-guard --socket PATH [--session-bus]");

  auto lan = lanPrefixes();
  if (!lan) return fail("malformed test prefixes");
  // Holds no folder or mount busy.
  if (chdir("/") != 0) return fail("cannot change to /");

  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  const int signals = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);
  if (signals < 0) return fail("signalfd failed");

  SessionBus bus;
  std::string error;
  if (sessionBus) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus.connect(address ? address : "", error)) return fail(error);
  }

  Guard guard(std::move(*lan));
  if (!guard.block().open(error)) return fail(error);
  ControlServer server([&](const Request& r, bool& quit) { return guard.answer(r, quit); });
  if (!server.listen(socketPath, error)) return fail(error);

  // Nothing runs but what a descriptor wakes: no timers.
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signals, POLLIN, 0});
    if (sessionBus) fds.push_back({bus.fd(), POLLIN, 0});
    for (int fd : server.fds()) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents) break;
    if (sessionBus && fds[1].revents && !bus.drain()) break;
    bool keepGoing = true;
    for (size_t i = sessionBus ? 2 : 1; i < fds.size() && keepGoing; ++i)
      if (fds[i].revents) keepGoing = server.handle(fds[i].fd);
    if (!keepGoing) break;
  }
  std::string ignored;
  guard.block().remove(ignored);
  return 0;
}
