// Where the tunnel's files live and who else can reach them: the state folder's place, its
// mode at every use, and the folders above it. Tests about other users run with a throwaway
// second account (they need root and skip, saying why, without it).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/engine_rig.h"
#include "support/other_user.h"
#include "support/run_loop.h"
#include "support/virtual_clock.h"
#include "vpn/state_folder.h"

using namespace kivaro;
using namespace kivaro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = VpnStage;

namespace {

// Reads the mode with lstat, so a symlink reports its own mode rather than its target's. The 07777
// mask keeps the setuid, setgid and sticky bits along with the permissions, so a stray sticky bit
// fails a 0700 check. A path that does not exist leaves st zeroed and reads as mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// create_directories applies the umask to every folder it makes and leaves existing ones as they
// are, so the chmod afterwards sets the exact mode on the last folder either way. ASSERT_EQ in a
// void helper returns only from the helper, not from the calling test.
void makeFolder(const fs::path& p, mode_t mode) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// The effective user's home from the password database, or an empty string when getpwuid finds no
// entry; the expected fallback in the location test is built from it.
std::string passwordDatabaseHome() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_dir : "";
}

// An engine on a virtual clock whose state folder is `state`, with the stand-ins.
struct FolderRig {
  // Every environment lookup answers nullopt and stateDir is given explicitly, so nothing in the
  // test process's own environment can steer where the engine puts its files.
  explicit FolderRig(const fs::path& state) {
    LinuxVpnEngineOptions o;
    o.clock = clock;
    o.getenv = [](const std::string&) { return std::nullopt; };
    o.childEnvironment = standins.environment();
    o.pkexecPath = standins.pkexec();
    o.bundledPath = fakeSingBox();
    o.stateDir = state;
    o.egressProbeUrl = "http://127.0.0.1:1/";
    engine = LinuxVpnEngine::create(std::move(o));
    // Records each status event in arrival order, so the refusal checks below can read events[1]
    // as the second event after start.
    sub = engine->statusStream([this](const VpnStatus& s) { events.push_back(s); });
  }
  // Stops a child that is still running, so an accepted case leaves no process behind when the
  // loop moves on to the next case.
  ~FolderRig() {
    if (engine->currentPid() != 0) runUntilDone(engine->stop());
  }
  // Member initialisers run before the constructor body, so clock and standins already exist when
  // the body hands them to the engine's options.
  std::shared_ptr<VirtualClock> clock =
      std::make_shared<VirtualClock>(VirtualClock::defaultStart(), 20ms);
  Standins standins;
  std::shared_ptr<LinuxVpnEngine> engine;
  std::vector<VpnStatus> events;
  // Declared last, so it is destroyed first and the callback stops before events is destroyed.
  Subscription sub;
};

}  // namespace

TEST(EngineStateFolder, ComesFromAnEnvironmentThatIsOursElseFromThePasswordDatabase) {
  TempDir mine, theirs;
  OtherUser other;
  // The other user's folder exists only when such a user can be made; without one, the matching
  // case is skipped below instead of testing a folder we own.
  if (other.available()) other.own(theirs.str());
  // Every fallback case expects this path, built from the real password database, rather than a
  // path under /tmp.
  const std::string db = passwordDatabaseHome() + "/.local/share/kivaro";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string expected;
  } cases[] = {
      {"XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", mine.str()}}, "/x/data/kivaro"},
      {"HOME", {{"HOME", mine.str()}}, mine.str() + "/.local/share/kivaro"},
      {"empty XDG_DATA_HOME",
       {{"XDG_DATA_HOME", ""}, {"HOME", mine.str()}},
       mine.str() + "/.local/share/kivaro"},
      {"relative XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "rel/dir"}, {"HOME", mine.str()}},
       mine.str() + "/.local/share/kivaro"},
      // Not under /tmp, where anyone could create the folders first.
      {"no HOME", {}, db},
      {"relative HOME", {{"HOME", "home/u"}}, db},
      {"HOME that does not exist", {{"HOME", mine.str() + "/gone"}}, db},
      {"HOME of another user", {{"HOME", theirs.str()}}, db},
  };
  // Example: the first case expects /x/data/kivaro even though /x/data is never created, so an
  // absolute XDG_DATA_HOME is taken without looking at the disk, while a HOME that does not exist
  // falls back to the database.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "HOME of another user" && !other.available()) {
      std::printf("skipped \"%s\": %s\n", c.name, other.reason().c_str());
      continue;
    }
    LinuxVpnEngineOptions o;
    // Answers only the names in the case's map; any other variable reads as unset, so each case
    // controls the whole environment the engine sees.
    o.getenv = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.vars.find(n);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(LinuxVpnEngine::create(o)->stateDir(), c.expected);
  }
}

