/*
 * Creates and removes a throwaway system account by spawning useradd and userdel, and runs
 * commands as that account through setpriv. The constructor leaves uid_ at 0 on every failure
 * path. That zero is what available() reports and what makes the destructor skip userdel, and
 * reason_ is set only on those failure paths.
 */
#include "support/other_user.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kivaro::test {

namespace {

// Exit code, or -1 when the program could not be started.
int runSync(const std::vector<std::string>& argv, std::string* errors = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool started =
      g_spawn_sync(nullptr, args.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, &err, &status, &error);
  // The child's stderr is preferred over the GError text, and either is copied into the string
  // before both are freed below.
  if (errors) *errors = err ? err : (error ? error->message : "");
  g_free(err);
  if (error) g_error_free(error);
  if (!started) return -1;
  // A child killed by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

OtherUser::OtherUser() {
  if (geteuid() != 0) {
    reason_ = "creating a second account needs root";
    return;
  }
  static int counter = 0;
  // The pid keeps names from concurrent test processes apart, and the counter keeps several
  // accounts in one process apart, e.g. kvt4242x0 then kvt4242x1.
  name_ = "kvt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
  std::string errors;
  int code = -1;
  // Tests running side by side may hold the account files' lock for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    code = runSync({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                    "/nonexistent", "--shell", "/usr/sbin/nologin", name_},
                   &errors);
    // Only exit codes 1 and 10 are retried, up to 50 times at 100 ms (about 5 s). Success, a
    // program that cannot start (-1) or any other code stops at once.
    if (code != 1 && code != 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (code != 0) {
    reason_ = code < 0 ? "useradd is not available" : "useradd failed: " + errors;
    return;
  }
  struct passwd* pw = getpwnam(name_.c_str());
  if (!pw) {
    reason_ = "the new account " + name_ + " cannot be looked up";
    return;
  }
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

OtherUser::~OtherUser() {
  if (!available()) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    int code = runSync({"userdel", name_});
    if (code != 1 && code != 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int OtherUser::run(const std::vector<std::string>& argv) const {
  // The -- keeps options inside argv from being taken as setpriv's own.
  std::vector<std::string> full = {"setpriv", "--reuid=" + std::to_string(uid_),
                                   "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return runSync(full);
}

void OtherUser::own(const std::string& path) const {
  if (chown(path.c_str(), uid_, gid_) != 0) throw std::runtime_error("cannot chown " + path);
}

}  // namespace kivaro::test
