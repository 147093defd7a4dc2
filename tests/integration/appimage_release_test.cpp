// Two packaged releases (scripts/package): what the AppImage holds, that it starts mounted and
// unpacked, and that the zsync2 it carries builds the next release from the running one by delta,
// served by the local backend. The releases take a Release build each, so they are made once,
// outside the test run:
//   tests/appimage-releases DIR      (old = build 41, new = build 42; one file differs)
//   KIVARO_APPIMAGE_RELEASES=DIR scripts/test -L appimage
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/child_process.h"
#include "support/devbackend_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kivaro::test;
using namespace std::chrono_literals;

namespace {

// Single-quotes a path for the sh commands built below, so spaces in temporary paths do not split
// arguments.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Returns the first .AppImage entry the iteration yields, or an empty path when there is none,
// which SetUp's ASSERT_FALSE turns into a failure.
fs::path appImageIn(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".AppImage") return e.path();
  return {};
}

// Reads the whole file into memory and hex-encodes its SHA-256 with GLib. The GLib string is
// copied before g_free releases it.
std::string sha256Of(const fs::path& p) {
  std::string data = readFile(p);
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

class ReleaseTest : public ::testing::Test {
 protected:
  // Without KIVARO_APPIMAGE_RELEASES every test is skipped. Otherwise the old release is unpacked
  // into this test's own temporary directory, so each test inspects a fresh squashfs-root.
  void SetUp() override {
    const char* dir = g_getenv("KIVARO_APPIMAGE_RELEASES");
    if (!dir)
      GTEST_SKIP() << "no packaged releases: tests/appimage-releases DIR, then set "
                      "KIVARO_APPIMAGE_RELEASES=DIR";
    releases = dir;
    oldImage = appImageIn(releases / "old");
    newImage = appImageIn(releases / "new");
    ASSERT_FALSE(oldImage.empty());
    ASSERT_FALSE(newImage.empty());
    // --appimage-extract writes squashfs-root into the current directory, hence the cd into work
    // first.
    runCommand("cd " + quoted(work.path()) + " && " + quoted(oldImage) +
               " --appimage-extract >/dev/null");
    root = work.path() / "squashfs-root";
    ASSERT_TRUE(fs::exists(root / "AppRun"));
  }

  // Filled by SetUp. root is the unpacked old release, and the update test also runs its zsync2
  // from there.
  fs::path releases, oldImage, newImage, root;
  TempDir work;
};

TEST_F(ReleaseTest, TheAppImageHoldsTheInstalledTreeAndEverythingItNeeds) {
  EXPECT_EQ(fs::read_symlink(root / "AppRun"), "kivaro");
  for (const char* file : {"kivaro", "kivaro.png", "sing-box", "lib/libkivaro_core.so", "zsync2",
                           "com.kivarovpn.kivaro.desktop", "com.kivarovpn.kivaro.png",
                           "usr/share/metainfo/com.kivarovpn.kivaro.metainfo.xml"})
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  EXPECT_TRUE(fs::exists(root / "zsync2.libs/libsoup-3.0.so.0"));
  EXPECT_EQ(runCommand("desktop-file-validate " + quoted(root / "com.kivarovpn.kivaro.desktop") +
                       " && echo valid"),
            "valid\n");
  EXPECT_NE(runCommand("appstreamcli validate --no-net " +
                       quoted(root / "usr/share/metainfo/com.kivarovpn.kivaro.metainfo.xml") +
                       " && echo valid")
                .find("valid\n"),
            std::string::npos);
  // Every library resolves, the carried ones from inside the tree.
  std::string ldd = runCommand("env -u LD_LIBRARY_PATH ldd " + quoted(root / "kivaro") + " " +
                               quoted(root / "zsync2") + " " + quoted(root) + "/lib/*.so* 2>&1");
  EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
  // LD_LIBRARY_PATH is unset for ldd, so these in-tree paths in its output do not come from the
  // environment.
  EXPECT_NE(ldd.find((root / "lib/libkivaro_core.so").string()), std::string::npos) << ldd;
  EXPECT_NE(ldd.find((root / "zsync2.libs/libsoup-3.0.so.0").string()), std::string::npos) << ldd;
}

TEST_F(ReleaseTest, BothReleasesAreSignedWithTheKeyTheyPin) {
  const fs::path pub = releases / "key/release.pub";
  ASSERT_TRUE(fs::exists(pub)) << "made by an older tests/appimage-releases";
  std::string key = readFile(pub);
  // Keeps only the first line of the key file, without its newline, so it can be a single command
  // argument and a search string in the library.
  key = key.substr(0, key.find('\n'));
  const fs::path tool = fs::path(KIVARO_BINARY_DIR) / "tools/release-sign/release-sign";
  // Each signed as the release it is, for a local x86_64 build (their origin is loopback).
  for (auto [image, build] : {std::pair{oldImage, 41}, std::pair{newImage, 42}}) {
    // The verdict must match exactly, including the build number each release was packed with: 41
    // for old, 42 for new.
    EXPECT_EQ(runCommand(quoted(tool) + " verify " + quoted(image) + " " + key),
              image.string() + ": valid (build " + std::to_string(build) + ", x86_64, local)\n");
  }
  // The key is compiled into the app core.
  EXPECT_NE(readFile(root / "lib/libkivaro_core.so").find(key), std::string::npos);
}

TEST_F(ReleaseTest, TheAppImageStartsMountedAndUnpacked) {
  if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs the test session's display";
  // The empty mode starts through the FUSE mount and the other unpacks first, so both start paths
  // are covered. XDG_DATA_HOME points into the temporary directory.
  for (const char* mode : {"", "APPIMAGE_EXTRACT_AND_RUN=1"}) {
    SCOPED_TRACE(mode);
    // runCommand returns the text, so the appended echo records the exit status in the output,
    // where status=0 is checked.
    std::string out =
        runCommand("env " + std::string(mode) +
                   " KIVARO_DEBUG_FRAMES=1 KIVARO_QUIT_AFTER_FIRST_FRAME=1 "
                   "XDG_DATA_HOME=" +
                   quoted(work.path() / "data") + " " + quoted(oldImage) + " 2>&1; echo status=$?");
    EXPECT_NE(out.find("first-frame"), std::string::npos) << out;
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  }
}

TEST_F(ReleaseTest, TheCarriedZsync2BuildsTheNextReleaseFromTheRunningOne) {
  // The backend serves the new release, so /api/app/latest describes build 42 and its zsyncPath
  // leads to the new image's control file.
  DevBackendProcess backend({"--releases", (releases / "new").string()});
  auto latest = backend.send("GET", "/api/app/latest?platform=linux&arch=x86_64");
  ASSERT_EQ(latest.status, 200) << latest.body;
  auto info = latest.json();
  ASSERT_TRUE(info.contains("zsyncPath")) << latest.body;

  fs::path out = work.path() / ".kivaro-update-42.AppImage";
  // The carried zsync2 runs on its own libraries, with the old image as seed (-i), and writes the
  // result to out.
  std::string run =
      runCommand("LD_LIBRARY_PATH=" + quoted(root / "zsync2.libs") + " " + quoted(root / "zsync2") +
                 " -i " + quoted(oldImage) + " -o " + quoted(out) + " " + backend.url() +
                 info["zsyncPath"].get<std::string>() + " 2>&1; echo status=$?");
  ASSERT_NE(run.find("status=0"), std::string::npos) << run;
  // Byte equality with the new image and the backend's advertised SHA-256 both have to hold.
  EXPECT_TRUE(readFile(out) == readFile(newImage));
  EXPECT_EQ(sha256Of(out), info["sha256"].get<std::string>());

  std::smatch m;
  // The downloaded amount comes from zsync2's "<n> fetched" line, and the test stops if that line
  // is missing.
  ASSERT_TRUE(std::regex_search(run, m, std::regex(R"((\d+) fetched)"))) << run;
  auto fetched = std::stoull(m[1]);
  auto size = fs::file_size(newImage);
  std::printf("delta: zsync2 fetched %llu of %llu bytes (%.1f %%)\n", fetched,
              static_cast<unsigned long long>(size), 100.0 * fetched / size);
  // The delta must fetch under a quarter of the new image, for example under 25,000,000 bytes for
  // a 100,000,000-byte image.
  EXPECT_LT(fetched, size / 4);
}

}  // namespace
