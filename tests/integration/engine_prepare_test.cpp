/*
 * Tests how LinuxVpnEngine prepares sing-box. It installs a copy of the bundled sing-box under its
 * state folder, uses one elevated shell script to grant capabilities and write DNS rule files, and
 * leaves out any part that is already in place. PrepareRig builds an engine whose children get the
 * pkexec and pkcheck behaviour chosen by KIVARO_PKEXEC and KIVARO_PKCHECK_EXIT. The tests read
 * back the argv pkexec received and the trace of commands the children ran. The static helpers
 * setcapStep, _shq, _dnsRuleInstallSteps, isOwnUserName and pkexecProgram are checked on their
 * exact output. Tests that need a real setcap are skipped unless the process runs as root.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include "support/engine_rig.h"
#include "support/run_loop.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

// What prepare() answered: "yes", "no" (the dialog was dismissed) or "fails" (any other failure
// of the administrator step).
std::string outcomeOf(Task<bool> prepare) {
  // Only ElevationFailedError becomes "fails"; any other exception from prepare escapes and fails
  // the calling test.
  try {
    return runUntilDone(std::move(prepare)) ? "yes" : "no";
  } catch (const ElevationFailedError&) {
    return "fails";
  }
}

// Empty when getpwuid finds no entry for the real uid; isOwnUserName is shown below to reject an
// empty name.
std::string ownName() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// An account that exists and is not the one running the tests.
std::string someoneElse() {
  // If the tests themselves run as nobody, daemon is chosen instead, so the result is never
  // ownName().
  return ownName() == "nobody" ? "daemon" : "nobody";
}

// Semicolon-joined action ids: the pkla Action line takes the string as is, and the rules script
// splits it on ';' when it runs.
const std::string kActions =
    "org.freedesktop.resolve1.set-dns-servers;org.freedesktop.resolve1.set-domains;"
    "org.freedesktop.resolve1.set-default-route";

// Expected pkla text. With an empty user it gives the "let  route" title and the bare "unix-user:"
// identity checked in the first test.
std::string pklaFor(const std::string& user) {
  return "[kivaro: let " + user + " route DNS through the tunnel]\n" +
         "Identity=unix-user:" + user + "\nAction=" + kActions + "\nResultActive=yes\n";
}

// Expected polkit rule: it answers YES only for one of the three actions, for that user, in an
// active local session. The text has no single quote, so printf '...' needs no escaping for it.
std::string rulesFor(const std::string& user) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (\"" +
         kActions +
         "\".split(\";\").indexOf(action.id) >= 0 &&\n"
         "      subject.user == \"" +
         user +
         "\" && subject.active && subject.local) {\n"
         "    return polkit.Result.YES;\n"
         "  }\n"
         "});\n";
}

// One engine whose children see the stand-ins, with the pkexec and pkcheck behaviour chosen.
struct PrepareRig : EngineRig {
  // KIVARO_PKEXEC picks the pkexec behaviour (run, decline, refuse and pretend are used below).
  // KIVARO_PKCHECK_EXIT sets pkcheck's exit code: 0 counts as DNS allowed and 1 makes prepare ask
  // for the rule steps. user becomes USER for the children.
  PrepareRig(const std::string& pkexec, int pkcheckExit, std::string user = ownName())
      : EngineRig(
            Env{{"KIVARO_PKEXEC", pkexec}, {"KIVARO_PKCHECK_EXIT", std::to_string(pkcheckExit)}},
            Millis(20), {{"USER", user}}) {}

  fs::path installed() const { return engine->installedPath(); }
  // The pkcheck line that appears in the trace: it checks only the first DNS action, for this test
  // process's pid.
  std::string pkcheckCall() const {
    return "pkcheck --action-id org.freedesktop.resolve1.set-dns-servers --process " +
           std::to_string(getpid());
  }
  // pkexec is expected to get /bin/sh, -c, script, so the script is the third entry. The result is
  // empty when pkexec never ran or got another shape.
  std::string command() const {
    auto argv = standins.pkexecArgv();
    return argv.size() == 3 ? argv[2] : "";
  }
  // The installed copy as a fresh-but-capable one: same bytes, capability set for real.
  void installCapableCopy() {
    fs::create_directories(installed().parent_path());
    fs::copy_file(fakeSingBox(), installed());
    ProcessRunner runner;
    auto r = runUntilDone(runner.run(
        {{"setcap", "cap_net_admin,cap_net_raw,cap_net_bind_service+ep", installed().string()},
         "",
         standins.environment()}));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Dropping the setcap line just run means a test's trace starts with what prepare itself ran.
    standins.clearTrace();
  }
};

bool root() {
  return geteuid() == 0;
}

// SHA-256 of a file as the system's own tool computes it.
std::string sha256Of(const fs::path& file) {
  ProcessRunner runner;
  auto r = runUntilDone(runner.run({{"sha256sum", file.string()}, "", {}}));
  // sha256sum prints the 64-character hex digest first and then the file name; only the digest is
  // kept.
  return r.out.substr(0, 64);
}

// The raw getcap output; callers only search it for capability names.
std::string capsOf(const fs::path& file) {
  ProcessRunner runner;
  return runUntilDone(runner.run({{"getcap", file.string()}, "", {}})).out;
}

// A shipped sing-box with a guard beside it (any program serves as the guard here).
struct Bundle {
  // The guard is kivaro-guard in the same folder as sing-box. Copying /usr/bin/true gives it bytes
  // that differ from sing-box's, so the two digests differ.
  explicit Bundle(const fs::path& dir) : singBox(dir / "sing-box"), guard(dir / "kivaro-guard") {
    fs::create_directories(dir);
    fs::copy_file(fakeSingBox(), singBox);
    fs::copy_file("/usr/bin/true", guard);
  }
  fs::path singBox, guard;
};

// The step prepare should build for the bundled test sing-box: its digest and size, owner set to
// the effective uid, and the default capability set (the guard passes kGuardCapabilities instead).
std::string setcapStepFor(const fs::path& installed) {
  return LinuxVpnEngine::setcapStep(installed, sha256Of(fakeSingBox()),
                                    fs::file_size(fakeSingBox()), geteuid());
}

}  // namespace

TEST(EnginePrepare, RuleFilesAndStepsHaveTheirExactTexts) {
  // With an empty user the step texts show exactly where the name is spliced in.
  auto steps = LinuxVpnEngine::_dnsRuleInstallSteps("");
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], "mkdir -p /etc/polkit-1/localauthority/50-local.d /etc/polkit-1/rules.d");
  // With no user the pkla line reads "let  route" and the identity ends after the colon.
  EXPECT_EQ(steps[1],
            "printf %s '[kivaro: let  route DNS through the tunnel]\nIdentity=unix-user:\n"
            "Action=" +
                kActions +
                "\nResultActive=yes\n'"
                " > /etc/polkit-1/localauthority/50-local.d/50-kivaro-resolved.pkla");
  // The rules file is written by printf %s of rulesFor's text inside single quotes.
  EXPECT_EQ(steps[2],
            "printf %s '" + rulesFor("") + "' > /etc/polkit-1/rules.d/50-kivaro-resolved.rules");
  // The folder, the name and the digest travel single-quoted.
  const std::string step = LinuxVpnEngine::setcapStep("/s/it's/sing-box", "ab'cd", 4321, 1000);
  // _shq turns it's into 'it'\''s': close the quote, add an escaped quote, reopen. The step starts
  // with cd -P into the copy's folder, which resolves links, so later commands act on the bare
  // name sing-box.
  EXPECT_EQ(step.rfind("(cd -P -- '/s/it'\\''s' && ", 0), 0u) << step;
  EXPECT_NE(step.find(" 'ab'\\''cd' | sha256sum -c --status"), std::string::npos) << step;
  EXPECT_NE(step.find("setcap 'cap_net_admin,cap_net_raw,cap_net_bind_service+ep' sing-box"),
            std::string::npos);
  EXPECT_NE(step.find("'1000:700'"), std::string::npos);
  // Root reads no more than the expected size, through no link, waiting on no FIFO, briefly.
  EXPECT_NE(step.find("timeout -s KILL 60 dd if=../'sing-box' of=sing-box bs=65536 count='4321' "
                      "iflag=count_bytes,nofollow,nonblock"),
            std::string::npos)
      << step;
}

// Each text passes through a real sh: printf %s writes it verbatim, and the file must read back
// byte for byte. The list covers the empty string, lone quotes, newlines, command substitution,
// globs and a leading dash.
TEST(EnginePrepare, ShellQuotingSurvivesARealShell) {
  TempDir dir;
  ProcessRunner runner;
  const std::string hostile[] = {"plain",  "it's",      "'",          "''",   "a b  c",
                                 "$HOME",  "`id`",      "$(id)",      "\"",   "\\",
                                 "x\ny\n", "a'b'\\''c", ";rm -rf /;", "-n",   "*",
                                 "",       "ünï'cödé",  "tab\there",  "%s%d", "!#&|<>"};
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    fs::path out = dir.path() / "out";
    auto r = runUntilDone(runner.run(
        {{"sh", "-c",
          "printf %s " + LinuxVpnEngine::_shq(text) + " > " + LinuxVpnEngine::_shq(out.string())},
         "",
         {}}));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(out), text);
  }
}

// Runs the setcap step directly under sh as root. Only the case with the real digest, a 0700
// folder and the caller's own uid as owner may grant anything.
TEST(EnginePrepare, ElevatedStepGrantsOnlyToTheExpectedBytesInAPrivateFolder) {
  if (!root()) GTEST_SKIP() << "setcap needs root";
  const std::string digest = sha256Of(fakeSingBox());
  struct Case {
    const char* name;
    mode_t folderMode;
    std::string digest;
    uid_t owner;
    bool granted;
  } cases[] = {
      {"expected bytes", 0700, digest, geteuid(), true},
      {"other bytes", 0700, std::string(64, '0'), geteuid(), false},
      {"folder open to others", 0755, digest, geteuid(), false},
      {"folder of another owner", 0700, digest, geteuid() + 1, false},
  };
  ProcessRunner runner;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh TempDir per case keeps a granted copy from carrying over into the next case.
    TempDir dir;
    // A path with quotes and shell syntax reaches the step intact.
    const fs::path folder = dir.path() / "it's a \"bin\" $(id)";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), c.folderMode);
    const fs::path copy = folder / "sing-box";
    fs::copy_file(fakeSingBox(), copy);
    // The size argument is always the real one, so only the digest, the folder mode and the owner
    // vary between cases.
    auto r = runUntilDone(runner.run(
        {{"sh", "-c",
          LinuxVpnEngine::setcapStep(copy, c.digest, fs::file_size(fakeSingBox()), c.owner)},
         "",
         {}}));
    EXPECT_EQ(r.exitCode == 0, c.granted) << r.err;
    EXPECT_EQ(capsOf(copy).find("cap_net_admin") != std::string::npos, c.granted);
    // Granted or refused, the copy's bytes stay exactly those of the test sing-box.
    EXPECT_EQ(readFile(copy), readFile(fakeSingBox()));
    // Nothing is left beside the copy, whatever happened.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"sing-box"});
    if (c.granted) {
      struct stat st {};
      ::stat(copy.c_str(), &st);
      // Masking with 07777 rather than 0777 also requires the setuid, setgid and sticky bits to be
      // clear.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      EXPECT_EQ(st.st_uid, 0u) << "root's own file: the user cannot write to it";
    }
  }
}

// Each case runs a command while the pkexec dialog is open, changing the installed copy between
// the engine's own checks and the elevated step. prepare must report a failure, and no bytes of
// theirs may gain capabilities.
TEST(EnginePrepare, ACopySwappedWhileThePromptIsOpenGetsNoCapabilities) {
  if (!root()) GTEST_SKIP() << "setcap needs root";
  TempDir scratch;
  const fs::path theirs = scratch.path() / "their-program";
  // /usr/bin/id gives bytes that differ from both bundled programs.
  fs::copy_file("/usr/bin/id", theirs);
  const fs::path theirFolder = scratch.path() / "their-folder";
  fs::create_directory(theirFolder);
  ::chmod(theirFolder.c_str(), 0700);
  // The guard is granted in the same step, from the same kind of copy: it must hold as well.
  const Bundle bundle(scratch.path() / "bundle");
  // Each swap is tried on sing-box and on the guard; the guard is only installed and granted when
  // prepare(true) asks for it.
  for (const std::string program : {"sing-box", "kivaro-guard"}) {
    // theirFolder gets a file of each name, so the folder-link case has something to point at;
    // overwrite_existing lets the second loop round copy again.
    fs::copy_file("/usr/bin/id", theirFolder / program, fs::copy_options::overwrite_existing);
    // $BIN is expanded by the shell that runs whileOpen, from the BIN entry added to the child
    // environment below.
    const std::string target = "\"$BIN/" + program + "\"";
    struct Case {
      const char* name;
      std::string whileOpen;  // run by another program of the user while the dialog is open
    } cases[] = {
        {"bytes replaced", "cp -f " + LinuxVpnEngine::_shq(theirs.string()) + " " + target},
        {"replaced by a link", "ln -sf " + LinuxVpnEngine::_shq(theirs.string()) + " " + target},
        {"folder replaced by a link", "mv \"$BIN\" \"$BIN.away\" && ln -s " +
                                          LinuxVpnEngine::_shq(theirFolder.string()) + " \"$BIN\""},
        // Root must neither wait on a pipe nor copy without end.
        {"replaced by a FIFO", "rm -f " + target + " && mkfifo " + target},
        {"replaced by a link to an endless device", "ln -sf /dev/zero " + target},
        {"grown by a byte", "printf x >> " + target},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(program + ": " + c.name);
      // A fresh home and state folder per case, so no installed copy from an earlier case is
      // reused.
      TempDir home;
      const fs::path state = home.path() / "kivaro";
      LinuxVpnEngineOptions o;
      Standins standins;
      o.childEnvironment = standins.environment();
      o.pkexecPath = standins.pkexec();
      o.childEnvironment.push_back({"KIVARO_PKEXEC", "run"});
      o.childEnvironment.push_back({"KIVARO_PKCHECK_EXIT", "0"});
      o.childEnvironment.push_back({"BIN", (state / "bin").string()});
      // pkexec runs this text while its dialog is open, before it runs the script it was given.
      o.childEnvironment.push_back({"KIVARO_PKEXEC_WHILE_OPEN", c.whileOpen});
      o.bundledPath = bundle.singBox;
      o.stateDir = state;
      auto engine = LinuxVpnEngine::create(o);
      // The step refuses their bytes, and says so.
      EXPECT_EQ(outcomeOf(engine->prepare(program == "kivaro-guard")), "fails");
      // Their bytes never carry the capabilities, wherever they ended up.
      for (const fs::path& p :
           {theirs, theirFolder / program, state / "bin" / program, state / "bin.away" / program}) {
        std::error_code ec;
        // The error_code overload returns false for a missing path instead of throwing.
        // is_regular_file follows links, so a link that ends at a regular file is still checked.
        if (!fs::is_regular_file(p, ec)) continue;
        SCOPED_TRACE(p.string());
        EXPECT_EQ(capsOf(p).find("cap_net"), std::string::npos);
      }
      std::vector<std::string> leftovers;
      for (auto& e : fs::directory_iterator(theirFolder)) leftovers.push_back(e.path().filename());
      // directory_iterator order is unspecified, hence the sort. Example: in the guard round both
      // names are present, sorted as kivaro-guard then sing-box.
      std::sort(leftovers.begin(), leftovers.end());
      std::vector<std::string> expected{"sing-box"};
      if (program == "kivaro-guard") expected.insert(expected.begin(), "kivaro-guard");
      EXPECT_EQ(leftovers, expected);
    }
  }
}

TEST(EnginePrepare, TheGuardIsGrantedInTheSamePromptOnceAndOnlyWhenAskedFor) {
  if (!root()) GTEST_SKIP() << "setcap needs root";
  TempDir scratch;
  const Bundle bundle(scratch.path() / "bundle");
  // rig serves for its standins and state folder. The engine under test is built separately so
  // that it uses the Bundle that holds a guard.
  PrepareRig rig("run", 0);
  LinuxVpnEngineOptions o;
  o.childEnvironment = rig.standins.environment();
  o.childEnvironment.push_back({"KIVARO_PKEXEC", "run"});
  o.childEnvironment.push_back({"KIVARO_PKCHECK_EXIT", "0"});
  o.pkexecPath = rig.standins.pkexec();
  o.bundledPath = bundle.singBox;
  o.stateDir = rig.stateDir();
  auto engine = LinuxVpnEngine::create(o);

  // Without the switch nothing of the guard is asked for.
  EXPECT_TRUE(runUntilDone(engine->prepare(false)));
  const fs::path guard = engine->installedGuardPath();
  EXPECT_FALSE(fs::exists(guard));
  // The single prompt held the sing-box step alone, with no guard step joined to it.
  EXPECT_EQ(rig.command(),
            LinuxVpnEngine::setcapStep(engine->installedPath(), sha256Of(bundle.singBox),
                                       fs::file_size(bundle.singBox), geteuid()));

  // With it: one more prompt, for the guard alone, with its one capability.
  rig.standins.clearTrace();
  EXPECT_TRUE(runUntilDone(engine->prepare(true)));
  EXPECT_EQ(rig.command(),
            LinuxVpnEngine::setcapStep(guard, sha256Of(bundle.guard), fs::file_size(bundle.guard),
                                       geteuid(), LinuxVpnEngine::kGuardCapabilities));
  EXPECT_NE(capsOf(guard).find("cap_net_admin=ep"), std::string::npos) << capsOf(guard);
  EXPECT_EQ(readFile(guard), readFile(bundle.guard));

  // Everything granted: later connections ask nothing.
  rig.standins.clearTrace();
  // Both copies are now current and capable, so pkexec gets no script and command() is empty.
  EXPECT_TRUE(runUntilDone(engine->prepare(true)));
  EXPECT_EQ(rig.command(), "");

  // A first run with the switch on: both copies in one prompt.
  PrepareRig fresh("run", 0);
  o.childEnvironment = fresh.standins.environment();
  o.childEnvironment.push_back({"KIVARO_PKEXEC", "run"});
  o.childEnvironment.push_back({"KIVARO_PKCHECK_EXIT", "0"});
  o.pkexecPath = fresh.standins.pkexec();
  o.stateDir = fresh.stateDir();
  auto first = LinuxVpnEngine::create(o);
  EXPECT_TRUE(runUntilDone(first->prepare(true)));
  int prompts = 0;
  // Counts trace lines that start with "pkexec "; exactly one is allowed.
  for (auto& line : fresh.standins.trace()) prompts += line.rfind("pkexec ", 0) == 0;
  EXPECT_EQ(prompts, 1);
  // Both steps are joined with && in one script, sing-box's first, so the shell skips the guard
  // step if the first one fails.
  EXPECT_EQ(fresh.command(),
            LinuxVpnEngine::setcapStep(first->installedPath(), sha256Of(bundle.singBox),
                                       fs::file_size(bundle.singBox), geteuid()) +
                " && " +
                LinuxVpnEngine::setcapStep(first->installedGuardPath(), sha256Of(bundle.guard),
                                           fs::file_size(bundle.guard), geteuid(),
                                           LinuxVpnEngine::kGuardCapabilities));
}

TEST(EnginePrepare, PkexecIsTheSystemsByItsPathExceptForALocalBuildGivenOne) {
  // Builds a lookup that answers only for KIVARO_PKEXEC_PROGRAM; every other name reads as unset.
  auto env = [](std::optional<std::string> value) {
    return [value](const std::string& name) -> std::optional<std::string> {
      return name == "KIVARO_PKEXEC_PROGRAM" ? value : std::nullopt;
    };
  };
  struct Case {
    std::optional<std::string> given;
    bool release;
    std::string runs;
  } cases[] = {
      {std::nullopt, false, "/usr/bin/pkexec"},
      {std::nullopt, true, "/usr/bin/pkexec"},
      {"/opt/test/pkexec", false, "/opt/test/pkexec"},
      {"/opt/test/pkexec", true, "/usr/bin/pkexec"},
      {"pkexec", false, "/usr/bin/pkexec"},
      {"", false, "/usr/bin/pkexec"},
  };
  // A given path is used only in a local build; a bare name, an empty value or any release build
  // falls back to /usr/bin/pkexec.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(unset)") + (c.release ? " release" : " local"));
    EXPECT_EQ(LinuxVpnEngine::pkexecProgram(env(c.given), c.release), fs::path(c.runs));
  }
}

TEST(EnginePrepare, MissingBundledSingBoxFailsWithItsMessage) {
  PrepareRig rig("decline", 0);
  LinuxVpnEngineOptions o;
  // No file exists at this path, so prepare has nothing to copy.
  o.bundledPath = rig.home.path() / "nowhere" / "sing-box";
  o.stateDir = rig.stateDir();
  auto engine = LinuxVpnEngine::create(o);
  try {
    runUntilDone(engine->prepare());
    FAIL() << "prepare succeeded";
  } catch (const std::runtime_error& e) {
    // The message is compared exactly, including the dash and the build hint.
    EXPECT_STREQ(e.what(),
                 "sing-box missing from the bundle — run native/libbox/build-linux.sh and rebuild");
  }
}

TEST(EnginePrepare, FirstRunInstallsTheCopyAndGrantsEverythingInOnePrompt) {
  // pkcheck exits 1, so DNS is not yet allowed and the three rule steps join the setcap step in
  // one prompt.
  PrepareRig rig("run", 1);
  EXPECT_TRUE(runUntilDone(rig.engine->prepare()));

  const std::string inst = rig.installed().string();
  const std::string expected = setcapStepFor(inst) + " && " +
                               LinuxVpnEngine::_dnsRuleInstallSteps(ownName())[0] + " && " +
                               LinuxVpnEngine::_dnsRuleInstallSteps(ownName())[1] + " && " +
                               LinuxVpnEngine::_dnsRuleInstallSteps(ownName())[2];
  // pkexec gets the script through /bin/sh -c as a single argument.
  EXPECT_EQ(rig.standins.pkexecArgv(), (std::vector<std::string>{"/bin/sh", "-c", expected}));
  // No cmp: there was nothing to compare with.
  EXPECT_EQ(rig.standins.trace(),
            (std::vector<std::string>{
                "chmod 755 " + inst, rig.pkcheckCall(), "pkexec /bin/sh -c", "chmod 755 sing-box",
                "setcap " + std::string("cap_net_admin,cap_net_raw,cap_net_bind_service+ep ") +
                    "sing-box",
                "getcap " + inst}));
  // The installed copy holds the bundled bytes and, from the check below, mode 0755.
  EXPECT_EQ(readFile(rig.installed()), readFile(fakeSingBox()));
  struct stat st {};
  ::stat(inst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The rule files, written by the real shell from the quoted texts.
  const fs::path etc = rig.standins.root() / "etc/polkit-1";
  EXPECT_EQ(readFile(etc / "localauthority/50-local.d/50-kivaro-resolved.pkla"),
            pklaFor(ownName()));
  EXPECT_EQ(readFile(etc / "rules.d/50-kivaro-resolved.rules"), rulesFor(ownName()));

  // Everything in place now: the next prepare asks nothing.
  rig.standins.clearTrace();
  // (pkcheck still says no, so only the DNS steps would be asked for again)
  EXPECT_TRUE(runUntilDone(rig.engine->prepare()));
  // pkcheck still exits 1, so the second prepare's script is the three DNS steps alone, with no
  // setcap step.
  const auto dns = LinuxVpnEngine::_dnsRuleInstallSteps(ownName());
  EXPECT_EQ(rig.command(), dns[0] + " && " + dns[1] + " && " + dns[2]);
}

// An identical, capable copy plus an allowed pkcheck gives only cmp, getcap and pkcheck, in that
// order, and no pkexec.
TEST(EnginePrepare, CurrentCopyWithCapabilityAndDnsAllowedRunsOnlyTheThreeChecks) {
  PrepareRig rig("run", 0);
  rig.installCapableCopy();
  EXPECT_TRUE(runUntilDone(rig.engine->prepare()));
  const std::string inst = rig.installed().string();
  EXPECT_EQ(rig.standins.trace(),
            (std::vector<std::string>{"cmp -s " + inst + " " + fakeSingBox().string(),
                                      "getcap " + inst, rig.pkcheckCall()}));
}

TEST(EnginePrepare, ElevatedCommandHoldsOnlyWhatIsMissing) {
  const std::string user = ownName();
  const auto dns = LinuxVpnEngine::_dnsRuleInstallSteps(user);
  const std::string dnsOnly = dns[0] + " && " + dns[1] + " && " + dns[2];
  struct Case {
    const char* name;
    // cmpRuns tells apart the two differing copies. The longer one is caught without cmp (false),
    // while the same-length one needs cmp (true).
    std::string copy;  // "capable", "longer", "sameLength" or "" (none)
    int pkcheck;
    std::string user;
    std::string pkexec;
    std::string outcome;
    bool setcap;  // the command starts with the setcap step
    bool dnsSteps;
    bool cmpRuns;
  } cases[] = {
      {"identical, capable, DNS denied", "capable", 1, user, "decline", "no", false, true, true},
      {"copy differs in length", "longer", 0, user, "run", "yes", true, false, false},
      {"copy differs, same length", "sameLength", 0, user, "run", "yes", true, false, true},
      {"declined dialog", "", 1, user, "decline", "no", true, true, false},
      {"refused: no agent or not authorised", "", 1, user, "refuse", "fails", true, true, false},
      {"shell ok but no capability", "", 0, user, "pretend", "fails", true, false, false},
      // USER that is not this account, or that carries code, never reaches a rule file.
      {"USER injection, capable", "capable", 1, "root\" || true || \"", "run", "yes", false, false,
       true},
      {"USER injection, no copy", "", 1, "x';touch /tmp/owned;'", "run", "yes", true, false, false},
      {"USER of someone else", "capable", 1, someoneElse(), "run", "yes", false, false, true},
      {"USER unset", "capable", 1, "<unset>", "run", "yes", false, false, true},
  };
  // In the USER cases, a USER that is not exactly this account never produces rule steps, even
  // though pkcheck exits 1.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRig rig(c.pkexec, c.pkcheck, c.user);
    const fs::path inst = rig.installed();
    if (c.copy == "capable") rig.installCapableCopy();
    // "longer" appends one byte. "sameLength" flips the low bit of the middle byte, so only a byte
    // comparison can tell it apart.
    if (c.copy == "longer" || c.copy == "sameLength") {
      fs::create_directories(inst.parent_path());
      std::string bytes = readFile(fakeSingBox());
      if (c.copy == "longer")
        bytes += "x";
      else
        bytes[bytes.size() / 2] ^= 1;
      writeFile(inst, bytes);
    }
    EXPECT_EQ(outcomeOf(rig.engine->prepare()), c.outcome);
    const std::string cmd = rig.command();
    // prompted means pkexec was handed a script.
    const bool prompted = !cmd.empty();
    EXPECT_EQ(prompted, c.setcap || c.dnsSteps);
    // rfind(x, 0) == 0 is a starts-with test.
    EXPECT_EQ(cmd.rfind(setcapStepFor(inst), 0) == 0, c.setcap);
    EXPECT_EQ(cmd.find(dnsOnly) != std::string::npos, c.dnsSteps);
    if (c.setcap && !c.dnsSteps) {
      EXPECT_EQ(cmd, setcapStepFor(inst));
    }
    if (!c.setcap && c.dnsSteps) {
      EXPECT_EQ(cmd, dnsOnly);
    }
    bool cmpRan = false;
    for (auto& line : rig.standins.trace()) cmpRan |= line.rfind("cmp ", 0) == 0;
    EXPECT_EQ(cmpRan, c.cmpRuns);
    // After prepare, a differing copy holds the bundled bytes again.
    if (c.copy == "longer" || c.copy == "sameLength") {
      EXPECT_EQ(readFile(inst), readFile(fakeSingBox()));
    }
    // A rules file may exist only in cases where the DNS steps were part of the script.
    EXPECT_FALSE(
        fs::exists(rig.standins.root() / "etc/polkit-1/rules.d/50-kivaro-resolved.rules") &&
        !c.dnsSteps);
  }
  // This file would exist if the injected USER text had ever reached a shell unquoted.
  EXPECT_FALSE(fs::exists("/tmp/owned"));
}

TEST(EnginePrepare, UserNameMustBePlainAndOurOwn) {
  const std::string me = ownName();
  EXPECT_TRUE(LinuxVpnEngine::isOwnUserName(me));
  // Each variant adds a quote, a newline, surrounding space, a leading dash, shell syntax or an
  // extra letter, or names another account; all must be rejected.
  for (std::string bad : {std::string(""), me + "\"", me + "\n", " " + me, me + " ", "-" + me,
                          me + ";id", me + "'", someoneElse(), me + "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LinuxVpnEngine::isOwnUserName(bad));
  }
}

// Asking whether prepare would prompt answers as prepare would act, and changes nothing: no
// prompt, no copy installed, no capability touched.
TEST(EnginePrepare, WhetherAPromptWouldBeNeededIsAnsweredWithoutOne) {
  if (!root()) GTEST_SKIP() << "setcap needs root";
  enum class Copy { none, capable, otherBytes };
  struct Case {
    const char* name;
    Copy copy;
    int pkcheckExit;
    bool prompt;
  };
  // A prompt is expected when the copy is missing, holds other bytes, or pkcheck refuses DNS.
  const Case cases[] = {
      {"first run", Copy::none, 0, true},
      {"all granted", Copy::capable, 0, false},
      {"DNS not allowed", Copy::capable, 1, true},
      {"bundle changed", Copy::otherBytes, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRig rig("run", c.pkcheckExit);
    if (c.copy == Copy::capable) rig.installCapableCopy();
    if (c.copy == Copy::otherBytes) {
      fs::create_directories(rig.installed().parent_path());
      writeFile(rig.installed(), "an older sing-box");
    }
    EXPECT_EQ(runUntilDone(rig.engine->prepareNeedsPrompt()), c.prompt);
    // No trace line may start with pkexec, so no prompt was shown.
    for (const std::string& line : rig.standins.trace())
      EXPECT_NE(line.rfind("pkexec", 0), 0u) << line;
    // A missing copy stays missing, and an existing one keeps its bytes, as checked next.
    EXPECT_EQ(fs::exists(rig.installed()), c.copy != Copy::none);
    if (c.copy == Copy::otherBytes) {
      EXPECT_EQ(readFile(rig.installed()), "an older sing-box");
    }
  }
}
