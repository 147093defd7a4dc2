/*
 * Integration tests for the login autostart entry. They check which program the entry may name,
 * that it passes desktop-file-validate, and that GLib's launcher starts exactly that program with
 * "--hidden". They also check that a symlinked folder is refused, and that StartupSettings keeps
 * the choice in the keyring, rewrites the entry on a later run and removes it when turned off.
 * Each test builds a Rig: a temporary home plus an AutostartPlace whose environment is a fixed
 * map. The entry is read back through GLib's key-file and shell parsers, and, where installed,
 * through systemd's autostart generator.
 */
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "state/startup.h"
#include "support/child_process.h"
#include "support/fake_keyring_store.h"
#include "support/run_loop.h"
#include "support/standin_runner.h"
#include "support/temp_dir.h"
#include "update/autostart.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// Turns a fixed map into an Environment. The map is captured by copy, so the lookup stays valid
// after the caller's map is gone, and a name that is absent gives nullopt rather than an empty
// string.
Environment lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A home with a program to start; the entry goes to home/.config/autostart unless the test
// names another config folder.
struct Rig {
  Rig() { fs::create_directories(home()); }
  fs::path home() const { return root.path() / "home"; }
  fs::path folder() const { return home() / ".config/autostart"; }
  fs::path entry() const { return folder() / "com.kivarovpn.kivaro.desktop"; }
  // HOME always points at the rig's home, but emplace does not replace a HOME the test already put
  // in env. The default own path lies outside any AppImage mount, so it counts as a local build.
  AutostartPlace place(Env env, std::string own = "/opt/kivaro/bundle/kivaro") const {
    env.emplace("HOME", home().string());
    return {lookup(env), std::move(own)};
  }
  TempDir root;
};

// The Exec line as GLib reads it: the key file's escapes, "%%" back to "%", then the quoting.
std::vector<std::string> execArguments(const fs::path& entry) {
  std::vector<std::string> out;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    g_autofree gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    std::string line = exec ? exec : "";
    // Each "%%" becomes one "%", because the index moves past the kept "%". For example, "%%%%"
    // turns into "%%", and "100%%u" turns into "100%u".
    for (size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at) line.erase(at, 1);
    gchar** argv = nullptr;
    // If quoting cannot be parsed, out stays empty and the caller's size check fails.
    if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr))
      for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
    g_strfreev(argv);
  }
  g_key_file_free(file);
  return out;
}

std::string validate(const fs::path& entry) {
  // The validator's exit code is appended as "status=N" to its combined output, so callers look
  // for "status=0" and print everything else on failure.
  return runCommand("desktop-file-validate '" + entry.string() + "' 2>&1; echo status=$?");
}

std::optional<fs::path> autostartGenerator() {
  // The user-generator locations are tried before the system ones, and the first path that exists
  // is used.
  for (const char* path : {"/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator",
                           "/lib/systemd/user-generators/systemd-xdg-autostart-generator",
                           "/usr/lib/systemd/system-generators/systemd-xdg-autostart-generator",
                           "/lib/systemd/system-generators/systemd-xdg-autostart-generator"})
    if (fs::exists(path)) return fs::path(path);
  return std::nullopt;
}

// The units systemd's generator makes from the autostart folder under `config`.
std::vector<std::string> generatedUnits(const fs::path& generator, const fs::path& config,
                                        const fs::path& out) {
  fs::create_directories(out);
  // XDG_CONFIG_DIRS points at a folder that does not exist, so only entries under `config` are
  // read. The output folder is passed three times, as the generator's normal, early and late
  // directories.
  runCommand("XDG_CONFIG_HOME='" + config.string() + "' XDG_CONFIG_DIRS='" +
             (out / "none").string() + "' '" + generator.string() + "' '" + out.string() + "' '" +
             out.string() + "' '" + out.string() + "' 2>&1");
  std::vector<std::string> units;
  // The listing is not recursive, so only the .service files at the top level are counted.
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".service") units.push_back(e.path().filename().string());
  return units;
}

}  // namespace

