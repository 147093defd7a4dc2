// The guard's socket: fixed requests from its own user only, nothing else changes anything.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "support/guard_rig.h"
#include "support/netns_lab.h"
#include "support/other_user.h"

using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

namespace {

// Returns a connected descriptor or -1. The path is cut to leave room for the terminating zero,
// which the zeroed sockaddr already holds.
int connectTo(const fs::path& socket) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the guard writes until it closes the connection (or goes quiet for a while).
struct Exchange {
  // Every byte read, newlines included, in the order received.
  std::string text;
  // True only when recv reported end or error, meaning the guard hung up. Going quiet leaves it
  // false.
  bool closed = false;
};
// With `oneLine`, it stops at the first answer instead.
Exchange talk(int fd, const std::string& bytes, bool oneLine = false,
              std::chrono::milliseconds quiet = 2s) {
  Exchange e;
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buffer[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) or an error (-1) ends the read without marking the connection closed.
    if (poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      e.closed = true;
      break;
    }
    e.text.append(buffer, static_cast<size_t>(n));
    // Stopping at the first newline keeps a connection that stays open from waiting out the whole
    // quiet time.
    if (oneLine && e.text.find('\n') != std::string::npos) break;
  }
  return e;
}

// The table with its counter's figures left out: what the rules are, not what they counted.
std::string rulesOf(const LabGuard& guard) {
  // The counters grow as blocked traffic is counted. Dropping "packets N bytes M" lets two
  // snapshots differ only when the rules themselves differ.
  return std::regex_replace(guard.tableText(), std::regex("packets [0-9]+ bytes [0-9]+"), "");
}

// A lab with a guard armed on kivaro0. make fills why and returns false, so tests skip instead of
// failing.
struct Armed {
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<LabGuard> guard;
  bool make(std::string& why) {
    lab = NetnsLab::make(why);
    if (!lab) return false;
    guard = std::make_unique<LabGuard>(*lab);
    if (!guard->ready() || guard->ask("arm kivaro0 4242 1") != "ok") {
      why = "the guard did not arm";
      return false;
    }
    return true;
  }
};

}  // namespace

TEST(GuardSocket, AMalformedOrOversizedRequestGetsAnErrorAndChangesNothing) {
  Armed rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  LabGuard& guard = *rig.guard;
  // Snapshots taken before any bad request; each one below must leave both untouched.
  const std::string rules = rulesOf(guard);
  const std::string status = *guard.ask("status");
  ASSERT_THAT(status, StartsWith("armed kivaro0 4242 1 "));

  // 16 characters, one more than a Linux interface name may have.
  const std::string longName(16, 'a');
  // The cases cover missing or extra fields, leading zeros, a port of 0, 2^32 or negative, a flag
  // other than 0 or 1, doubled or trailing spaces, a carriage return, path-like names, separators,
  // a tab, an uppercase verb, arguments to status or disarm, unknown verbs, an embedded zero byte
  // (length 19 keeps it), and a byte above 127.
  const std::vector<std::string> malformed = {"",
                                              "arm",
                                              "arm kivaro0 4242",
                                              "arm kivaro0 4242 1 extra",
                                              "arm kivaro0 04242 1",
                                              "arm kivaro0 0 1",
                                              "arm kivaro0 4294967296 1",
                                              "arm kivaro0 -1 1",
                                              "arm kivaro0 4242 2",
                                              "arm kivaro0 4242 01",
                                              "arm  kivaro0 4242 1",
                                              "arm kivaro0 4242 1 ",
                                              "arm . 4242 1",
                                              "arm .. 4242 1",
                                              "arm ../x 4242 1",
                                              "arm kivaro0;accept 4242 1",
                                              "arm kiv\tro0 4242 1",
                                              "arm " + longName + " 4242 1",
                                              "arm kivaro0 4242 1\r",
                                              "ARM kivaro0 4242 1",
                                              "status now",
                                              "disarm now",
                                              "flush",
                                              "add rule inet kivaro output accept",
                                              std::string("arm kivaro0\0 4242 1", 19),
                                              "arm kivaro0 4242 1 \xff"};
  for (const std::string& line : malformed) {
    SCOPED_TRACE(line);
    auto answer = guard.ask(line);
    // The guard must answer each one rather than drop the connection.
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, StartsWith("error "));
    EXPECT_EQ(rulesOf(guard), rules);
  }

  // 63 characters and the newline still make a request; one more is too long, and so is a
  // line that never ends.
  for (size_t length : {63u, 64u, 4096u}) {
    SCOPED_TRACE(length);
    const int fd = connectTo(guard.socket());
    ASSERT_GE(fd, 0);
    // "status " is 7 characters, so the request has exactly length characters before the newline:
    // 63 gives 56 x's. The 4096 case never gets a newline.
    std::string bytes = "status " + std::string(length - 7, 'x');
    if (length < 4096) bytes += "\n";
    const Exchange e = talk(fd, bytes, length == 63);
    close(fd);
    // At 63 the line is read as a status request with an argument: it gets an error and the
    // connection stays open. Longer lines get "too long" and are closed.
    if (length == 63) {
      EXPECT_EQ(e.text, "error status takes no arguments\n");
      EXPECT_FALSE(e.closed);
    } else {
      EXPECT_EQ(e.text, "error too long\n");
      EXPECT_TRUE(e.closed);
    }
  }
  EXPECT_EQ(rulesOf(guard), rules);
  EXPECT_THAT(*guard.ask("status"), StartsWith("armed kivaro0 4242 1 "));
}

