#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "support/child_process.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "update/appimage_integration.h"
#include "update/appimage_updater.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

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
    writeScript(zsync2(),
                "{ printf '%s\\n' \"$@\"; echo \"LD=$LD_LIBRARY_PATH\"; "
                "[ -e \"$4\" ] && echo leftover; } > '" +
                    (dir.path() / "seen").string() + "'\n" + body);
  }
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
  const Case cases[] = {{std::nullopt, false},
                        {"", false},
                        {(dir.path() / "missing.AppImage").string(), false},
                        {dir.str(), false},
                        {(dir.path() / "Kivaro.AppImage").string(), true}};
  for (const Case& c : cases) {
    Env env;
    if (c.appImage) env["APPIMAGE"] = *c.appImage;
    AppImageUpdater updater({nullptr, lookup(env), dir.str(), [] {}});
    EXPECT_EQ(updater.supported(), c.supported) << c.appImage.value_or("(unset)");
    if (!c.supported) {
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
  EXPECT_EQ(fs::path(plain._binDir()), fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(plain._zsync2(), plain._binDir() + "/zsync2");
}

TEST(AppImageUpdater, DeltaDownloadRunsZsync2WithTheSeedAndItsOwnLibraries) {
  DeltaRig rig;
  rig.setZsync2("echo built > \"$4\"");
  writeFile(rig.out(), "leftover of an earlier attempt");
  g_setenv("LD_LIBRARY_PATH", "/opt/elsewhere/lib", TRUE);
  bool delivered = rig.delta();
  g_unsetenv("LD_LIBRARY_PATH");
  EXPECT_TRUE(delivered);
  EXPECT_EQ(readFile(rig.out()), "built\n");
  // The leftover was gone before zsync2 started; the inherited library path was replaced.
  EXPECT_EQ(readFile(rig.dir.path() / "seen"),
            "-i\n" + rig.seed().string() + "\n-o\n" + rig.out().string() +
                "\nhttp://127.0.0.1:9/r.zsync\nLD=" +
                (rig.dir.path() / "bin/zsync2.libs").string() + "\n");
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
    EXPECT_EQ(rig.runner->started.size(), c.body ? 1u : 0u) << c.name;
  }
}

TEST(AppImageUpdater, AZsync2ThatCannotBeStartedIsAnErrorNotFalse) {
  DeltaRig rig;
  writeFile(rig.zsync2(), "#!/bin/sh\nexit 0\n");  // not executable
  EXPECT_THROW(rig.delta(), LaunchError);
}

TEST(AppImageUpdater, InstallReplacesTheAppImageStartsItAndEndsWithStatusZero) {
  TempDir dir;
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
  EXPECT_EQ(old.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(runUntil([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
  int pid = 0, parent = 0;
  ASSERT_EQ(std::sscanf(readFile(marker).c_str(), "%d %d", &pid, &parent), 2);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << "the new release is running";
  EXPECT_NE(parent, old.pid()) << "it is not the old process's child";
  ::kill(pid, SIGTERM);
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
    runUntilDone(updater.installAndRestart(missing.string()));
    ADD_FAILURE() << "installed a file that does not exist";
  } catch (const std::exception& e) {
    // The real chmod's own words follow the fixed prefix.
    EXPECT_EQ(std::string(e.what()).rfind("chmod failed: chmod: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(appImage), "#!/bin/sh\necho old\n");
  EXPECT_EQ(exits, 0);
}

namespace {

struct EntryRig {
  EntryRig() {
    fs::create_directories(appDir());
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
    fs::path data = xdg ? rig.root.path() / "xdg-data" : rig.home() / ".local/share";
    if (xdg) env["XDG_DATA_HOME"] = data.string();
    rig.install(env);
    fs::path icon = data / "icons/hicolor/192x192/apps/com.kivarovpn.kivaro.png";
    fs::path entry = data / "applications/com.kivarovpn.kivaro.desktop";
    EXPECT_EQ(readFile(icon), "PNG bytes of the icon");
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
    EXPECT_FALSE(fs::exists(rig.home() / ".local/share")) << missing;
  }
  EntryRig rig;
  rig.install(rig.base("/nowhere/Kivaro.AppImage"));
  EXPECT_TRUE(fs::exists(rig.home() / ".local/share/applications/com.kivarovpn.kivaro.desktop"));
}

TEST(DesktopEntry, AMissingIconOrAnUnwritableDirectoryIsIgnored) {
  EntryRig rig;
  fs::remove(rig.appDir() / "kivaro.png");
  rig.install(rig.base("/apps/Kivaro.AppImage"));  // returns quietly
  EXPECT_FALSE(fs::exists(rig.home() / ".local/share/applications"));
  writeFile(rig.root.path() / "file", "");
  Env env = rig.base("/apps/Kivaro.AppImage");
  env["XDG_DATA_HOME"] = (rig.root.path() / "file").string();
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
    for (size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
    gchar** argv = nullptr;
    if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr) && argv[0]) program = argv[0];
    g_strfreev(argv);
  }
  g_key_file_free(file);
  return program;
}

TEST(DesktopEntry, HostilePathsComeBackAsExactlyThatProgram) {
  struct Case {
    std::string name;
    // GLib's GDesktopAppInfo checks that the program exists before it undoes "%%", so it
    // refuses any entry whose program holds a "%"; those are read back with GLib's parts.
    bool launchable;
  };
  const Case cases[] = {
      {"quote\"d", true},           {"back\\slash", true},     {"dollar $HOME", true},
      {"tick `id`", true},          {"single 'quoted'", true}, {"semi;colon & pipe|", true},
      {"ünïcødé ✓", true},          {"\\\"$`\\\\ mix", true},  {"100%u %f %%", false},
      {"mixed \\\"$`% all", false},
  };
  for (const Case& c : cases) {
    const std::string& name = c.name;
    EntryRig rig;
    fs::path dir = rig.root.path() / name;
    fs::create_directories(dir);
    fs::path appImage = dir / (name + ".AppImage");
    writeScript(appImage, "printf '%s' \"$0\" > \"$KIVARO_TEST_MARKER\"");
    rig.install(rig.base(appImage.string()));
    fs::path entry = rig.home() / ".local/share/applications/com.kivarovpn.kivaro.desktop";
    ASSERT_TRUE(fs::exists(entry)) << name;
    std::string validated =
        runCommand("desktop-file-validate '" + entry.string() + "' 2>&1; echo status=$?");
    EXPECT_NE(validated.find("status=0"), std::string::npos) << name << ": " << validated;
    EXPECT_EQ(execProgram(entry), appImage.string()) << name;
    if (!c.launchable) continue;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_TRUE(info) << name;
    fs::path marker = rig.root.path() / "started";
    g_setenv("KIVARO_TEST_MARKER", marker.c_str(), TRUE);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << name << ": " << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    EXPECT_TRUE(runUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                         std::chrono::seconds(20)))
        << name;
    EXPECT_EQ(readFile(marker), appImage.string()) << name;
    g_unsetenv("KIVARO_TEST_MARKER");
  }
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
  EXPECT_FALSE(appImageDesktopEntry("/a\nb", "/icon.png"));
  EXPECT_FALSE(appImageDesktopEntry("/a", "/ic\non.png"));
  EXPECT_TRUE(appImageDesktopEntry("/a b", "/icon.png"));
}