// Plain, spaced, quoted and "%" paths: the entry validates, and the desktop's own launcher
// starts exactly that program with the hidden-start argument (a "%" path through its link).
TEST(AutostartEntry, StartsExactlyTheAppImageHiddenWhateverItsPath) {
  // These names test shell quoting, backslashes, a command substitution, and "%" sequences the
  // Exec key would otherwise read as field codes.
  const std::string cases[] = {"plain", "with spaces", "quote\"d 'single' $HOME `id`",
                               "back\\slash", "100%u %f %%"};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    Rig rig;
    const fs::path appImage = rig.root.path() / name / (name + ".AppImage");
    fs::create_directories(appImage.parent_path());
    const fs::path marker = rig.root.path() / "started";
    // The script records its resolved path and its arguments. The check then sees the real file
    // even when it was started through a link.
    writeScript(appImage,
                "printf '%s|%s' \"$(readlink -f \"$0\")\" \"$*\" > '" + marker.string() + "'");
    const fs::path config = rig.root.path() / "xdg-config";
    // APPDIR and the own path lie inside a mount, and XDG_CONFIG_HOME sends the entry away from
    // home/.config.
    writeAutostartEntry(rig.place({{"APPIMAGE", appImage.string()},
                                   {"APPDIR", "/tmp/.mount_Kivaro1"},
                                   {"XDG_CONFIG_HOME", config.string()}},
                                  "/tmp/.mount_Kivaro1/usr/bin/kivaro"));
    const fs::path entry = config / "autostart/com.kivarovpn.kivaro.desktop";
    ASSERT_TRUE(fs::exists(entry));
    const std::string validated = validate(entry);
    EXPECT_NE(validated.find("status=0"), std::string::npos) << validated;
    const std::vector<std::string> argv = execArguments(entry);
    ASSERT_EQ(argv.size(), 2u);
    const fs::path link = entry.parent_path() / "com.kivarovpn.kivaro.AppImage";
    // When the name contains "%", Exec must name a link beside the entry instead of the AppImage's
    // own path.
    EXPECT_EQ(argv[0], name.find('%') == std::string::npos ? appImage : link);
    EXPECT_EQ(argv[1], "--hidden");
    // No path inside the mount may appear anywhere in the entry.
    EXPECT_EQ(readFile(entry).find(".mount_"), std::string::npos);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_TRUE(info);
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(info);
    // The launch happens asynchronously, so this waits up to 20 seconds for the marker to be
    // written.
    EXPECT_TRUE(runUntil([&] { return fs::exists(marker) && fs::file_size(marker) > 0; },
                         std::chrono::seconds(20)));
    // readlink -f resolves the link, so even in the "%" case the marker holds the AppImage path,
    // with "--hidden" as the only argument.
    EXPECT_EQ(readFile(marker), appImage.string() + "|--hidden");
  }
}

