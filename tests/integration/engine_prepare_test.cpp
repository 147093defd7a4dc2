#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/async/run_loop.h"
#include "support/engine_rig.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

std::string ownName() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// An account that exists and is not the one running the tests.
std::string someoneElse() {
  return ownName() == "nobody" ? "daemon" : "nobody";
}

const std::string kActions =
    "org.freedesktop.resolve1.set-dns-servers;org.freedesktop.resolve1.set-domains;"
    "org.freedesktop.resolve1.set-default-route";

std::string pklaFor(const std::string& user) {
  return "[kivaro: let " + user + " route DNS through the tunnel]\n" +
         "Identity=unix-user:" + user + "\nAction=" + kActions + "\nResultActive=yes\n";
}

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
  PrepareRig(const std::string& pkexec, int pkcheckExit, std::string user = ownName())
      : EngineRig(
            Env{{"KIVARO_PKEXEC", pkexec}, {"KIVARO_PKCHECK_EXIT", std::to_string(pkcheckExit)}},
            Millis(20), {{"USER", user}}) {}

  fs::path installed() const { return engine->installedPath(); }
  std::string pkcheckCall() const {
    return "pkcheck --action-id org.freedesktop.resolve1.set-dns-servers --process " +
           std::to_string(getpid());
  }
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
    standins.clearTrace();
  }
};

}  // namespace

TEST(EnginePrepare, RuleFilesAndStepsHaveTheirExactTexts) {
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
  EXPECT_EQ(steps[2],
            "printf %s '" + rulesFor("") + "' > /etc/polkit-1/rules.d/50-kivaro-resolved.rules");
  EXPECT_EQ(LinuxVpnEngine::setcapStep("/s/it's"),
            "setcap 'cap_net_admin,cap_net_raw,cap_net_bind_service+ep' '/s/it'\\''s'");
}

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

