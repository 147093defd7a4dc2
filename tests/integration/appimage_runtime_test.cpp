// The AppImage runtime on a small image: mounted over FUSE or unpacked, the environment it gives
// AppRun, the exit status, clean-up, --appimage-extract and the header fields.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kivaro::test::ChildProcess;
using kivaro::test::OtherUser;
using kivaro::test::readFile;
using kivaro::test::runCommand;
using kivaro::test::TempDir;
using namespace std::chrono_literals;

namespace {

// AppRun reports what it was given, the file system its directory is on and a file inside, then
// ends with the status named by its first argument.
constexpr char kAppRun[] = R"sh(#!/bin/sh
echo "APPIMAGE=$APPIMAGE"
echo "APPDIR=$APPDIR"
echo "OWD=$OWD"
echo "ARGV0=$ARGV0"
echo "ARGS=$*"
echo "FS=$(awk -v d="$APPDIR" '$2 == d {print $3}' /proc/self/mounts)"
echo "DATA=$(cat "$APPDIR/share/data.txt")"
if [ "$1" = wait ]; then
  trap 'kill $!; exit 42' TERM
  echo ready
  sleep 1000 & wait $!
fi
exit "${1:-0}"
)sh";

std::map<std::string, std::string> fields(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = fs::path(KIVARO_BINARY_DIR) / "tools/appimage-runtime/runtime";
    ASSERT_TRUE(fs::exists(runtime)) << runtime;
    fs::path appdir = dir.path() / "AppDir";
    fs::create_directories(appdir / "share");
    std::ofstream(appdir / "AppRun") << kAppRun;
    fs::permissions(appdir / "AppRun", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
    std::ofstream(appdir / "share/data.txt") << "inside the image";
    fs::create_symlink("share/data.txt", appdir / "data-link");
    runCommand("mksquashfs " + quoted(appdir) + " " + quoted(dir.path() / "image") +
               " -root-owned -noappend -comp zstd -quiet -no-progress >/dev/null 2>&1");
    image = dir.path() / "My App.AppImage";
    runCommand("cat " + quoted(runtime) + " " + quoted(dir.path() / "image") + " > " +
               quoted(image) + " && chmod +x " + quoted(image));
    ASSERT_GT(fs::file_size(image), fs::file_size(runtime));
    fs::create_directories(dir.path() / "work");
  }

  // Runs the AppImage from the work directory through a relative path.
  std::map<std::string, std::string> run(const std::string& args, const std::string& env = "") {
    std::string out = runCommand("cd " + quoted(dir.path() / "work") + " && " + env +
                                 " '../My App.AppImage' " + args + " 2>&1; echo \"STATUS=$?\"");
    return fields(out);
  }

  TempDir dir;
  fs::path runtime, image;
};

TEST_F(RuntimeTest, MountsTheImageRunsAppRunAndUnmountsAfterwards) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  auto f = run("7 'two words'");
  EXPECT_EQ(f["STATUS"], "7");
  EXPECT_EQ(f["APPIMAGE"], image.string());
  EXPECT_EQ(f["OWD"], (dir.path() / "work").string());
  EXPECT_EQ(f["ARGV0"], "../My App.AppImage");
  EXPECT_EQ(f["ARGS"], "7 two words");
  EXPECT_EQ(f["FS"], "fuse.appimage");
  EXPECT_EQ(f["DATA"], "inside the image");
  ASSERT_FALSE(f["APPDIR"].empty());
  EXPECT_FALSE(fs::exists(f["APPDIR"]));
  EXPECT_EQ(run("0")["STATUS"], "0");
}

// The files the image lists for after the first frame are read ahead through the mount while the
// app runs: the kernel holds them before the app reads a byte. The first frame's own files are
// left to the app, and nothing outside the image is opened on the list's word.
TEST_F(RuntimeTest, ReadsTheStartFilesAheadAndNothingOutsideTheImage) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  const fs::path host = dir.path() / "host";
  fs::create_directories(host);
  std::ofstream(host / "secret") << "outside the image";
  const fs::path appdir = dir.path() / "StartDir";
  fs::create_directories(appdir / "lib");
  // AppRun never reads start.bin; it asks the kernel how much of it is held, until all is or
  // the read-ahead has ended: its runtime (AppRun's parent) waits for the app only after it. No
  // time limit: at idle priority the reading waits for a busy machine's cores.
  std::ofstream(appdir / "AppRun") << R"sh(#!/bin/sh
