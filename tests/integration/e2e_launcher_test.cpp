// The real launcher from the bundle, under the test session's Xvfb and keyring.
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/locked_keyring.h"

namespace {

using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bounds, not pauses: a sanitizer build on a busy machine takes seconds to its first frame.
constexpr auto kStartLimit = 60s;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's display";
    bin = fs::path(KIVARO_BINARY_DIR);
    ASSERT_TRUE(fs::exists(bin / "bundle/kivaro")) << "bundle not built";
    ASSERT_TRUE(fs::exists(bin / "bundle/lib/libkivaro_core.so"));
    ASSERT_TRUE(fs::exists(bin / "bundle/sing-box"));
    ASSERT_TRUE(fs::exists(bin / "bundle/kivaro.png"));
    backend = startOriginBackend(bin);
    origin = originOf(*backend, kStartLimit);
    ASSERT_FALSE(origin.empty()) << "the local backend did not start";
  }
  void TearDown() override {
    if (backend) backend->stop();
  }

  std::unique_ptr<ChildProcess> startApp() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{(bin / "bundle/kivaro").string(), "--extra", "argument"},
        std::vector<std::string>{"KIVARO_DEBUG_ROUTES=1", "KIVARO_DEBUG_FRAMES=1",
                                 "KIVARO_API_ORIGIN=" + origin},
        std::vector<std::string>{}, false);
  }
  // The same, with the app's log shown and read along with the traces, in order.
  std::unique_ptr<ChildProcess> startLoggingApp(std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv{(bin / "bundle/kivaro").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(
        argv,
        std::vector<std::string>{"KIVARO_DEBUG_ROUTES=1", "KIVARO_DEBUG_FRAMES=1",
                                 "G_MESSAGES_DEBUG=kivaro", "KIVARO_API_ORIGIN=" + origin},
        std::vector<std::string>{}, false, true);
  }

  void screenshot(const std::string& name) {
    const char* dir = g_getenv("KIVARO_SCREENSHOT_DIR");
    if (!dir) return;
    runCommand("import -window root -crop 1280x720+0+0 +repage '" + std::string(dir) + "/" + name +
               "' 2>/dev/null");
  }

  fs::path bin;
  std::unique_ptr<ChildProcess> backend;
  std::string origin;
};

}  // namespace

TEST_F(Launcher, ShowsTheSplashThenLandsOnWelcomeWithAnEmptyKeyring) {
  auto app = startApp();
  ASSERT_TRUE(app->ok()) << app->error();
  // The first frame (the splash face) comes before the rest of the app core is loaded.
  auto first = app->line(kStartLimit);
  ASSERT_TRUE(first) << "no output from the launcher";
  EXPECT_TRUE(first->starts_with("kivaro: first-frame")) << *first;
  // The window is on screen only now, with its title.
  std::string info = runCommand("xwininfo -name 'Kivaro VPN' 2>&1");
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  // Then the app core's root, on the splash screen.
  auto route = app->line(kStartLimit);
  ASSERT_TRUE(route) << "the app core did not start";
  EXPECT_EQ(*route, "kivaro: route /");
  bool welcome = false;
  for (auto& l : app->seen) welcome |= l == "kivaro: route /welcome";
  if (!welcome) welcome = app->waitForLineWith("kivaro: route /welcome", kStartLimit);
  EXPECT_TRUE(welcome);
  // The window's icon, set once the app is idle after its first frame.
  std::string icon;
  for (auto until = std::chrono::steady_clock::now() + kStartLimit;
       icon.find("_NET_WM_ICON(CARDINAL) =") == std::string::npos &&
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    icon = runCommand("xprop -name 'Kivaro VPN' _NET_WM_ICON 2>&1 | head -c 200");
  EXPECT_NE(icon.find("_NET_WM_ICON(CARDINAL) ="), std::string::npos) << icon;
  app->stop();
}

TEST_F(Launcher, TwoStartsGiveTwoWindows) {
  auto a = startApp();
  auto b = startApp();
  ASSERT_TRUE(a->waitForLineWith("first-frame", kStartLimit));
  ASSERT_TRUE(b->waitForLineWith("first-frame", kStartLimit));
  std::string tree = runCommand("xwininfo -root -tree 2>&1");
  size_t count = 0;
  for (size_t at = tree.find("\"Kivaro VPN\""); at != std::string::npos;
       at = tree.find("\"Kivaro VPN\"", at + 1))
    ++count;
  EXPECT_GE(count, 2u) << tree;
}

TEST_F(Launcher, ALockedKeyringShowsTheErrorOnTheSplash) {
  LockedDefaultCollection locked;
  locked.lock();
  ASSERT_EQ(locked.error(), "");
  auto app = startLoggingApp();
  ASSERT_TRUE(app->waitForLineWith("first-frame", kStartLimit));
  // The restoration ends in the keyring error; the guard keeps the splash, so no route follows.
  ASSERT_TRUE(
      app->waitForLineWith("session not restored: the keyring is unavailable "
                           "(secret-error:2)",
                           kStartLimit));
  for (auto& l : app->seen) EXPECT_EQ(l.find("kivaro: route /welcome"), std::string::npos) << l;
  screenshot("keyring-error.png");
  app->stop();
}

TEST_F(Launcher, ExtraCommandLineArgumentsReachTheAppCore) {
  auto app = startLoggingApp({"--extra", "argument", "third"});
  ASSERT_TRUE(app->ok()) << app->error();
  EXPECT_TRUE(
      app->waitForLineWith("the app core started with 3 command-line arguments", kStartLimit));
  app->stop();
}
