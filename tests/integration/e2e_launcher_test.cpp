// The real launcher from the bundle, under the test session's Xvfb and keyring.
#include <gtest/gtest.h>

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process whose stderr (or stdout) is read line by line with deadlines.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> extraEnv, bool readStdout) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar** env = g_get_environ();
    for (auto& kv : extraEnv) {
      auto eq = kv.find('=');
      env = g_environ_setenv(env, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), TRUE);
    }
    int out = -1, err = -1;
    GError* error = nullptr;
    ok_ = g_spawn_async_with_pipes(nullptr, args.data(), env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                   nullptr, &pid_, nullptr, &out, &err, &error);
    g_strfreev(env);
    if (!ok_) {
      error_ = error ? error->message : "spawn failed";
      if (error) g_error_free(error);
      return;
    }
    fd_ = readStdout ? out : err;
    other_ = readStdout ? err : out;
  }
  ~Child() { stop(); }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The next line, or nullopt when none comes before the deadline or the stream ends.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        continue;
      }
      buf_.append(chunk, size_t(n));
    }
  }

  // Waits for a line containing `needle`; every line read is kept in `seen`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) return false;
      seen.push_back(*l);
      if (l->find(needle) != std::string::npos) return true;
    }
    return false;
  }

  void stop() {
    if (!ok_ || pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    pid_ = -1;
    for (int* fd : {&fd_, &other_})
      if (*fd >= 0) close(*fd), *fd = -1;
  }

  std::vector<std::string> seen;

 private:
  bool ok_ = false;
  std::string error_;
  GPid pid_ = -1;
  int fd_ = -1, other_ = -1;
  std::string buf_;
};

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string portOfOrigin() {
  std::string origin(kivaro::AppConfig::bffBaseUrl);
  auto colon = origin.rfind(':');
  return colon != std::string::npos && colon > 6 ? origin.substr(colon + 1) : "443";
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's display";
    bin = fs::path(KIVARO_BINARY_DIR);
    ASSERT_TRUE(fs::exists(bin / "bundle/kivaro")) << "bundle not built";
    ASSERT_TRUE(fs::exists(bin / "bundle/lib/libkivaro_core.so"));
    ASSERT_TRUE(fs::exists(bin / "bundle/sing-box"));
    ASSERT_TRUE(fs::exists(bin / "bundle/kivaro.png"));
    // The app talks to the origin compiled into it; the local backend serves it.
    backend = std::make_unique<Child>(
        std::vector<std::string>{(bin / "tools/devbackend/devbackend").string(), "--port",
                                 portOfOrigin()},
        std::vector<std::string>{}, true);
    if (backend->ok()) backend->line(5s);  // its URL, once it listens
  }
  void TearDown() override {
    if (backend) backend->stop();
  }

  std::unique_ptr<Child> startApp() {
    return std::make_unique<Child>(
        std::vector<std::string>{(bin / "bundle/kivaro").string(), "--extra", "argument"},
        std::vector<std::string>{"KIVARO_DEBUG_ROUTES=1", "KIVARO_DEBUG_FRAMES=1"}, false);
  }

  void screenshot(const std::string& name) {
    const char* dir = g_getenv("KIVARO_SCREENSHOT_DIR");
    if (!dir) return;
    run("import -window root -crop 1280x720+0+0 +repage '" + std::string(dir) + "/" + name +
        "' 2>/dev/null");
  }

  fs::path bin;
  std::unique_ptr<Child> backend;
};

}  // namespace

TEST_F(Launcher, ShowsTheSplashThenLandsOnWelcomeWithAnEmptyKeyring) {
  auto app = startApp();
  ASSERT_TRUE(app->ok()) << app->error();
  auto first = app->line(15s);
  ASSERT_TRUE(first) << "no output from the launcher";
  EXPECT_EQ(*first, "kivaro: route /");  // the splash is the first screen
  ASSERT_TRUE(app->waitFor("kivaro: first-frame", 15s));
  // The window is on screen only now, with its title.
  std::string info = run("xwininfo -name 'Kivaro VPN' 2>&1");
  EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  bool welcome = false;
  for (auto& l : app->seen) welcome |= l == "kivaro: route /welcome";
  if (!welcome) welcome = app->waitFor("kivaro: route /welcome", 15s);
  EXPECT_TRUE(welcome);
  app->stop();
}

TEST_F(Launcher, TwoStartsGiveTwoWindows) {
  auto a = startApp();
  auto b = startApp();
  ASSERT_TRUE(a->waitFor("first-frame", 15s));
  ASSERT_TRUE(b->waitFor("first-frame", 15s));
  std::string tree = run("xwininfo -root -tree 2>&1");
  size_t count = 0;
  for (size_t at = tree.find("\"Kivaro VPN\""); at != std::string::npos;
       at = tree.find("\"Kivaro VPN\"", at + 1))
    ++count;
  EXPECT_GE(count, 2u) << tree;
}

TEST_F(Launcher, ALockedKeyringShowsTheErrorOnTheSplash) {
  std::string locked =
      run("busctl --user call org.freedesktop.secrets /org/freedesktop/secrets "
          "org.freedesktop.Secret.Service Lock ao 1 /org/freedesktop/secrets/collection/login "
          "2>&1; echo rc=$?");
  ASSERT_NE(locked.find("rc=0"), std::string::npos) << locked;
  auto app = startApp();
  ASSERT_TRUE(app->waitFor("first-frame", 15s));
  // It stays on the splash: no route change comes.
  EXPECT_FALSE(app->waitFor("kivaro: route /welcome", 3s));
  for (auto& l : app->seen) EXPECT_NE(l, "kivaro: route /welcome");
  screenshot("keyring-error.png");
  app->stop();
  // Unlock again for whoever runs next: the daemon was started with the password "kivaro".
  run("printf kivaro | gnome-keyring-daemon --replace --unlock --components=secrets "
      ">/dev/null 2>&1");
}
