// Packing is reproducible: the same tree packed twice, from two places, with other file times,
// modes from another umask and entries made in another order, gives the same AppImage and the
// same .zsync file, with every time taken from SOURCE_DATE_EPOCH, and signed. The real
// scripts/lib/pack-appimage with the build's runtime and signing tool; mksquashfs and zsyncmake
// from Debian.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "support/child_process.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace kivaro::test;

namespace {

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

struct Entry {
  const char* path;
  std::size_t size;
  bool executable;
};
const Entry kTree[] = {
    {"kivaro", 40'000, true},
    {"lib/libkivaro_core.so", 300'000, false},
    {"lib/libz.so.1", 90'000, false},
    {"zsync2", 50'000, true},
    {"zsync2.libs/libsoup-3.0.so.0", 70'000, false},
    {"share/data.txt", 200, false},
};

// The tree, with files made in `order`, their modes as `umask` leaves them and times `mtime`.
void makeTree(const fs::path& dir, bool reverse, mode_t mask, std::time_t mtime) {
  std::vector<Entry> entries(std::begin(kTree), std::end(kTree));
  if (reverse) std::reverse(entries.begin(), entries.end());
  for (const Entry& e : entries) {
    fs::path file = dir / e.path;
    fs::create_directories(file.parent_path());
    std::mt19937 gen(unsigned(e.size));
    std::string bytes(e.size, '\0');
    for (char& c : bytes) c = char(gen() & 0xff);
    writeFile(file, bytes);
    ::chmod(file.c_str(), (e.executable ? 0777 : 0666) & ~mask);
  }
  fs::create_symlink("kivaro", dir / "AppRun");
  writeFile(dir / ".start-files", "lib/libz.so.1\nkivaro\n");
  runCommand("find " + quoted(dir) + " -exec touch -h -d @" + std::to_string(mtime) + " {} +");
}

// Packs `appdir` into dir/Kivaro.AppImage (and its .zsync), signed with `key`.
fs::path pack(const fs::path& appdir, const fs::path& dir, const SigningKey& key,
              const std::string& environment) {
  fs::path out = dir / "Kivaro.AppImage";
  std::string log = runCommand(
      "cd " + quoted(dir) + " && env " + environment + " SOURCE_DATE_EPOCH=1700000000 " +
      quoted(fs::path(KIVARO_SOURCE_DIR) / "scripts/lib/pack-appimage") + " " + quoted(appdir) +
      " " + quoted(fs::path(KIVARO_BINARY_DIR) / "tools/appimage-runtime/runtime") + " " +
      quoted(out) + " '' " +
      quoted(fs::path(KIVARO_BINARY_DIR) / "tools/release-sign/release-sign") + " " +
      quoted(key.file) + " --build-number 42 --arch x86_64 --kind release 2>&1");
  EXPECT_TRUE(fs::exists(out)) << log;
  return out;
}

}  // namespace

TEST(AppImagePack, TheSameTreePackedTwiceElsewhereAndLaterGivesTheSameBytes) {
  TempDir keys, first, second;
  const SigningKey key = makeSigningKey(keys.path(), "release");
  makeTree(first.path() / "AppDir", false, 022, 1'800'000'000);
  const fs::path elsewhere = second.path() / "a/much/longer/path/AppDir";
  makeTree(elsewhere, true, 002, 1'900'000'000);

  fs::create_directories(first.path() / "out");
  fs::create_directories(second.path() / "other/out");
  const fs::path one = pack(first.path() / "AppDir", first.path() / "out", key, "TZ=UTC");
  const fs::path two =
      pack(elsewhere, second.path() / "other/out", key, "TZ=Pacific/Auckland LC_ALL=C.UTF-8");
  ASSERT_TRUE(fs::exists(one) && fs::exists(two));
  EXPECT_TRUE(readFile(one) == readFile(two)) << "AppImages differ";
  // Compared whole; only the text header is shown.
  const std::string zsync = readFile(one.string() + ".zsync");
  const std::string otherZsync = readFile(two.string() + ".zsync");
  const std::string header = zsync.substr(0, zsync.find("\n\n"));
  EXPECT_TRUE(zsync == otherZsync) << header << "\n---\n"
                                   << otherZsync.substr(0, otherZsync.find("\n\n"));

  // The times are the commit's: in the control file and on every entry of the image.
  EXPECT_NE(header.find("MTime: Tue, 14 Nov 2023 22:13:20 +0000"), std::string::npos) << header;
  std::string listing = runCommand("TZ=UTC unsquashfs -lln -o $(" + quoted(one) +
                                   " --appimage-offset) " + quoted(one) + " 2>&1");
  EXPECT_NE(listing.find("2023-11-14"), std::string::npos) << listing;
  for (const char* other : {"2027-", "2030-"}) EXPECT_EQ(listing.find(other), std::string::npos);
  // Owned by root, modes the same whatever the umask was.
  EXPECT_NE(listing.find("-rw-r--r-- 0/0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x 0/0"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("rw-rw-"), std::string::npos) << listing;

  std::string verdict;
  EXPECT_EQ(runReleaseSign({"verify", one.string(), key.publicHex}, &verdict), 0) << verdict;

  // What the start reads comes first, in the list's order; the rest after it. (The bytes are
  // random, so the image stores them as they are.)
  const std::string image = readFile(one);
  auto at = [&](const char* path) {
    return image.find(readFile(first.path() / "AppDir" / path).substr(0, 64));
  };
  EXPECT_LT(at("lib/libz.so.1"), at("kivaro"));
  EXPECT_LT(at("kivaro"), at("lib/libkivaro_core.so"));
  EXPECT_NE(at("lib/libkivaro_core.so"), std::string::npos);
}