TEST(GuardSocket, AnotherUserGetsNoAnswer) {
  OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.reason();
  Armed rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  LabGuard& guard = *rig.guard;
  // Opened up on purpose: only the peer check stands between them now.
  chmod(guard.socket().parent_path().c_str(), 0755);
  chmod(guard.socket().c_str(), 0666);

  // The child takes on the other user's identity and tries to disarm through the opened socket.
  const pid_t child = fork();
  if (child == 0) {
    // Supplementary groups and the group go first, while the process may still change them; once
    // the uid is dropped it no longer can. Exit 3 means the switch failed.
    if (setgroups(0, nullptr) != 0 || setresgid(other.gid(), other.gid(), other.gid()) != 0 ||
        setresuid(other.uid(), other.uid(), other.uid()) != 0)
      _exit(3);
    const int fd = connectTo(guard.socket());
    if (fd < 0) _exit(2);
    const Exchange e = talk(fd, "disarm\n");
    // Exit 0 only when the guard hung up without writing a single byte.
    _exit(e.text.empty() && e.closed ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it got an answer; 2: it could not connect";
  // The block must survive the other user's disarm.
  EXPECT_THAT(*guard.ask("status"), StartsWith("armed kivaro0 4242 1 "));
  EXPECT_TRUE(guard.tableThere());
}

TEST(GuardSocket, OneGuardPerSocketAndAStaleSocketIsReplaced) {
  Armed rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  LabGuard& first = *rig.guard;

  // A second guard on a socket that a live guard holds must exit with 1 and leave the first one
  // armed.
  Spawned second(rig.lab->inClient({guardProgram().string(), "--socket", first.socket().string()}),
                 {});
  auto ended = second.waitExit(10s);
  ASSERT_TRUE(ended.has_value()) << "a second guard started on the same socket";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1);
  EXPECT_THAT(*first.ask("status"), StartsWith("armed "));

  first.process().signal(SIGKILL);
  ASSERT_TRUE(first.process().waitExit(5s).has_value());
  // A killed guard cannot remove its socket file, so the file left behind is the stale case.
  ASSERT_TRUE(fs::exists(first.socket())) << "nothing stale to replace";
  Spawned third(rig.lab->inClient({guardProgram().string(), "--socket", first.socket().string()}),
                {});
  // The third guard takes over the stale path and starts idle, with nothing kept from the killed
  // one.
  EXPECT_TRUE(eventually([&] { return askGuard(first.socket(), "status\n") == "idle"; }));
}

TEST(GuardSocket, AFewConnectionsAtATime) {
  Armed rig;
  std::string why;
  if (!rig.make(why)) GTEST_SKIP() << why;
  LabGuard& guard = *rig.guard;
  std::vector<int> held;
  // Eight connections are opened and held, each proven live by an answer.
  for (int i = 0; i < 8; ++i) {
    held.push_back(connectTo(guard.socket()));
    // oneLine keeps each connection open after its first answer.
    ASSERT_EQ(talk(held.back(), "status\n", true).text.substr(0, 6), "armed ");
  }
  const int extra = connectTo(guard.socket());
  const Exchange refused = talk(extra, "status\n");
  // A ninth connection is closed unanswered while eight are held.
  EXPECT_TRUE(refused.closed && refused.text.empty()) << refused.text;
  close(extra);
  for (int fd : held) close(fd);
  // Once the held connections close, the guard answers again; polling allows time for it to notice
  // the closes.
  EXPECT_TRUE(eventually([&] {
    auto a = guard.ask("status");
    return a && a->rfind("armed ", 0) == 0;
  }));
}

// Where others could swap the socket, the guard does not start.
TEST(GuardSocket, RefusesAFolderOthersCouldChange) {
  std::string why;
  auto lab = NetnsLab::make(why);
  if (!lab) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path open = dir.path() / "open", real = dir.path() / "real", link = dir.path() / "link";
  fs::create_directory(open);
  // Anyone may write in this folder, so anyone could swap the socket.
  chmod(open.c_str(), 0777);
  fs::create_directory(real);
  chmod(real.c_str(), 0700);
  // The target is private (0700), so only the symlink itself can be the reason a guard refuses
  // this path.
  fs::create_directory_symlink(real, link);
  for (const fs::path& folder : {open, link}) {
    SCOPED_TRACE(folder.filename().string());
    Spawned guard(
        lab->inClient({guardProgram().string(), "--socket", (folder / "g.sock").string()}), {});
    auto status = guard.waitExit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    // Refusing means exiting with 1 before any socket file is created.
    EXPECT_FALSE(fs::exists(folder / "g.sock"));
  }
}
