/*
 * Tests the AppImage self-update and desktop integration against temporary folders and
 * environments built from maps. AppImageUpdater works only when APPIMAGE names an existing regular
 * file. It fetches a delta through a zsync2 script placed in its tools folder and run through a
 * StandinRunner, and it installs a release by replacing the AppImage and starting it outside the
 * old process. Paths where the client exits or is killed run in the update_restart_driver child.
 * installAppImageDesktopEntry writes an icon and a .desktop entry under XDG_DATA_HOME or
 * HOME/.local/share. Those entries are checked with desktop-file-validate, GLib's own parsing and
 * real launches through GIO, including hostile paths and folders owned by another user.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "support/child_process.h"
#include "support/other_user.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "update/appimage_integration.h"
#include "update/appimage_updater.h"
#include "vpn/state_folder.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the Environment outlives a temporary Env such as the result of
// rig.base(). A missing key gives nullopt, which is distinct from a key set to an empty string;
// the empty case is tested on its own below.
Environment lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// An updater for an AppImage at dir/Kivaro.AppImage with zsync2 (if any) in dir/bin.
struct DeltaRig {
  DeltaRig() {
    writeFile(seed(), "old release");
    fs::create_directories(dir.path() / "bin");
  }
  fs::path seed() const { return dir.path() / "Kivaro.AppImage"; }
  fs::path out() const { return dir.path() / ".kivaro-update-42.AppImage"; }
  fs::path zsync2() const { return dir.path() / "bin" / "zsync2"; }
  // zsync2 records what it saw, then runs `body`.
  void setZsync2(const std::string& body) {
    // The script writes each argument on its own line, then the library path, then "leftover" if
    // its fourth argument already exists, all into dir/seen. For -i seed -o out url, $4 is the
    // output path, so "leftover" means the old output was still there when zsync2 started.
    writeScript(zsync2(),
                "{ printf '%s\\n' \"$@\"; echo \"LD=$LD_LIBRARY_PATH\"; "
                "[ -e \"$4\" ] && echo leftover; } > '" +
                    (dir.path() / "seen").string() + "'\n" + body);
  }
  // The last argument is the exit callback that the chmod test counts; here it does nothing.
  AppImageUpdater updater() {
    return AppImageUpdater(
        {runner, lookup({{"APPIMAGE", seed().string()}}), (dir.path() / "bin").string(), [] {}});
  }
  bool delta() {
    return runUntilDone(updater().deltaDownload("http://127.0.0.1:9/r.zsync", out().string()));
  }

  TempDir dir;
  std::shared_ptr<StandinRunner> runner = std::make_shared<StandinRunner>();
};

}  // namespace

TEST(AppImageUpdater, RunsOnlyAsAnExistingAppImageFile) {
  TempDir dir;
  writeFile(dir.path() / "Kivaro.AppImage", "x");
  struct Case {
    std::optional<std::string> appImage;
    bool supported;
  };
  // Only the last case is supported: unset, empty, a missing file and a folder are all refused.
  const Case cases[] = {{std::nullopt, false},
                        {"", false},
                        {(dir.path() / "missing.AppImage").string(), false},
                        {dir.str(), false},
                        {(dir.path() / "Kivaro.AppImage").string(), true}};
  for (const Case& c : cases) {
    Env env;
    if (c.appImage) env["APPIMAGE"] = *c.appImage;
    // A null runner is enough for unsupported cases, because neither call may start a program
    // then.
    AppImageUpdater updater({nullptr, lookup(env), dir.str(), [] {}});
    EXPECT_EQ(updater.supported(), c.supported) << c.appImage.value_or("(unset)");
    if (!c.supported) {
      // A delta download answers false, while an install throws with the fixed message checked
      // below.
      EXPECT_FALSE(runUntilDone(updater.deltaDownload("http://x/z", dir.str() + "/out")));
      try {
        runUntilDone(updater.installAndRestart(dir.str() + "/new"));
        ADD_FAILURE() << "installed without an AppImage";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "not running as an AppImage");
      }
    }
  }
  // The default tools directory is the running executable's.
  AppImageUpdater plain;
  // A default-built updater takes its tools folder from /proc/self/exe, so zsync2 is looked up
  // beside the test binary.
  EXPECT_EQ(fs::path(plain._binDir()), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(plain._zsync2(), plain._binDir() + "/zsync2");
}

TEST(AppImageUpdater, DeltaDownloadRunsZsync2WithTheSeedAndItsOwnLibraries) {
  DeltaRig rig;
  rig.setZsync2("echo built > \"$4\"");
  writeFile(rig.out(), "leftover of an earlier attempt");
  // The variable is set only around the call so the child inherits it. The seen file must then
  // show the updater's own libs folder in its place.
  g_setenv("LD_LIBRARY_PATH", "/opt/elsewhere/lib", TRUE);
  bool delivered = rig.delta();
  g_unsetenv("LD_LIBRARY_PATH");
  EXPECT_TRUE(delivered);
  EXPECT_EQ(readFile(rig.out()), "built\n");
  // The leftover was gone before zsync2 started; the inherited library path was replaced.
  EXPECT_EQ(readFile(rig.dir.path() / "seen"),
            "-i\n" + rig.seed().string() + "\n-o\n" + rig.out().string() +
                "\nhttp://127.0.0.1:9/r.zsync\n--max-length\n" +
                std::to_string(release::kMaxReleaseBytes) + "\n--deadline\n" +
                std::to_string(release::kDeltaDeadline.count() / 1000) +
                "\nLD=" + (rig.dir.path() / "bin/zsync2.libs").string() + "\n");
}

TEST(AppImageUpdater, DeltaDownloadAnswersFalseWhenZsync2IsMissingFailsOrLeavesNoFile) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: no zsync2 at all
  };
  const Case cases[] = {{"missing", std::nullopt},
                        {"exit 1 with a file", "echo half > \"$4\"; exit 1"},
                        {"exit 0 without a file", "exit 0"}};
  for (const Case& c : cases) {
    DeltaRig rig;
    if (c.body) rig.setZsync2(*c.body);
    EXPECT_FALSE(rig.delta()) << c.name;
    // A missing zsync2 is detected before anything is started. A script that fails, or that exits
    // 0 without writing a file, still runs exactly once.
    EXPECT_EQ(rig.runner->started.size(), c.body ? 1u : 0u) << c.name;
  }
}

TEST(AppImageUpdater, AZsync2ThatCannotBeStartedIsAnErrorNotFalse) {
  DeltaRig rig;
  // A file that exists but cannot be executed must surface as LaunchError, not be folded into the
  // false that a failed download gives.
  writeFile(rig.zsync2(), "#!/bin/sh\nexit 0\n");  // not executable
  EXPECT_THROW(rig.delta(), LaunchError);
}

// Gone, or ended and waiting for its parent to collect it.
bool ended(int pid) {
  // kill with signal 0 fails once the process is gone. Otherwise the state letter after the last
  // ')' of /proc/pid/stat tells whether it is a zombie. rfind is used because the command name may
  // itself contain ')'.
  if (::kill(pid, 0) != 0) return true;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(AppImageUpdater, Zsync2EndsWithTheClientHoweverTheClientEnds) {
  TempDir dir;
  const fs::path appImage = dir.path() / "Kivaro.AppImage";
  writeScript(appImage, "echo old");
  fs::create_directories(dir.path() / "bin");
  const fs::path pidFile = dir.path() / "zsync2.pid";
  // The pid goes to a .tmp file and is renamed, so the test never reads a partly written file.
  // exec makes the recorded pid the sleeping process itself.
  writeScript(dir.path() / "bin" / "zsync2", "echo $$ > '" + pidFile.string() + ".tmp' && mv '" +
                                                 pidFile.string() + ".tmp' '" + pidFile.string() +
                                                 "'\nexec sleep 600");
  ChildProcess client({std::string(KIVARO_BINARY_DIR) + "/tests/update_restart_driver", "--delta",
                       (dir.path() / "bin").string(), "http://127.0.0.1:9/r.zsync",
                       (dir.path() / ".kivaro-update-42.AppImage").string()},
                      {"APPIMAGE=" + appImage.string()}, {}, false);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(runUntil([&] { return fs::exists(pidFile); }, std::chrono::seconds(20)));
  const int pid = std::stoi(readFile(pidFile));
  EXPECT_FALSE(ended(pid));
  // Killed outright: no code of the client runs to stop zsync2.
  ::kill(client.pid(), SIGKILL);
  // SIGKILL gives the client no chance to run its own code, and ChildProcess reports that as 128
  // plus the signal number. zsync2 must end anyway.
  EXPECT_EQ(client.wait(std::chrono::seconds(20)), 128 + SIGKILL);
  EXPECT_TRUE(runUntil([&] { return ended(pid); }, std::chrono::seconds(20)));
}

TEST(AppImageUpdater, InstallReplacesTheAppImageStartsItAndEndsWithStatusZero) {
  TempDir dir;
  // The space in "My Apps" checks that the install path is not split anywhere.
  fs::path appImage = dir.path() / "My Apps" / "Kivaro.AppImage";
  fs::create_directories(appImage.parent_path());
  writeScript(appImage, "echo old");
  fs::path marker = dir.path() / "started";
  fs::path fresh = appImage.parent_path() / ".kivaro-update-42.AppImage";
  // The new release reports its pid and its parent, then stays up until the test stops it.
  writeFile(fresh,
            "#!/bin/sh\necho \"$$ $PPID\" > \"$KIVARO_TEST_MARKER.tmp\"\n"
            "mv \"$KIVARO_TEST_MARKER.tmp\" \"$KIVARO_TEST_MARKER\"\nexec sleep 600\n");
  const std::string freshBytes = readFile(fresh);

  ChildProcess old(
      {std::string(KIVARO_BINARY_DIR) + "/tests/update_restart_driver", fresh.string()},
      {"APPIMAGE=" + appImage.string(), "KIVARO_TEST_MARKER=" + marker.string()}, {}, false);
  ASSERT_TRUE(old.ok()) << old.error();
  // The old process must exit 0 on its own after starting the new release.
  EXPECT_EQ(old.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(runUntil([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
  int pid = 0, parent = 0;
  ASSERT_EQ(std::sscanf(readFile(marker).c_str(), "%d %d", &pid, &parent), 2);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the new release is running";
  // A different parent shows the new release was started outside the old process rather than as
  // its child.
  EXPECT_NE(parent, old.pid()) << "it is not the old process's child";
  ::kill(pid, SIGTERM);
  // The AppImage now holds the new bytes and is executable, and the download file is gone, because
  // it was moved into place rather than copied.
  EXPECT_EQ(readFile(appImage), freshBytes);
  EXPECT_EQ(::access(appImage.c_str(), X_OK), 0);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST(AppImageUpdater, AChmodFailureNamesItsErrorAndLeavesBothFiles) {
  TempDir dir;
  fs::path appImage = dir.path() / "Kivaro.AppImage";
  writeScript(appImage, "echo old");
  fs::path missing = dir.path() / ".kivaro-update-42.AppImage";
  int exits = 0;
  AppImageUpdater updater({std::make_shared<StandinRunner>(),
                           lookup({{"APPIMAGE", appImage.string()}}), dir.str(), [&] { ++exits; }});
  try {
    // The path does not exist, so the chmod step fails first with ENOENT.
    runUntilDone(updater.installAndRestart(missing.string()));
    ADD_FAILURE() << "installed a file that does not exist";
  } catch (const std::exception& e) {
    // The system's words follow the fixed prefix; no program was run for it.
    EXPECT_EQ(std::string(e.what()),
              "chmod failed: " + missing.string() + ": " + std::strerror(ENOENT));
  }
  // writeScript evidently adds a shebang line and a trailing newline, so "echo old" is stored as
  // "#!/bin/sh\necho old\n". Equality here shows the AppImage was not touched.
  EXPECT_EQ(readFile(appImage), "#!/bin/sh\necho old\n");
  // The exit callback never ran, so a failed install leaves the running app up.
  EXPECT_EQ(exits, 0);
}

namespace {

// appDir stands for the mounted AppImage's APPDIR and holds the icon to be copied. home is a
// separate empty folder, so anything written there came from the install.
struct EntryRig {
  EntryRig() {
    fs::create_directories(appDir());
    fs::create_directories(home());
    writeFile(appDir() / "kivaro.png", "PNG bytes of the icon");
  }
  fs::path appDir() const { return root.path() / "mnt"; }
  fs::path home() const { return root.path() / "home"; }
  void install(Env env) { runUntilDone(installAppImageDesktopEntry(lookup(env))); }
  Env base(const std::string& appImage) const {
    return {{"APPIMAGE", appImage}, {"APPDIR", appDir().string()}, {"HOME", home().string()}};
  }
  TempDir root;
};

}  // namespace

TEST(DesktopEntry, WritesTheIconAndTheEntryIntoTheDataDirectory) {
  for (bool xdg : {true, false}) {
    EntryRig rig;
    const std::string appImage = (rig.root.path() / "My Apps" / "Kivaro VPN.AppImage").string();
    Env env = rig.base(appImage);
    // With XDG_DATA_HOME set, the entry goes under it. Without it, the entry goes to
    // HOME/.local/share.
    fs::path data = xdg ? rig.root.path() / "xdg-data" : rig.home() / ".local/share";
    if (xdg) env["XDG_DATA_HOME"] = data.string();
    rig.install(env);
    fs::path icon = data / "icons/hicolor/192x192/apps/com.kivarovpn.kivaro.png";
    fs::path entry = data / "applications/com.kivarovpn.kivaro.desktop";
    EXPECT_EQ(readFile(icon), "PNG bytes of the icon");
    // The Exec value is the AppImage path in double quotes. The Icon line names the copied icon by
    // its absolute path in the data folder.
    EXPECT_EQ(readFile(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kivaro VPN\n"
              "Comment=Kivaro VPN\n"
              "Exec=\"" +
                  appImage + "\"\nIcon=" + icon.string() +
                  "\n"
                  "Categories=Network;\n"
                  "Terminal=false\n"
                  "StartupWMClass=com.kivarovpn.kivaro\n");
    std::string validated =
        runCommand("desktop-file-validate '" + entry.string() + "' 2>&1; echo status=$?");
    // Both a zero exit status and no "error" in the output are required, because warnings alone
    // still exit 0.
    EXPECT_NE(validated.find("status=0"), std::string::npos) << validated;
    EXPECT_EQ(validated.find("error"), std::string::npos) << validated;
  }
}

TEST(DesktopEntry, NeedsAllThreeVariablesButNotAnExistingAppImage) {
  for (const char* missing : {"APPIMAGE", "APPDIR", "HOME"}) {
    EntryRig rig;
    Env env = rig.base("/nowhere/Kivaro.AppImage");
    env.erase(missing);
    rig.install(env);
    // Removing any one of the three variables writes nothing. The last install below shows a
    // nonexistent APPIMAGE path is still accepted.
    EXPECT_FALSE(fs::exists(rig.home() / ".local/share")) << missing;
  }
  EntryRig rig;
  rig.install(rig.base("/nowhere/Kivaro.AppImage"));
  EXPECT_TRUE(fs::exists(rig.home() / ".local/share/applications/com.kivarovpn.kivaro.desktop"));
}

TEST(DesktopEntry, AMissingIconOrAnUnwritableDirectoryIsIgnored) {
  EntryRig rig;
  fs::remove(rig.appDir() / "kivaro.png");
  // Without the icon, nothing is written, not even the applications folder.
  rig.install(rig.base("/apps/Kivaro.AppImage"));  // returns quietly
  EXPECT_FALSE(fs::exists(rig.home() / ".local/share/applications"));
  writeFile(rig.root.path() / "file", "");
  Env env = rig.base("/apps/Kivaro.AppImage");
  env["XDG_DATA_HOME"] = (rig.root.path() / "file").string();
  // XDG_DATA_HOME names a regular file here, so no folder can be made under it. The install must
  // return without throwing.
  rig.install(env);
}

// The Exec line's program the way GLib reads it: the key file's string escapes, then "%%" back
// to "%", then the shell-like quoting.
std::string execProgram(const fs::path& entry) {
  GKeyFile* file = g_key_file_new();
  std::string program;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string line = exec ? exec : "";
    g_free(exec);
    // Each "%%" loses one '%' and the search steps past the '%' left behind. "%%%%" becomes "%%%"
    // with at at 1, then "%%" with at at 2, so the result is "%%" as GLib gives it.
    for (size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
    gchar** argv = nullptr;
    // Only argv[0] matters: the program that would be started.
    if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr) && argv[0]) program = argv[0];
    g_strfreev(argv);
  }
  g_key_file_free(file);
  return program;
}

TEST(DesktopEntry, HostilePathsComeBackAsExactlyThatProgram) {
  const std::string cases[] = {
      "quote\"d",           "back\\slash", "dollar $HOME",   "tick `id`",   "single 'quoted'",
      "semi;colon & pipe|", "ünïcødé ✓",   "\\\"$`\\\\ mix", "100%u %f %%", "mixed \\\"$`% all",
  };
  for (const std::string& name : cases) {
    EntryRig rig;
    fs::path dir = rig.root.path() / name;
    fs::create_directories(dir);
    fs::path appImage = dir / (name + ".AppImage");
    // The script records the path it was started as, resolved with readlink -f, so the marker
    // shows which file GIO actually ran.
    writeScript(appImage, "readlink -f \"$0\" > \"$KIVARO_TEST_MARKER\"");
    rig.install(rig.base(appImage.string()));
    fs::path entry = rig.home() / ".local/share/applications/com.kivarovpn.kivaro.desktop";
    ASSERT_TRUE(fs::exists(entry)) << name;
    std::string validated =
        runCommand("desktop-file-validate '" + entry.string() + "' 2>&1; echo status=$?");
    EXPECT_NE(validated.find("status=0"), std::string::npos) << name << ": " << validated;
    // GLib checks that the program exists before it undoes "%%": a path with a "%" is reached
    // through a link beside the entry, which leads to exactly the AppImage.
    const fs::path program = execProgram(entry);
    const fs::path link = entry.parent_path() / "com.kivarovpn.kivaro.AppImage";
    // A path without '%' appears in Exec as itself and needs no link. A path with '%' is replaced
    // by the link beside the entry, and that link must point to the AppImage.
    if (name.find('%') == std::string::npos) {
      EXPECT_EQ(program, appImage) << name;
      EXPECT_FALSE(fs::is_symlink(link)) << name;
    } else {
      EXPECT_EQ(program, link) << name;
      EXPECT_EQ(fs::read_symlink(link), appImage) << name;
    }

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_TRUE(info) << name;
    fs::path marker = rig.root.path() / "started";
    // Set in this process so the launched child inherits it. It is unset after each case.
    g_setenv("KIVARO_TEST_MARKER", marker.c_str(), TRUE);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << name << ": " << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    EXPECT_TRUE(runUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                         std::chrono::seconds(20)))
        << name;
    // The AppImage itself must have run, however its name was quoted.
    EXPECT_EQ(readFile(marker), appImage.string() + "\n") << name;
    g_unsetenv("KIVARO_TEST_MARKER");
  }
}

TEST(DesktopEntry, APercentPathIsStartedByGioAndTheLinkGoesWhenTheAppImageMoves) {
  EntryRig rig;
  const fs::path appImage = rig.root.path() / "50% off" / "Kivaro.AppImage";
  fs::create_directories(appImage.parent_path());
  const fs::path marker = rig.root.path() / "started";
  writeScript(appImage, "readlink -f \"$0\" > '" + marker.string() + "'");
  rig.install(rig.base(appImage.string()));
  const fs::path apps = rig.home() / ".local/share/applications";
  const fs::path entry = apps / "com.kivarovpn.kivaro.desktop";
  // The desktop's own launcher, from outside.
  runCommand("gio launch '" + entry.string() + "' 2>&1");
  EXPECT_TRUE(runUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                       std::chrono::seconds(20)));
  EXPECT_EQ(readFile(marker), appImage.string() + "\n");

  // Moved to a plain path: the entry names it directly and the link is gone.
  const fs::path moved = rig.root.path() / "plain" / "Kivaro.AppImage";
  // Installing again with a plain path rewrites Exec to that path. symlink_status is used so that
  // a dangling link would still count as present.
  rig.install(rig.base(moved.string()));
  EXPECT_EQ(execProgram(entry), moved);
  EXPECT_FALSE(fs::exists(fs::symlink_status(apps / "com.kivarovpn.kivaro.AppImage")));
}

TEST(DesktopEntry, GoesToTheSameHomeFolderAsTheTunnelsState) {
  EntryRig rig;
  // The entry's folder is the state folder's parent, whatever the environment says.
  auto sameAsState = [](const Env& env) {
    // The entry's data folder plus "kivaro" must equal the state folder for every environment
    // tried below.
    auto data = userDataFolder(lookup(env)("XDG_DATA_HOME"), lookup(env)("HOME"));
    auto state = stateFolderPath([&](const std::string& name) { return lookup(env)(name); });
    return data && fs::path(*data) / "kivaro" == state;
  };
  Env env = rig.base("/apps/Kivaro.AppImage");
  EXPECT_TRUE(sameAsState(env));
  rig.install(env);
  EXPECT_TRUE(fs::exists(rig.home() / ".local/share/applications/com.kivarovpn.kivaro.desktop"));

  // A HOME that is relative, not a folder, or someone else's is not where the user's files go:
  // the password database's home is (not written to here).
  const auto fallback = userDataFolder(std::nullopt, std::nullopt);
  ASSERT_TRUE(fallback);
  writeFile(rig.root.path() / "file", "");
  std::vector<std::string> homes = {"relative/home", "", (rig.root.path() / "file").string(),
                                    (rig.root.path() / "missing").string()};
  OtherUser other;
  if (other.available()) {
    fs::create_directories(rig.root.path() / "their-home");
    other.own((rig.root.path() / "their-home").string());
    homes.push_back((rig.root.path() / "their-home").string());
  }
  for (const std::string& home : homes) {
    SCOPED_TRACE(home);
    // Relative, empty, a regular file, missing, or owned by another user: each HOME gives the
    // fallback, and the state folder follows the same rule.
    EXPECT_EQ(userDataFolder(std::nullopt, home), fallback);
    env["HOME"] = home;
    EXPECT_TRUE(sameAsState(env));
  }
  // A relative XDG_DATA_HOME counts as unset.
  EXPECT_EQ(userDataFolder("relative/data", rig.home().string()),
            (rig.home() / ".local/share").string());
  // An absolute XDG_DATA_HOME is used as given even when HOME is relative.
  EXPECT_EQ(userDataFolder(rig.root.path().string() + "/xdg", "relative"),
            rig.root.path().string() + "/xdg");
}

// Nothing lands in a data folder that is not the user's: not through an XDG_DATA_HOME in
// someone else's folder (nor through links placed there), not in a relative or someone else's
// HOME. Run as root against another user's folder, and as that other user (whose home in the
// password database does not exist) against root's.
TEST(DesktopEntry, AnotherUsersFolderOrARelativeHomeReceivesNothing) {
  OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.reason();
  EntryRig rig;
  // The other user must be able to read the icon and traverse to it, so a refusal below comes from
  // ownership and not from permissions.
  fs::permissions(rig.root.path(), fs::perms(0755));
  fs::permissions(rig.appDir(), fs::perms(0755));
  fs::permissions(rig.appDir() / "kivaro.png", fs::perms(0644));
  auto filesUnder = [](const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      names.push_back(e.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
  };

  // Root, with XDG_DATA_HOME in the other user's folder, whose applications/ and icons/ are
  // links into a folder only root may write.
  const fs::path theirs = rig.root.path() / "theirs";
  const fs::path rootOnly = rig.root.path() / "root-only";
  fs::create_directories(theirs);
  fs::create_directories(rootOnly);
  fs::permissions(rootOnly, fs::perms(0700));
  // applications and icons in the other user's folder are links into a folder only root may write,
  // so following them would land files there.
  fs::create_symlink(rootOnly, theirs / "applications");
  fs::create_symlink(rootOnly, theirs / "icons");
  other.own(theirs.string());
  Env env = rig.base("/apps/Kivaro.AppImage");
  env["XDG_DATA_HOME"] = theirs.string();
  rig.install(env);
  EXPECT_TRUE(filesUnder(rootOnly).empty());
  // The links stay as they are and nothing is added beside them.
  EXPECT_EQ(filesUnder(theirs), (std::vector<std::string>{"applications", "icons"}));
  // The same folder when it is the user's own: the links are still not followed.
  ::lchown(theirs.c_str(), 0, 0);
  rig.install(env);
  EXPECT_TRUE(filesUnder(rootOnly).empty());

  // The other user, with a relative HOME, root's HOME (writable by all) and root's folder as
  // XDG_DATA_HOME: its own home folder does not exist, so nothing is written anywhere.
  const fs::path rootsHome = rig.root.path() / "roots-home";
  const fs::path rootsData = rig.root.path() / "roots-data";
  for (const fs::path& dir : {rootsHome, rootsData}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0777));
  }
  const std::string driver = std::string(KIVARO_BINARY_DIR) + "/tests/update_restart_driver";
  auto runAsOther = [&](const std::string& home, std::optional<std::string> xdg) {
    // env -u clears any inherited XDG_DATA_HOME, so each run sees only the variables set here.
    std::vector<std::string> argv = {"env",
                                     "-u",
                                     "XDG_DATA_HOME",
                                     "APPIMAGE=/apps/Kivaro.AppImage",
                                     "APPDIR=" + rig.appDir().string(),
                                     "HOME=" + home};
    if (xdg) argv.push_back("XDG_DATA_HOME=" + *xdg);
    argv.push_back(driver);
    argv.push_back("--desktop-entry");
    return other.run(argv);
  };
  // All three runs exit 0 yet write nothing, because the other user's own home does not exist and
  // none of the given folders are its own.
  EXPECT_EQ(runAsOther("relative/home", std::nullopt), 0);
  EXPECT_EQ(runAsOther(rootsHome.string(), std::nullopt), 0);
  EXPECT_EQ(runAsOther(rootsHome.string(), rootsData.string()), 0);
  EXPECT_TRUE(filesUnder(rootsHome).empty());
  EXPECT_TRUE(filesUnder(rootsData).empty());
  // Its own folder as XDG_DATA_HOME does receive the entry: the driver works.
  const fs::path ownData = rig.root.path() / "own-data";
  fs::create_directories(ownData);
  other.own(ownData.string());
  // The positive case shows the driver does write the entry when the folder belongs to the user,
  // so the empty results above are not a broken driver.
  EXPECT_EQ(runAsOther("relative/home", ownData.string()), 0);
  EXPECT_TRUE(fs::exists(ownData / "applications/com.kivarovpn.kivaro.desktop"));
}

TEST(DesktopEntry, APathWithAControlCharacterOrBadUtf8WritesNoEntry) {
  for (const std::string& name :
       {std::string("new\nline"), std::string("tab\there"), std::string("del\x7f"),
        std::string("bad \xff utf8"), std::string("c1 \xc2\x85 next line")}) {
    EntryRig rig;
    rig.install(rig.base("/apps/" + name + ".AppImage"));
    EXPECT_FALSE(fs::exists(rig.home() / ".local/share/applications/com.kivarovpn.kivaro.desktop"))
        << name;
  }
  // The entry builder itself refuses a newline in either the AppImage path or the icon path, while
  // a space is accepted.
  EXPECT_FALSE(appImageDesktopEntry("/a\nb", "/icon.png"));
  EXPECT_FALSE(appImageDesktopEntry("/a", "/ic\non.png"));
  EXPECT_TRUE(appImageDesktopEntry("/a b", "/icon.png"));
}
