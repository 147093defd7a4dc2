// Release signatures on real files: keys and signatures from tools/release-sign, checked by
// the same reading the updater does, on the build's AppImage runtime with a payload after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/async/run_loop.h"
#include "support/release_signing.h"
#include "support/temp_dir.h"
#include "update/release_check.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

struct Keys {
  TempDir dir;
  SigningKey ours = makeSigningKey(dir.path(), "ours");
  SigningKey next = makeSigningKey(dir.path(), "next");
  SigningKey other = makeSigningKey(dir.path(), "other");
};

Keys& keys() {
  static Keys k;
  return k;
}

release::Verdict check(const std::string& bytes, std::vector<release::PublicKey> pinned) {
  TempDir dir;
  writeFile(dir.path() / "release.AppImage", bytes);
  return runUntilDone(
      checkReleaseSignature((dir.path() / "release.AppImage").string(), std::move(pinned)));
}

std::string withByte(std::string bytes, std::size_t at, char value) {
  bytes.at(at) = value;
  return bytes;
}

}  // namespace

TEST(ReleaseSignature, OnlyAFileSignedByAPinnedKeyAndOtherwiseUntouchedIsValid) {
  TempDir work;
  const std::string plain = unsignedRelease();
  const std::string ours = signRelease(plain, keys().ours, work.path());
  const std::string theirs = signRelease(plain, keys().other, work.path());
  const release::ByteRange section = signatureSection(ours);
  ASSERT_EQ(section.size, release::kSectionSize);
  const std::size_t runtimeEnd = plain.size() - 200'000;
  const auto pinned = std::vector{keys().ours.publicKey};
  const auto rotation = std::vector{keys().next.publicKey, keys().ours.publicKey};

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<release::PublicKey> keys;
    release::Verdict expected;
  };
  const Case cases[] = {
      {"signed by the pinned key", ours, pinned, release::Verdict::valid},
      {"two pinned keys, signed by the second", ours, rotation, release::Verdict::valid},
      {"signed by another key", theirs, pinned, release::Verdict::untrusted},
      {"two pinned keys, signed by neither", theirs, rotation, release::Verdict::untrusted},
      {"never signed", plain, pinned, release::Verdict::missing},
      {"a payload byte changed after signing", withByte(ours, plain.size() - 5, 'x'), pinned,
       release::Verdict::untrusted},
      {"a runtime byte changed after signing",
       withByte(ours, runtimeEnd / 2, ours[runtimeEnd / 2] ^ 1), pinned,
       release::Verdict::untrusted},
      {"one more byte at the end", ours + "x", pinned, release::Verdict::untrusted},
      {"a signature byte changed",
       withByte(ours, section.offset + 20, ours[section.offset + 20] ^ 1), pinned,
       release::Verdict::untrusted},
      {"another marker", withByte(ours, section.offset, 'K'), pinned, release::Verdict::malformed},
      {"something in the padding", withByte(ours, section.offset + section.size - 1, 1), pinned,
       release::Verdict::malformed},
      {"not an ELF file", "#!/bin/sh\nexit 0\n", pinned, release::Verdict::missing},
      {"an ELF file cut in its headers", ours.substr(0, 100), pinned, release::Verdict::missing},
      {"an empty file", "", pinned, release::Verdict::missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.bytes, c.keys), c.expected);
  }
}

TEST(ReleaseSignature, ASectionTableOutsideTheFileIsNoSignatureAndReadsNothingBeyondIt) {
  const std::string plain = unsignedRelease(1000);
  // e_shoff (offset 40) pointing far past the end, then e_shnum (60) at its largest.
  std::string far = plain;
  for (int i = 0; i < 8; ++i) far[40 + i] = char(0x7f);
  std::string many = plain;
  many[60] = char(0xff);
  many[61] = char(0xff);
  for (const std::string& bytes : {far, many})
    EXPECT_EQ(check(bytes, {keys().ours.publicKey}), release::Verdict::missing);
}

TEST(ReleaseSignature, SigningWritesOnlyTheSectionAndTheSameKeyGivesTheSameBytes) {
  TempDir work;
  const std::string plain = unsignedRelease();
  const std::string once = signRelease(plain, keys().ours, work.path());
  const release::ByteRange section = signatureSection(once);
  ASSERT_EQ(once.size(), plain.size());
  EXPECT_EQ(once.substr(0, section.offset), plain.substr(0, section.offset));
  EXPECT_EQ(once.substr(section.offset + section.size),
            plain.substr(section.offset + section.size));
  EXPECT_NE(once.substr(section.offset, section.size), plain.substr(section.offset, section.size));
  // Signing again (a signed file, the same key) changes nothing: a rebuild signed with the
  // release key is byte for byte the release.
  EXPECT_EQ(signRelease(once, keys().ours, work.path()), once);
  // Unsigning gives back the packed file, so a rebuild made without the key can be compared.
  writeFile(work.path() / "copy.AppImage", once);
  ASSERT_EQ(runReleaseSign({"unsign", (work.path() / "copy.AppImage").string()}), 0);
  EXPECT_EQ(readFile(work.path() / "copy.AppImage"), plain);
}

TEST(ReleaseSignatureTool, MakesSecretKeysOnlyItsOwnerReadsAndChecksFilesAgainstKeys) {
  TempDir work;
  const SigningKey key = makeSigningKey(work.path(), "release");
  struct stat st {};
  ASSERT_EQ(::stat(key.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string printed;
  ASSERT_EQ(runReleaseSign({"public-key", key.file.string()}, &printed), 0);
  EXPECT_EQ(printed, key.publicHex + "\n");
  // An existing key is never overwritten.
  const std::string secret = readFile(key.file);
  EXPECT_NE(runReleaseSign({"generate", key.file.string()}), 0);
  EXPECT_EQ(readFile(key.file), secret);
  // A secret others can read is refused, as ssh does.
  ::chmod(key.file.c_str(), 0644);
  writeFile(work.path() / "release.AppImage", unsignedRelease(1000));
  EXPECT_NE(
      runReleaseSign({"sign", key.file.string(), (work.path() / "release.AppImage").string()}), 0);
  EXPECT_EQ(readFile(work.path() / "release.AppImage"), unsignedRelease(1000));
  ::chmod(key.file.c_str(), 0600);
  ASSERT_EQ(
      runReleaseSign({"sign", key.file.string(), (work.path() / "release.AppImage").string()}), 0);

  const std::string file = (work.path() / "release.AppImage").string();
  EXPECT_EQ(runReleaseSign({"verify", file, key.publicHex}, &printed), 0);
  EXPECT_EQ(printed, file + ": valid\n");
  EXPECT_EQ(runReleaseSign({"verify", file, keys().other.publicHex, key.publicHex}), 0);
  EXPECT_EQ(runReleaseSign({"verify", file, keys().other.publicHex}, &printed), 1);
  EXPECT_EQ(printed, file + ": untrusted\n");
  // A file without the section cannot be signed.
  writeFile(work.path() / "script", "#!/bin/sh\n");
  EXPECT_NE(runReleaseSign({"sign", key.file.string(), (work.path() / "script").string()}), 0);
}