// Which program an entry may start: the AppImage's own file, a local build's executable, and
// never a path inside the AppImage's mount.
TEST(AutostartEntry, NamesTheAppImageOrTheLocalBuildNeverTheMount) {
  struct Case {
    Env env;
    std::string own;
    std::optional<std::string> program;
  };
  // In order: an AppImage inside its mount gives the AppImage file; a local build gives its own
  // path. APPDIR without APPIMAGE, an own path under /tmp/.mount_ with no environment, and an
  // empty APPIMAGE with an empty own path all give no program.
  const Case cases[] = {
      {{{"APPIMAGE", "/apps/Kivaro.AppImage"}, {"APPDIR", "/tmp/.mount_Kiv1"}},
       "/tmp/.mount_Kiv1/usr/bin/kivaro",
       "/apps/Kivaro.AppImage"},
      {{}, "/home/me/src/kivaro/build/bundle/kivaro", "/home/me/src/kivaro/build/bundle/kivaro"},
      {{{"APPDIR", "/run/user/1000/appimage/x"}}, "/run/user/1000/appimage/x/kivaro", std::nullopt},
      {{}, "/tmp/.mount_Kiv2/usr/bin/kivaro", std::nullopt},
      {{{"APPIMAGE", ""}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    Rig rig;
    EXPECT_EQ(autostartProgram(rig.place(c.env, c.own)), c.program) << c.own;
  }
  Rig rig;
  // Having no acceptable program makes the write throw, and no entry is left behind.
  EXPECT_THROW(writeAutostartEntry(rig.place({}, "/tmp/.mount_Kiv2/usr/bin/kivaro")),
               std::exception);
  EXPECT_FALSE(fs::exists(rig.entry()));
}

// The folder must be the user's own: a link planted as the autostart folder is not followed.
TEST(AutostartEntry, ALinkInPlaceOfTheFolderIsRefused) {
  Rig rig;
  const fs::path elsewhere = rig.root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(rig.folder().parent_path());
  // The autostart folder is replaced by a link to a folder elsewhere.
  fs::create_directory_symlink(elsewhere, rig.folder());
  EXPECT_THROW(writeAutostartEntry(rig.place({})), std::exception);
  // Nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Without XDG_CONFIG_HOME, the home's .config; a missing one is created.
  Rig plain;
  writeAutostartEntry(plain.place({}));
  EXPECT_TRUE(fs::exists(plain.entry()));
}

// The row through its controller: on writes an entry systemd turns into a unit; a later start
// from a moved AppImage corrects it; off leaves no entry, so no unit.
TEST(AutostartEntry, TheChoiceKeepsTheEntryAndSystemdFollowsIt) {
  Rig rig;
  const fs::path first = rig.root.path() / "first/Kivaro.AppImage";
  const fs::path moved = rig.root.path() / "moved here/Kivaro.AppImage";
  for (const fs::path& p : {first, moved}) {
    fs::create_directories(p.parent_path());
    writeScript(p, "true");
  }
  // The keyring is shared, so the second StartupSettings below sees the first one's stored choice,
  // as a new run would.
  auto keyring = std::make_shared<FakeKeyringStore>();
  {
    StartupSettings settings(keyring, rig.place({{"APPIMAGE", first.string()}}));
    // Loading is asynchronous.
    runUntil([&] { return settings.loaded(); });
    EXPECT_FALSE(settings.state().launchAtLogin);
    EXPECT_FALSE(fs::exists(rig.entry()));
    runUntilDone(settings.setLaunchAtLogin(true));
    EXPECT_TRUE(settings.state().launchAtLogin);
    EXPECT_EQ(keyring->values["launch_at_login"], "1");
    EXPECT_EQ(execArguments(rig.entry()).at(0), first);
  }
  // The next run, from the AppImage's new place.
  StartupSettings settings(keyring, rig.place({{"APPIMAGE", moved.string()}}));
  // The stored "1" turns the choice back on for this run, and the entry's program is rewritten to
  // the moved AppImage.
  runUntil([&] { return settings.loaded(); });
  EXPECT_TRUE(settings.state().launchAtLogin);
  EXPECT_EQ(execArguments(rig.entry()).at(0), moved);

  auto generator = autostartGenerator();
  if (generator) {
    // The generator reads home/.config/autostart, and exactly one unit is expected from the entry.
    const auto units = generatedUnits(*generator, rig.home() / ".config", rig.root.path() / "on");
    EXPECT_EQ(units, std::vector<std::string>{"app-com.kivarovpn.kivaro@autostart.service"});
  } else {
    // Without the generator only the systemd checks are skipped; the other checks still run.
    std::printf("[  SKIPPED ] systemd-xdg-autostart-generator is not installed here\n");
  }

  runUntilDone(settings.setLaunchAtLogin(false));
  EXPECT_FALSE(settings.state().launchAtLogin);
  EXPECT_EQ(keyring->values["launch_at_login"], "0");
  // Turning it off deletes the entry but leaves the folder.
  EXPECT_TRUE(fs::is_empty(rig.folder()));
  if (generator) {
    EXPECT_TRUE(
        generatedUnits(*generator, rig.home() / ".config", rig.root.path() / "off").empty());
  }
}

// An entry that cannot be written leaves the switch off, and says so.
TEST(AutostartEntry, AnEntryThatCannotBeWrittenLeavesTheChoiceOff) {
  Rig rig;
  // A regular file where .config should be makes creating the autostart folder fail.
  writeFile(rig.home() / ".config", "a file where the folder goes");
  auto keyring = std::make_shared<FakeKeyringStore>();
  StartupSettings settings(keyring, rig.place({{"APPIMAGE", "/apps/Kivaro.AppImage"}}));
  runUntil([&] { return settings.loaded(); });
  // The failure reaches the caller as an exception. The state stays off, and the keyring gets no
  // key at all rather than "0".
  EXPECT_THROW(runUntilDone(settings.setLaunchAtLogin(true)), std::exception);
  EXPECT_FALSE(settings.state().launchAtLogin);
  EXPECT_EQ(keyring->values.count("launch_at_login"), 0u);
}
