// The bundled launcher from the first start to a connected tunnel and back, then signed out from
// the Account tab and in again with the number it showed, driven from outside through the
// accessibility bus, with the local backend, the stand-in sing-box and a stand-in
// pkexec that really runs the privileged step.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The keyring items the app keeps; cleared so every run starts without a session.
void clearStoredSession() {
  for (const char* key :
       {"kivaro_session", "kivaro_account_number", "kivaro_device_id", "locale_override",
        "selected_server", "adblock_enabled", "split_tunnel_on", "split_tunnel_domains"})
    runCommand(std::string("secret-tool clear key ") + key + " >/dev/null 2>&1");
}

class ConnectEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's display";
    python = "/usr/bin/python3";
    if (runCommand(python + " -c 'import pyatspi' 2>&1; echo rc=$?").find("rc=0") ==
        std::string::npos)
      GTEST_SKIP() << "python3-pyatspi is not installed (scripts/setup installs it)";
    bin = fs::path(KIVARO_BINARY_DIR);
    src = fs::path(KIVARO_SOURCE_DIR);
    ASSERT_TRUE(fs::exists(bin / "bundle/kivaro")) << "bundle not built";
    ASSERT_TRUE(fs::exists(bin / "bundle/sing-box"));

    char tmpl[] = "/tmp/kivaro-e2e-connect-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "root/etc/polkit-1/localauthority/50-local.d");
    fs::create_directories(dir / "root/etc/polkit-1/rules.d");

    // The accessibility bus: asking for its address starts it (D-Bus activation of
    // at-spi-bus-launcher, which starts the registry); start it by hand where activation is
    // not set up. The registry synthesizes pointer clicks on the display, so activated
    // services must know it.
    runCommand("dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1");
    if (!a11yBusUp()) {
      a11yBus = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
          std::vector<std::string>{}, std::vector<std::string>{}, false);
      for (int i = 0; i < 50 && !a11yBusUp(); ++i) usleep(100000);
    }
    ASSERT_TRUE(a11yBusUp()) << "no accessibility bus in this session";

    backend = startOriginBackend(bin);
    ASSERT_TRUE(backend->ok()) << backend->error();
    origin = originOf(*backend, 5s);
    ASSERT_FALSE(origin.empty()) << "the local backend did not start";
    clearStoredSession();
  }

  void TearDown() override {
    if (app) app->stop();
    if (backend) backend->stop();
    if (a11yBus) a11yBus->stop();
    // A tunnel left up by a failed run: the stand-in sing-box goes with its pid file.
    if (!dir.empty()) {
      std::ifstream pidFile(dir / "data/kivaro/sing-box.pid");
      int pid = 0;
      if (pidFile >> pid && pid > 0) kill(pid, SIGTERM);
      clearStoredSession();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  bool a11yBusUp() {
    return runCommand(
               "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
               "--method org.a11y.Bus.GetAddress 2>/dev/null")
               .find("unix:") != std::string::npos;
  }

  void startApp() {
    std::string path = (src / "tests/standins").string() + ":" + g_getenv("PATH");
    // A local build runs the pkexec it is given by absolute path; a release build never does.
    app = std::make_unique<ChildProcess>(
        std::vector<std::string>{(bin / "bundle/kivaro").string()},
        std::vector<std::string>{
            "PATH=" + path, "KIVARO_DEBUG_ROUTES=1", "KIVARO_PKEXEC=run",
            "KIVARO_PKEXEC_PROGRAM=" + (src / "tests/standins/pkexec").string(),
            "KIVARO_PKEXEC_ROOT=" + (dir / "root").string(),
            "KIVARO_PKEXEC_ARGV=" + (dir / "pkexec-argv").string(), "KIVARO_PKCHECK_EXIT=0",
            "XDG_DATA_HOME=" + (dir / "data").string(), "LANGUAGE=en", "LANG=C.UTF-8",
            "KIVARO_API_ORIGIN=" + origin},
        // Screen readers need the bridge this test session otherwise switches off.
        std::vector<std::string>{"NO_AT_BRIDGE"}, false);
    ASSERT_TRUE(app->ok()) << app->error();
  }

  std::string python;
  fs::path bin, src, dir;
  std::string origin;
  std::unique_ptr<ChildProcess> a11yBus, backend, app;
};

}  // namespace