TEST(EnginePrepare, SetcapStepReachesAPathWithQuotesIntact) {
  TempDir dir;
  Standins standins;  // the real setcap as root, its stand-in otherwise
  fs::path odd = dir.path() / "it's a \"sing-box\" $(id)";
  fs::copy_file(fakeSingBox(), odd);
  ProcessRunner runner;
  auto r = runUntilDone(
      runner.run({{"sh", "-c", LinuxVpnEngine::setcapStep(odd)}, "", standins.environment()}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(standins.trace(),
            (std::vector<std::string>{"setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ep " +
                                      odd.string()}));
  auto caps = runUntilDone(runner.run({{"getcap", odd.string()}, "", standins.environment()}));
  EXPECT_NE(caps.out.find("cap_net_admin"), std::string::npos);
}

TEST(EnginePrepare, MissingBundledSingBoxFailsWithItsMessage) {
  PrepareRig rig("decline", 0);
  LinuxVpnEngineOptions o;
  o.bundledPath = rig.home.path() / "nowhere" / "sing-box";
  o.stateDir = rig.stateDir();
  auto engine = LinuxVpnEngine::create(o);
  try {
    runUntilDone(engine->prepare());
    FAIL() << "prepare succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "sing-box missing from the bundle — run native/libbox/build-linux.sh and rebuild");
  }
}

TEST(EnginePrepare, FirstRunInstallsTheCopyAndGrantsEverythingInOnePrompt) {
  PrepareRig rig("run", 1);
  EXPECT_TRUE(runUntilDone(rig.engine->prepare()));

  const std::string inst = rig.installed().string();
  const std::string expected = LinuxVpnEngine::setcapStep(inst) + " && " +
                               LinuxVpnEngine::_dnsRuleInstallSteps(ownName())[0] + " && " +
                               LinuxVpnEngine::_dnsRuleInstallSteps(ownName())[1] + " && " +
                               LinuxVpnEngine::_dnsRuleInstallSteps(ownName())[2];
  EXPECT_EQ(rig.standins.pkexecArgv(), (std::vector<std::string>{"sh", "-c", expected}));
  // No cmp: there was nothing to compare with.
  EXPECT_EQ(
      rig.standins.trace(),
      (std::vector<std::string>{
          "chmod 755 " + inst, rig.pkcheckCall(), "pkexec sh -c",
          "setcap " + std::string("cap_net_admin,cap_net_raw,cap_net_bind_service+ep ") + inst,
          "getcap " + inst}));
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
  EXPECT_EQ(rig.command(), expected.substr(expected.find(" && ") + 4));
}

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
    std::string copy;  // "capable", "longer", "sameLength" or "" (none)
    int pkcheck;
    std::string user;
    std::string pkexec;
    bool result;
    bool setcap;  // the command starts with the setcap step
    bool dnsSteps;
    bool cmpRuns;
  } cases[] = {
      {"identical, capable, DNS denied", "capable", 1, user, "decline", false, false, true, true},
      {"copy differs in length", "longer", 0, user, "run", true, true, false, false},
      {"copy differs, same length", "sameLength", 0, user, "run", true, true, false, true},
      {"declined dialog", "", 1, user, "decline", false, true, true, false},
      {"shell ok but no capability", "", 0, user, "pretend", false, true, false, false},
      // USER that is not this account, or that carries code, never reaches a rule file.
      {"USER injection, capable", "capable", 1, "root\" || true || \"", "run", true, false, false,
       true},
      {"USER injection, no copy", "", 1, "x';touch /tmp/owned;'", "run", true, true, false, false},
      {"USER of someone else", "capable", 1, someoneElse(), "run", true, false, false, true},
      {"USER unset", "capable", 1, "<unset>", "run", true, false, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareRig rig(c.pkexec, c.pkcheck, c.user);
    const fs::path inst = rig.installed();
    if (c.copy == "capable") rig.installCapableCopy();
    if (c.copy == "longer" || c.copy == "sameLength") {
      fs::create_directories(inst.parent_path());
      std::string bytes = readFile(fakeSingBox());
      if (c.copy == "longer")
        bytes += "x";
      else
        bytes[bytes.size() / 2] ^= 1;
      writeFile(inst, bytes);
    }
    EXPECT_EQ(runUntilDone(rig.engine->prepare()), c.result);
    const std::string cmd = rig.command();
    const bool prompted = !cmd.empty();
    EXPECT_EQ(prompted, c.setcap || c.dnsSteps);
    EXPECT_EQ(cmd.rfind(LinuxVpnEngine::setcapStep(inst), 0) == 0, c.setcap);
    EXPECT_EQ(cmd.find(dnsOnly) != std::string::npos, c.dnsSteps);
    if (c.setcap && !c.dnsSteps) {
      EXPECT_EQ(cmd, LinuxVpnEngine::setcapStep(inst));
    }
    if (!c.setcap && c.dnsSteps) {
      EXPECT_EQ(cmd, dnsOnly);
    }
    bool cmpRan = false;
    for (auto& line : rig.standins.trace()) cmpRan |= line.rfind("cmp ", 0) == 0;
    EXPECT_EQ(cmpRan, c.cmpRuns);
    if (c.copy == "longer" || c.copy == "sameLength") {
      EXPECT_EQ(readFile(inst), readFile(fakeSingBox()));
    }
    EXPECT_FALSE(
        fs::exists(rig.standins.root() / "etc/polkit-1/rules.d/50-kivaro-resolved.rules") &&
        !c.dnsSteps);
  }
  EXPECT_FALSE(fs::exists("/tmp/owned"));
}

TEST(EnginePrepare, UserNameMustBePlainAndOurOwn) {
  const std::string me = ownName();
  EXPECT_TRUE(LinuxVpnEngine::isOwnUserName(me));
  for (std::string bad : {std::string(""), me + "\"", me + "\n", " " + me, me + " ", "-" + me,
                          me + ";id", me + "'", someoneElse(), me + "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LinuxVpnEngine::isOwnUserName(bad));
  }
}
