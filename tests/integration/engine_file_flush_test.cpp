// Files the engine replaces reach the disk before they take the old one's place, and the folder
// is flushed after: a power cut leaves the old file or the new one, never an empty pid file for
// a sing-box that still runs. fsync and renameat are watched here by defining them in this
// test program in front of the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/engine_rig.h"
#include "support/run_loop.h"
#include "vpn/folder_files.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {
bool recording = false;
std::vector<std::string> calls;

std::string pathOf(int fd) {
  char buf[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}
}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  if (recording) calls.push_back("fsync " + pathOf(fd));
  return real(fd);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  static auto real =
      reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
  if (recording) calls.push_back("rename " + pathOf(fromDir) + "/" + from + " " + to);
  return real(fromDir, from, toDir, to);
}

namespace {

// The calls that concern `name` in `folder`: flush of its temporary, the rename, the folder.
std::vector<std::string> replacementOf(const fs::path& folder, const std::string& name) {
  std::vector<std::string> out;
  const std::string temporary = (folder / ("." + name + ".")).string();
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    if (c.rfind("fsync " + temporary, 0) == 0) {
      out.push_back("flush temporary");
    } else if (c.rfind("rename " + temporary, 0) == 0 && c.ends_with(" " + name)) {
      out.push_back("rename");
      if (i + 1 < calls.size() && calls[i + 1] == "fsync " + folder.string())
        out.push_back("flush folder");
    }
  }
  return out;
}

const std::vector<std::string> kFlushed = {"flush temporary", "rename", "flush folder"};

}  // namespace

TEST(EngineFileFlush, ReplacedFilesAreFlushedBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  FolderHandle folder = openPrivateFolder(dir.path() / "f");
  writeFile(dir.path() / "f" / "pid", "old");
  calls.clear();
  recording = true;
  replaceFileIn(folder, "pid", "4242", 0644);
  recording = false;
  EXPECT_EQ(replacementOf(dir.path() / "f", "pid"), kFlushed);
  EXPECT_EQ(readFile(dir.path() / "f" / "pid"), "4242");
  EXPECT_EQ(fs::directory_iterator(dir.path() / "f")->path().filename(), "pid") << "no leftovers";
}

TEST(EngineFileFlush, TheEnginesConfigurationPidFileAndInstalledCopyAreFlushed) {
  EngineRig rig;
  calls.clear();
  recording = true;
  EXPECT_FALSE(runUntilDone(rig.engine->prepare()));  // the stand-in pkexec declines
  runUntilDone(rig.engine->start(Json::parse(R"({"log":{}})")));
  recording = false;
  ASSERT_GT(rig.engine->currentPid(), 0);
  EXPECT_EQ(replacementOf(rig.stateDir() / "bin", "sing-box"), kFlushed);
  EXPECT_EQ(replacementOf(rig.stateDir(), "config.json"), kFlushed);
  EXPECT_EQ(replacementOf(rig.stateDir(), "sing-box.pid"), kFlushed);
  runUntilDone(rig.engine->stop());
}