f="$APPDIR/lib/start.bin"
size=$(stat -c %s "$f")
held() { fincore --bytes --noheadings --output RES "$1"; }
while [ "$(held "$f")" -lt "$size" ] && [ "$(cat /proc/$PPID/wchan)" != do_wait ]; do
  sleep 0.05
done
if [ "$(held "$f")" -ge "$size" ]; then
  echo HELD=all
  echo "FIRST=$(($(held "$APPDIR/lib/first.bin")))"
else
  echo "HELD=$(held "$f") of $size"
fi
)sh";
  fs::permissions(appdir / "AppRun", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  runCommand("head -c 3000000 /dev/urandom > " + quoted(appdir / "lib/start.bin"));
  runCommand("head -c 300000 /dev/urandom > " + quoted(appdir / "lib/first.bin"));
  fs::create_symlink(host / "secret", appdir / "lib/outside.so");
  fs::create_directory_symlink(host, appdir / "hostdir");
  // The first frame's part (before the empty line) the app reads itself. The mount sits in
  // host/, so "../secret" from its root would be the host's file.
  std::ofstream(appdir / ".start-files")
      << "lib/first.bin\n\n../secret\n"
      << (host / "secret").string() << "\nlib/outside.so\nhostdir/secret\n"
      << "lib\n\nlib/missing.so\nlib/start.bin\n";
  runCommand("mksquashfs " + quoted(appdir) + " " + quoted(dir.path() / "start.image") +
             " -root-owned -noappend -comp zstd -quiet -no-progress >/dev/null 2>&1 && cat " +
             quoted(runtime) + " " + quoted(dir.path() / "start.image") + " > " + quoted(image));

  const int opened = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(opened, 0);
  ASSERT_GE(inotify_add_watch(opened, host.c_str(), IN_OPEN), 0);
  auto f = run("", "TMPDIR=" + quoted(host));
  EXPECT_EQ(f["HELD"], "all");
  EXPECT_EQ(f["FIRST"], "0");
  EXPECT_EQ(f["STATUS"], "0");
  alignas(inotify_event) char events[4096];
  std::string seen;
  for (ssize_t n; (n = read(opened, events, sizeof events)) > 0;) {
    for (char* e = events; e < events + n;) {
      auto* event = reinterpret_cast<inotify_event*>(e);
      if (event->len) seen += std::string(event->name) + " ";
      e += sizeof(inotify_event) + event->len;
    }
  }
  close(opened);
  EXPECT_EQ(seen.find("secret"), std::string::npos) << "opened: " << seen;
}

TEST_F(RuntimeTest, UnpacksAndRunsWhenAskedOrWhenFuseIsMissing) {
  struct Case {
    const char* name;
    std::string env, args;
  } cases[] = {
      {"environment", "APPIMAGE_EXTRACT_AND_RUN=1", "3 x"},
      {"option", "", "--appimage-extract-and-run 3 x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = run(c.args, c.env);
    EXPECT_EQ(f["STATUS"], "3");
    EXPECT_EQ(f["ARGS"], "3 x");
    EXPECT_EQ(f["FS"], "");  // a plain directory, no mount
    EXPECT_EQ(f["DATA"], "inside the image");
    EXPECT_EQ(f["APPIMAGE"], image.string());
    ASSERT_FALSE(f["APPDIR"].empty());
    EXPECT_FALSE(fs::exists(f["APPDIR"]));
  }
  // Without a working /dev/fuse (hidden in a private mount namespace) it unpacks by itself.
  if (getuid() != 0 || runCommand("command -v unshare").empty()) return;
  std::string out = runCommand(
      "cd " + quoted(dir.path() / "work") +
      " && unshare -m sh -c 'mount --bind /dev/null /dev/fuse && exec \"../My App.AppImage\" 5' "
      "2>&1; echo \"STATUS=$?\"");
  auto f = fields(out);
  EXPECT_EQ(f["STATUS"], "5") << out;
  EXPECT_EQ(f["DATA"], "inside the image");
  EXPECT_EQ(f["FS"], "");
}

TEST_F(RuntimeTest, ASignalReachesTheAppAndTheMountGoes) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE here";
  ChildProcess p({image.string(), "wait"}, {}, {}, true);
  ASSERT_TRUE(p.ok()) << p.error();
  auto appdir = p.waitFor("APPDIR=", 30s);
  ASSERT_TRUE(appdir);
  ASSERT_TRUE(p.waitForLineWith("ready", 30s));
  EXPECT_TRUE(fs::exists(*appdir + "/AppRun"));
  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(30s), 42);
  EXPECT_FALSE(fs::exists(*appdir));
}

