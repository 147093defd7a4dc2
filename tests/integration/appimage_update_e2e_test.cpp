// The packaged client updates itself, end to end: release 41 runs as an AppImage (mounted where
// FUSE works, unpacked otherwise), the local backend offers release 42, the update card's button
// fetches it by delta with the zsync2 the AppImage carries, and the client replaces its own file
// and restarts as 42. Needs the two packaged releases (tests/appimage-releases DIR, then
// KIVARO_APPIMAGE_RELEASES=DIR), built for the origin http://127.0.0.1:18787.
#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/devbackend_process.h"
#include "support/temp_dir.h"

namespace {

using namespace kivaro::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path appImageIn(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".AppImage") return e.path();
  return {};
}

void clearStoredSession() {
  for (const char* key : {"kivaro_session", "kivaro_account_number", "kivaro_device_id"})
    runCommand(std::string("secret-tool clear key ") + key + " >/dev/null 2>&1");
}

bool a11yBusUp() {
  return runCommand(
             "gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
             "--method org.a11y.Bus.GetAddress 2>/dev/null")
             .find("unix:") != std::string::npos;
}

// The library of the app core a running client has mapped.
std::string mappedCore(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.find('/');
    if (slash != std::string::npos && line.ends_with("/lib/libkivaro_core.so"))
      return line.substr(slash);
  }
  return {};
}

// The bytes a "bytes=a-b,c-d" header asks for.
std::uint64_t rangeBytes(const std::string& header) {
  std::uint64_t total = 0;
  std::string s = header.substr(header.find('=') + 1);
  for (std::size_t p = 0; p < s.size();) {
    std::size_t comma = s.find(',', p);
    std::string part = s.substr(p, comma == std::string::npos ? std::string::npos : comma - p);
    auto dash = part.find('-');
    total += std::stoull(part.substr(dash + 1)) - std::stoull(part.substr(0, dash)) + 1;
    p = comma == std::string::npos ? s.size() : comma + 1;
  }
  return total;
}

class AppImageUpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = g_getenv("KIVARO_APPIMAGE_RELEASES");
    if (!dir) GTEST_SKIP() << "no packaged releases (tests/appimage-releases DIR)";
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's display";
    if (runCommand("/usr/bin/python3 -c 'import pyatspi' 2>&1; echo rc=$?").find("rc=0") ==
        std::string::npos)
      GTEST_SKIP() << "python3-pyatspi is not installed";
    releases = dir;
    oldImage = appImageIn(releases / "old");
    newImage = appImageIn(releases / "new");
    ASSERT_FALSE(oldImage.empty());
    ASSERT_FALSE(newImage.empty());

    runCommand("dbus-update-activation-environment DISPLAY XAUTHORITY >/dev/null 2>&1");
    if (!a11yBusUp()) {
      a11yBus = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
          std::vector<std::string>{}, std::vector<std::string>{}, false);
      for (int i = 0; i < 50 && !a11yBusUp(); ++i) usleep(100000);
    }
    ASSERT_TRUE(a11yBusUp()) << "no accessibility bus in this session";
    clearStoredSession();

    // The releases were built for this origin.
    backend = std::make_unique<DevBackendProcess>(
        std::vector<std::string>{"--port", "18787", "--releases", (releases / "new").string()});
    fs::create_directories(work.path() / "Apps");
    fs::create_directories(work.path() / "data");
    appImage = work.path() / "Apps/Kivaro.AppImage";
    fs::copy_file(oldImage, appImage);
    fs::permissions(appImage, fs::perms::owner_all, fs::perm_options::add);
  }

  void TearDown() override {
    if (driver) driver->stop();
    if (newPid > 0) kill(newPid, SIGTERM);  // its runtime then unmounts and ends
    if (app) app->stop();
    if (a11yBus) a11yBus->stop();
    clearStoredSession();
  }

  fs::path releases, oldImage, newImage, appImage;
  TempDir work;
  int newPid = -1;
  std::unique_ptr<DevBackendProcess> backend;
  std::unique_ptr<ChildProcess> a11yBus, app, driver;
};

}  // namespace

TEST_F(AppImageUpdateEndToEnd, FetchesTheNextReleaseByDeltaReplacesItselfAndRestarts) {
  app = std::make_unique<ChildProcess>(
      std::vector<std::string>{appImage.string()},
      std::vector<std::string>{"XDG_DATA_HOME=" + (work.path() / "data").string(), "LANGUAGE=en",
                               "LANG=C.UTF-8"},
      std::vector<std::string>{"NO_AT_BRIDGE"}, false);
  ASSERT_TRUE(app->ok()) << app->error();
  driver = std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "/usr/bin/python3",
          fs::path(KIVARO_SOURCE_DIR) / "tests/integration/e2e_update_driver.py",
          std::to_string(app->pid())},
      std::vector<std::string>{}, std::vector<std::string>{}, true);
  auto said = [this] {
    std::string all;
    for (auto& l : driver->seen) all += "\n  " + l;
    return all;
  };
  ASSERT_TRUE(driver->waitFor("step: shell", 120s)) << "never reached the main shell" << said();
  ASSERT_TRUE(driver->waitFor("step: update", 120s)) << "no update was offered" << said();

  // The old client ends with status 0 once the new file is in place and started.
  auto status = app->wait(300s);
  ASSERT_TRUE(status) << "the old client did not end" << said();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(readFile(appImage) == readFile(newImage)) << "the file at APPIMAGE is not 42";
  EXPECT_NE(fs::status(appImage).permissions() & fs::perms::owner_exec, fs::perms::none);

  auto pid = driver->waitFor("new-pid: ", 180s);
  ASSERT_TRUE(pid) << "no restarted client" << said();
  newPid = std::stoi(*pid);
  ASSERT_TRUE(driver->waitFor("step: new-shell", 120s)) << said();
  // The restarted client runs release 42's app core.
  std::string core = mappedCore(newPid);
  ASSERT_FALSE(core.empty());
  TempDir unpacked;
  runCommand("cd '" + unpacked.str() + "' && '" + newImage.string() +
             "' --appimage-extract lib/libkivaro_core.so >/dev/null");
  EXPECT_TRUE(readFile(core) == readFile(unpacked.path() / "squashfs-root/lib/libkivaro_core.so"));

  // What zsync2 fetched of the new file: the byte ranges it asked for.
  std::uint64_t fetched = 0;
  int full = 0;
  for (const auto& r : backend->requests("/releases/" + newImage.filename().string())) {
    auto range = r["headers"].value("range", "");
    if (range.empty()) {
      ++full;
      continue;
    }
    fetched += rangeBytes(range);
  }
  auto size = fs::file_size(newImage);
  std::printf("zsync2 fetched %llu of %llu bytes (%.1f %%)\n",
              static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(size),
              100.0 * fetched / size);
  EXPECT_EQ(full, 0) << "the whole file was downloaded";
  EXPECT_GT(fetched, 0u);
  EXPECT_LT(fetched, size / 4);
}