TEST_F(ConnectEndToEnd, CreateRevealSaveConnectDisconnectSignOutSignInAgain) {
  startApp();
  ASSERT_TRUE(app->waitFor("kivaro: route /welcome", 30s)) << "never reached the welcome screen";

  ChildProcess driver(
      std::vector<std::string>{python, (src / "tests/integration/e2e_connect_driver.py").string(),
                               std::to_string(app->pid())},
      std::vector<std::string>{}, std::vector<std::string>{}, true);
  ASSERT_TRUE(driver.ok()) << driver.error();
  // What the driver printed so far, for failure messages.
  auto said = [&driver] {
    std::string all;
    for (auto& l : driver.seen) all += "\n  " + l;
    if (auto more = driver.line(2s)) all += "\n  " + *more;
    return all;
  };

  ASSERT_TRUE(driver.waitFor("step: app", 40s))
      << "the window is not on the accessibility bus" << said();
  auto number = driver.waitFor("number: ", 40s);
  ASSERT_TRUE(number) << "no account number was revealed" << said();
  EXPECT_TRUE(std::regex_match(*number, std::regex("[0-9]{16}"))) << *number;
  ASSERT_TRUE(driver.waitFor("step: shell", 40s))
      << "\"I saved it\" did not lead to the shell" << said();
  // The launcher's route log agrees: the reveal, then the shell.
  ASSERT_TRUE(app->waitFor("kivaro: route /reveal", 5s));
  ASSERT_TRUE(app->waitFor("kivaro: route /app", 5s));

  auto ip = driver.waitFor("exit-ip: ", 90s);
  ASSERT_TRUE(ip) << "never CONNECTED with an exit address" << said();
  EXPECT_TRUE(std::regex_match(*ip, std::regex("[0-9]{1,3}(\\.[0-9]{1,3}){3}"))) << *ip;
  // The privileged step really ran, through the stand-in, as one sh -c.
  std::ifstream argvFile(dir / "pkexec-argv", std::ios::binary);
  std::string argv((std::istreambuf_iterator<char>(argvFile)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argv.rfind(std::string("/bin/sh\0-c\0", 11), 0), 0u)
      << "pkexec was not run as /bin/sh -c";
  EXPECT_TRUE(fs::exists(dir / "data/kivaro/config.json"));
  ASSERT_TRUE(driver.waitFor("step: disconnected", 60s))
      << "the tunnel did not come down" << said();
  ASSERT_TRUE(driver.waitFor("step: signed-out", 60s))
      << "signing out did not lead to the welcome screen" << said();
  ASSERT_TRUE(app->waitFor("kivaro: route /welcome", 5s));
  ASSERT_TRUE(driver.waitFor("step: signed-in-again", 60s))
      << "signing in with the revealed number did not lead to the shell" << said();
  ASSERT_TRUE(app->waitFor("kivaro: route /app", 5s));
  auto rc = driver.wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  EXPECT_FALSE(fs::exists(dir / "data/kivaro/sing-box.pid"));
}

// Killed while connected, then started again: the window comes back signed in and says
// DISCONNECTED, the sing-box left running is the tunnel of the earlier run (it stays up, as when
// the window closes) until the next connection stops it through its pid file; nothing is lost.
TEST_F(ConnectEndToEnd, KilledWhileConnectedStartsAgainDisconnectedAndReapsTheOldTunnel) {
  startApp();
  ASSERT_TRUE(app->waitFor("kivaro: route /welcome", 30s)) << "never reached the welcome screen";
  const fs::path state = dir / "data/kivaro";
  auto pidIn = [&state] {
    std::ifstream in(state / "sing-box.pid");
    int pid = 0;
    in >> pid;
    return pid;
  };
  auto alive = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    return pid > 0 && close != std::string::npos && all.size() > close + 2 && all[close + 2] != 'Z';
  };
  std::string number;
  int stale = 0;
  {
    ChildProcess driver(
        std::vector<std::string>{python, (src / "tests/integration/e2e_connect_driver.py").string(),
                                 std::to_string(app->pid()), "--through", "connected"},
        std::vector<std::string>{}, std::vector<std::string>{}, true);
    ASSERT_TRUE(driver.ok()) << driver.error();
    auto n = driver.waitFor("number: ", 60s);
    ASSERT_TRUE(n) << "no account number was revealed";
    number = *n;
    ASSERT_TRUE(driver.waitFor("step: connected", 90s)) << "never CONNECTED";
    ASSERT_EQ(driver.wait(30s), std::optional<int>(0));
    stale = pidIn();
    ASSERT_TRUE(alive(stale)) << "no sing-box named by the pid file";
  }

  // A hard end: no clean-up of any kind runs.
  ::kill(app->pid(), SIGKILL);
  ASSERT_TRUE(app->wait(10s));
  EXPECT_TRUE(alive(stale)) << "the tunnel of the killed run is gone";
  EXPECT_TRUE(fs::exists(state / "config.json"));

  startApp();
  ASSERT_TRUE(app->waitFor("kivaro: route /app", 60s)) << "the session was not restored";
  const fs::path go = dir / "go";
  ChildProcess driver(
      std::vector<std::string>{python, (src / "tests/integration/e2e_connect_driver.py").string(),
                               std::to_string(app->pid()), "--after-kill", go.string()},
      std::vector<std::string>{}, std::vector<std::string>{}, true);
  ASSERT_TRUE(driver.ok()) << driver.error();
  ASSERT_TRUE(driver.waitFor("step: disconnected-shown", 90s))
      << "the window started again does not say DISCONNECTED";
  ASSERT_TRUE(driver.waitFor("step: connected", 90s)) << "could not connect again";
  // The new connection stopped the old sing-box; one runs, and the pid file names it.
  const int fresh = pidIn();
  EXPECT_FALSE(alive(stale)) << "the stale sing-box was not reaped";
  EXPECT_TRUE(alive(fresh));
  EXPECT_NE(fresh, stale);
  { std::ofstream(go) << "go"; }
  ASSERT_TRUE(driver.waitFor("step: disconnected", 60s)) << "the tunnel did not come down";
  ASSERT_EQ(driver.wait(30s), std::optional<int>(0));
  EXPECT_FALSE(alive(fresh));
  EXPECT_FALSE(fs::exists(state / "sing-box.pid"));
  EXPECT_FALSE(fs::exists(state / "config.json"));
  // Nothing lost: the same account is still the stored one.
  std::string stored = runCommand("secret-tool lookup key kivaro_account_number");
  EXPECT_EQ(stored, number);
}