TEST_F(RuntimeTest, ExtractsTheImageOrPartOfIt) {
  auto f = run("--appimage-extract");
  EXPECT_EQ(f["STATUS"], "0");
  fs::path root = dir.path() / "work/squashfs-root";
  EXPECT_EQ(readFile(root / "share/data.txt"), "inside the image");
  EXPECT_EQ(fs::read_symlink(root / "data-link"), "share/data.txt");
  EXPECT_NE(fs::status(root / "AppRun").permissions() & fs::perms::owner_exec, fs::perms::none);
  fs::remove_all(root);

  EXPECT_EQ(run("--appimage-extract 'share/*'")["STATUS"], "0");
  EXPECT_TRUE(fs::exists(root / "share/data.txt"));
  EXPECT_FALSE(fs::exists(root / "AppRun"));
  fs::remove_all(root);

  // A squashfs-root that leads elsewhere is not written through.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root);
  EXPECT_EQ(run("--appimage-extract")["STATUS"], "1");
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(RuntimeTest, ExtractWritesOnlyIntoItsOwnFolderAndNeverThroughAFileAlreadyThere) {
  const fs::path root = dir.path() / "work/squashfs-root";
  // Its own earlier extraction is replaced entry by entry, never written through: a file that
  // is a hard link to one outside keeps the outside one as it was.
  ASSERT_EQ(run("--appimage-extract")["STATUS"], "0");
  const fs::path outside = dir.path() / "outside";
  std::ofstream(outside) << "outside content";
  fs::remove(root / "share/data.txt");
  fs::create_hard_link(outside, root / "share/data.txt");
  ASSERT_EQ(run("--appimage-extract")["STATUS"], "0");
  EXPECT_EQ(readFile(root / "share/data.txt"), "inside the image");
  EXPECT_EQ(readFile(outside), "outside content");
  fs::remove_all(root);

  // A squashfs-root others may write into could hold anything of theirs.
  fs::create_directory(root);
  fs::permissions(root, fs::perms::all);
  EXPECT_EQ(run("--appimage-extract")["STATUS"], "1");
  EXPECT_TRUE(fs::is_empty(root));
  fs::remove_all(root);

  OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.reason();
  struct Case {
    const char* name;
    bool theirFolder;  // squashfs-root itself is theirs, or only the file inside it
  } cases[] = {{"their squashfs-root", true}, {"their file in our squashfs-root", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root / "share");
    std::ofstream(root / "share/data.txt") << "theirs";
    other.own((root / "share/data.txt").string());
    if (c.theirFolder) {
      other.own((root / "share").string());
      other.own(root.string());
    }
    EXPECT_EQ(run("--appimage-extract")["STATUS"], "1");
    EXPECT_EQ(readFile(root / "share/data.txt"), "theirs");
    struct stat st {};
    ASSERT_EQ(::lstat((root / "share/data.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other.uid());
    if (c.theirFolder) {
      EXPECT_FALSE(fs::exists(root / "AppRun"));
    }
    fs::remove_all(root);
  }
}

TEST_F(RuntimeTest, StoppedWhileUnpackingItLeavesNothingInTheTemporaryFolder) {
  // An image big enough that the unpack is caught under way.
  fs::path appdir = dir.path() / "BigDir";
  fs::create_directories(appdir / "share");
  fs::copy_file(dir.path() / "AppDir/AppRun", appdir / "AppRun");
  runCommand("head -c 64000000 /dev/urandom > " + quoted(appdir / "share/big.bin"));
  for (int i = 0; i < 200; ++i) std::ofstream(appdir / "share" / std::to_string(i)) << i;
  runCommand("mksquashfs " + quoted(appdir) + " " + quoted(dir.path() / "big.image") +
             " -root-owned -noappend -comp zstd -quiet -no-progress >/dev/null 2>&1 && cat " +
             quoted(runtime) + " " + quoted(dir.path() / "big.image") + " > " +
             quoted(dir.path() / "Big.AppImage") + " && chmod +x " +
             quoted(dir.path() / "Big.AppImage"));
  ASSERT_GT(fs::file_size(dir.path() / "Big.AppImage"), 64000000u);

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path tmp = dir.path() / ("tmp-" + std::to_string(sig));
    fs::create_directory(tmp);
    // The unpack's own folder is the first entry of the temporary folder: it marks the unpack
    // begun.
    const int created = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(created, 0);
    ASSERT_GE(inotify_add_watch(created, tmp.c_str(), IN_CREATE), 0);
    ChildProcess p({(dir.path() / "Big.AppImage").string(), "--appimage-extract-and-run"},
                   {"TMPDIR=" + tmp.string()}, {}, true);
    ASSERT_TRUE(p.ok()) << p.error();
    pollfd begun{created, POLLIN, 0};
    const int seen = poll(&begun, 1, 30'000);
    close(created);
    ASSERT_EQ(seen, 1) << "no unpack began";
    // Held still, and checked to be still unpacking: the big file, the image's last entry, is
    // not whole yet, and no AppRun has been started.
    kill(p.pid(), SIGSTOP);
    siginfo_t stopped{};
    ASSERT_EQ(waitid(P_PID, p.pid(), &stopped, WSTOPPED | WNOWAIT), 0);
    const fs::path unpacked = fs::directory_iterator(tmp)->path();
    std::error_code missing;
    EXPECT_NE(fs::file_size(unpacked / "share/big.bin", missing), 64000000u)
        << "the unpack was over before the signal";
    const std::string pid = std::to_string(p.pid());
    EXPECT_EQ(readFile("/proc/" + pid + "/task/" + pid + "/children"), "")
        << "the unpack was over before the signal";
    kill(p.pid(), sig);
    kill(p.pid(), SIGCONT);
    EXPECT_EQ(p.wait(30s), 128 + sig);
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

TEST_F(RuntimeTest, HeaderFieldsAndUpdateInformation) {
  std::string bytes = readFile(image).substr(0, 11);
  EXPECT_EQ(bytes.substr(1, 3), "ELF");
  EXPECT_EQ(bytes.substr(8, 3), std::string("AI\x02", 3));
  EXPECT_EQ(run("--appimage-offset")["STATUS"], "0");
  EXPECT_EQ(std::stoull(runCommand(quoted(image) + " --appimage-offset")), fs::file_size(runtime));

  // The update information is written into its section by the packager.
  std::string info = "zsync|https://example.invalid/Kivaro-latest-x86_64.AppImage.zsync";
  fs::path section = dir.path() / "section", patched = dir.path() / "patched";
  std::ofstream(section) << info;
  fs::resize_file(section, 1024);
  runCommand("objcopy --update-section .upd_info=" + quoted(section) + " " + quoted(runtime) + " " +
             quoted(patched) + " && cat " + quoted(dir.path() / "image") + " >> " +
             quoted(patched) + " && chmod +x " + quoted(patched));
  EXPECT_EQ(runCommand(quoted(patched) + " --appimage-updateinformation"), info + "\n");
  EXPECT_EQ(fields(runCommand(quoted(patched) + " 9 2>&1; echo STATUS=$?"))["STATUS"], "9");
}

}  // namespace