TEST(EngineStateFolder, ALooseFolderIsMadePrivateBeforeTheCopyLandsInIt) {
  OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.reason();
  EngineRig rig;  // the stand-in pkexec declines: the copy is installed, no capability granted
  // Everything above is open to others, and the state folder exists with a loose mode.
  makeFolder(rig.home.path(), 0755);
  makeFolder(rig.stateDir().parent_path(), 0755);
  makeFolder(rig.stateDir(), 0755);
  // `test -x` on a folder checks search permission, so exit status 0 proves the other user could
  // enter the state folder before prepare ran.
  ASSERT_EQ(other.run({"test", "-x", rig.stateDir().string()}), 0) << "the test's premise";

  EXPECT_FALSE(runUntilDone(rig.engine->prepare()));
  const fs::path installed = rig.engine->installedPath();
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(modeOf(rig.stateDir()), 0700u);
  EXPECT_EQ(modeOf(installed.parent_path()), 0700u);
  EXPECT_NE(other.run({"cat", installed.string()}), 0);
  EXPECT_NE(other.run({"test", "-x", installed.string()}), 0);

  // And at start, with the folder loosened again meanwhile.
  makeFolder(rig.stateDir(), 0755);
  runUntilDone(rig.engine->start(Json::parse("{}")));
  ASSERT_GT(rig.engine->currentPid(), 0);
  EXPECT_EQ(modeOf(rig.stateDir()), 0700u);
  EXPECT_NE(other.run({"cat", (rig.stateDir() / "config.json").string()}), 0);
  runUntilDone(rig.engine->stop());
}

TEST(EngineStateFolder, FoldersAboveThatOthersCanChangeAreRefused) {
  OtherUser other;
  TempDir base;
  makeFolder(base.path(), 0755);
  makeFolder(base.path() / "shared", 0777);
  makeFolder(base.path() / "group", 0775);
  // World-writable with the sticky bit; the "ours inside a sticky folder" case expects acceptance,
  // so a sticky ancestor is allowed when the folder under it is ours.
  makeFolder(base.path() / "sticky", 01777);
  makeFolder(base.path() / "sticky" / "mine", 0755);
  makeFolder(base.path() / "theirs", 0755);
  makeFolder(base.path() / "sticky" / "theirs", 0755);
  if (other.available()) {
    other.own((base.path() / "theirs").string());
    other.own((base.path() / "sticky" / "theirs").string());
  }
  // The link's target, sticky/mine, is itself accepted in another case, so this refusal can come
  // only from the link on the way.
  fs::create_directory_symlink(base.path() / "sticky" / "mine", base.path() / "link");
  struct Case {
    const char* name;
    fs::path state;
    const char* refusal;  // nullptr: accepted
    bool needsOtherUser = false;
  } cases[] = {
      {"writable by everyone", base.path() / "shared" / "kivaro", "can be changed by other users"},
      {"writable by the group", base.path() / "group" / "a" / "kivaro",
       "can be changed by other users"},
      {"another user's folder", base.path() / "theirs" / "kivaro", "belongs to another user", true},
      {"ours inside a sticky folder", base.path() / "sticky" / "mine" / "kivaro", nullptr},
      {"theirs inside a sticky folder", base.path() / "sticky" / "theirs" / "kivaro",
       "belongs to another user", true},
      {"a link on the way", base.path() / "link" / "kivaro2", "is a link or not a folder"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsOtherUser && !other.available()) {
      std::printf("skipped \"%s\": %s\n", c.name, other.reason().c_str());
      continue;
    }
    FolderRig rig(c.state);
    std::optional<std::string> prepareFailure;
    // prepare reports a refusal by throwing; catching it lets the case go on to start, which must
    // refuse the same way through an error event.
    try {
      runUntilDone(rig.engine->prepare());
    } catch (const std::exception& e) {
      prepareFailure = e.what();
    }
    runUntilDone(rig.engine->start(Json::parse("{}")));
    ASSERT_TRUE(runUntil([&] { return rig.events.size() >= 2; }));
    if (c.refusal) {
      ASSERT_TRUE(prepareFailure);
      EXPECT_NE(prepareFailure->find(c.refusal), std::string::npos) << *prepareFailure;
      EXPECT_EQ(rig.events[1].stage, S::error);
      EXPECT_NE(rig.events[1].message->find(c.refusal), std::string::npos);
      EXPECT_EQ(rig.engine->currentPid(), 0);
      // Checked only for refused cases: the refusal has to come before any folder below the bad
      // ancestor is created.
      EXPECT_FALSE(fs::exists(c.state)) << "nothing is created past the refused folder";
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so the dereference
      // happens only when prepareFailure holds a value.
      EXPECT_FALSE(prepareFailure) << *prepareFailure;
      EXPECT_GT(rig.engine->currentPid(), 0);
      // Only the last folder is checked here; the modes of the folders above it are covered by the
      // umask test.
      EXPECT_EQ(modeOf(c.state), 0700u);
    }
  }
}

TEST(EngineStateFolder, MissingFoldersAreCreatedPrivateWhateverTheUmask) {
  TempDir base;
  const fs::path state = base.path() / "home" / ".local" / "share" / "kivaro";
  // umask is process-wide, so 0 here reaches the engine's folder creation; it is restored right
  // after start, before the checks.
  mode_t old = ::umask(0);
  FolderRig rig(state);
  runUntilDone(rig.engine->start(Json::parse("{}")));
  ::umask(old);
  // Walks up from kivaro through share, .local and home, four folders in all, and stops before
  // base, which TempDir created.
  for (fs::path p = state; p != base.path(); p = p.parent_path()) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(modeOf(p), 0700u);
  }
}
