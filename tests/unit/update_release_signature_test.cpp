// Release signatures on real files: keys and signatures from tools/release-sign, checked by
// the same reading the updater does, on the build's AppImage runtime with a payload after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "core/config.h"
#include "support/log_capture.h"
#include "support/release_signing.h"
#include "support/run_loop.h"
#include "support/temp_dir.h"
#include "update/release_check.h"

using namespace kivaro;
using namespace kivaro::test;
namespace fs = std::filesystem;

namespace {

// Three key pairs: ours is the usual pinned key, next a second pinned key for rotation cases, and
// other is never pinned where a valid verdict is expected.
struct Keys {
  TempDir dir;
  SigningKey ours = makeSigningKey(dir.path(), "ours");
  SigningKey next = makeSigningKey(dir.path(), "next");
  SigningKey other = makeSigningKey(dir.path(), "other");
};

// A function-local static, so the keys are generated on first use and shared by every test. Their
// TempDir lives until the program exits.
Keys& keys() {
  static Keys k;
  return k;
}

// Writes the bytes to a fresh file and runs the asynchronous check on the run loop until it
// finishes. The temporary directory goes away only when the function returns, after the verdict is
// in.
release::Verdict check(const std::string& bytes, std::vector<release::PublicKey> pinned) {
  TempDir dir;
  writeFile(dir.path() / "release.AppImage", bytes);
  return runUntilDone(
      checkReleaseSignature((dir.path() / "release.AppImage").string(), std::move(pinned)));
}

// Returns a changed copy. at() throws out_of_range instead of writing past the end, so a case with
// a wrong offset fails loudly.
std::string withByte(std::string bytes, std::size_t at, char value) {
  bytes.at(at) = value;
  return bytes;
}

// Same as withByte for a run of bytes starting at at; every index is bounds-checked.
std::string withBytes(std::string bytes, std::size_t at, const std::vector<uint8_t>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bytes.at(at + i) = char(values[i]);
  return bytes;
}

// Turns each pair of hex digits into one byte, e.g. "7f00" gives {0x7f, 0x00}. A lone trailing
// digit is skipped, and a non-hex pair makes stoi throw.
std::vector<uint8_t> hexBytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The eight points of small order and encodings that are not canonical.
const char* const kDegenerateKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "C7176A703D4DD84FBA3C0B760D10670F2A2053FA2C39CCC64EC7FD7792AC03FA",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

}  // namespace

// untrusted covers a well-formed signature that no pinned key verifies, which includes any byte
// changed or appended after signing. malformed means the section's marker or padding is wrong.
// missing covers unsigned files and files with no readable ELF section table.
TEST(ReleaseSignature, OnlyAFileSignedByAPinnedKeyAndOtherwiseUntouchedIsValid) {
  TempDir work;
  const std::string plain = unsignedRelease();
  const std::string ours = signRelease(plain, keys().ours, work.path());
  const std::string theirs = signRelease(plain, keys().other, work.path());
  const release::ByteRange section = signatureSection(ours);
  // Every offset below is computed from this section, so it must have the fixed size.
  ASSERT_EQ(section.size, release::kSectionSize);
  // The code treats the last 200,000 bytes of unsignedRelease() as the payload, so runtimeEnd / 2
  // lands inside the runtime.
  const std::size_t runtimeEnd = plain.size() - 200'000;
  const auto pinned = std::vector{keys().ours.publicKey};
  // next comes first here, so a valid verdict needs every pinned key tried, not only the first.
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
       withByte(ours, section.offset + 50, ours[section.offset + 50] ^ 1), pinned,
       release::Verdict::untrusted},
      {"the build number changed after signing",
       withByte(ours, section.offset + 8, ours[section.offset + 8] ^ 1), pinned,
       release::Verdict::untrusted},
      {"another marker", withByte(ours, section.offset, 'K'), pinned, release::Verdict::malformed},
      {"something in the padding", withByte(ours, section.offset + section.size - 1, 1), pinned,
       release::Verdict::malformed},
      {"not an ELF file", "#!/bin/sh\nexit 0\n", pinned, release::Verdict::missing},
      {"an ELF file cut in its headers", ours.substr(0, 100), pinned, release::Verdict::missing},
      {"an empty file", "", pinned, release::Verdict::missing},
  };
  // Each case writes its own file, so no case sees another's bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.bytes, c.keys), c.expected);
  }
}

// With e_shoff pushed past the end or e_shnum at 0xffff, the section table would end beyond the
// file. The check must then answer missing rather than read or allocate for it.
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

// Signing fills in only the fixed-size section. The file keeps its length and every byte outside
// the section, while the section itself changes.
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
  // runReleaseSign runs the tool with these arguments and returns its exit status, 0 meaning
  // success.
  ASSERT_EQ(runReleaseSign({"unsign", (work.path() / "copy.AppImage").string()}), 0);
  EXPECT_EQ(readFile(work.path() / "copy.AppImage"), plain);
}

TEST(ReleaseSignatureTool, MakesSecretKeysOnlyItsOwnerReadsAndChecksFilesAgainstKeys) {
  TempDir work;
  const SigningKey key = makeSigningKey(work.path(), "release");
  // st is zero-initialized, and the mode is masked with 0777 so only permission bits are compared.
  struct stat st {};
  ASSERT_EQ(::stat(key.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string printed;
  ASSERT_EQ(runReleaseSign({"public-key", key.file.string()}, &printed), 0);
  EXPECT_EQ(printed, key.publicHex + "\n");
  // An existing key is never overwritten.
  const std::string secret = readFile(key.file);
  // generate on an existing path must fail and leave the secret untouched.
  EXPECT_NE(runReleaseSign({"generate", key.file.string()}), 0);
  EXPECT_EQ(readFile(key.file), secret);
  // A secret others can read is refused, as ssh does.
  const std::string file = (work.path() / "release.AppImage").string();
  // The three options every sign call needs: build number, architecture and kind.
  const std::vector<std::string> as = {"--build-number", "42",     "--arch",
                                       "x86_64",         "--kind", "release"};
  // Builds the sign command for the one file with key k, followed by the given options.
  auto signing = [&](const SigningKey& k, std::vector<std::string> options) {
    std::vector<std::string> args = {"sign", k.file.string(), file};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  };
  ::chmod(key.file.c_str(), 0644);
  // The file is rewritten first, so the check after a refusal shows that it was left exactly as it
  // was.
  writeFile(file, unsignedRelease(1000));
  EXPECT_NE(runReleaseSign(signing(key, as)), 0);
  EXPECT_EQ(readFile(file), unsignedRelease(1000));
  ::chmod(key.file.c_str(), 0600);
  // A signature always names its release: none of the three may be left out or be odd.
  for (const auto& partial : std::vector<std::vector<std::string>>{
           {},
           {"--build-number", "42", "--arch", "x86_64"},
           {"--build-number", "4x2", "--arch", "x86_64", "--kind", "release"},
           {"--build-number", "42", "--arch", "X86 64", "--kind", "release"},
           {"--build-number", "42", "--arch", "x86_64", "--kind", "a-much-too-long-kind"}}) {
    // Each refusal must leave the file unchanged, so a failed sign never leaves a half-written
    // section.
    EXPECT_NE(runReleaseSign(signing(key, partial)), 0);
    EXPECT_EQ(readFile(file), unsignedRelease(1000));
  }
  // With mode 0600 back and all three options given, signing succeeds; the verify lines below read
  // build 42, x86_64 and release back.
  ASSERT_EQ(runReleaseSign(signing(key, as)), 0);

  EXPECT_EQ(runReleaseSign({"verify", file, key.publicHex}, &printed), 0);
  EXPECT_EQ(printed, file + ": valid (build 42, x86_64, release)\n");
  // One matching key among several is enough, whatever its position.
  EXPECT_EQ(runReleaseSign({"verify", file, keys().other.publicHex, key.publicHex}), 0);
  EXPECT_EQ(
      runReleaseSign({"verify", file, key.publicHex, "--build-number", "42", "--kind", "release"}),
      0);
  // A good signature for another build exits 1 and prints what the file was signed as.
  EXPECT_EQ(runReleaseSign({"verify", file, key.publicHex, "--build-number", "41"}, &printed), 1);
  EXPECT_EQ(printed, file + ": valid for another release (build 42, x86_64, release)\n");
  // Exit 1 both for a release that does not match the options and for a key that does not verify.
  EXPECT_EQ(runReleaseSign({"verify", file, keys().other.publicHex}, &printed), 1);
  EXPECT_EQ(printed, file + ": untrusted\n");
  // A key anyone can sign for is not taken.
  EXPECT_NE(runReleaseSign({"verify", file, kDegenerateKeys[0]}, &printed), 0);
  // A file without the section cannot be signed.
  writeFile(work.path() / "script", "#!/bin/sh\n");
  // Signing needs the section to be present, so this is refused.
  EXPECT_NE(runReleaseSign({"sign", key.file.string(), (work.path() / "script").string(),
                            "--build-number", "42", "--arch", "x86_64", "--kind", "release"}),
            0);
}

// Every listed key parses as 32 bytes, yet it is flagged degenerate. parsePublicKeyHex refuses it,
// and parseReleaseKeys drops it from a semicolon-separated list, keeping only the real key. The
// upper-case entry shows hex digits of either case are read.
TEST(ReleaseSignature, DegenerateKeysAreRefusedAndTheirConstantForgeryNeverVerifies) {
  for (const char* hex : kDegenerateKeys) {
    SCOPED_TRACE(hex);
    auto key = release::parseKeyHex(hex);
    ASSERT_TRUE(key);
    EXPECT_TRUE(release::degeneratePublicKey(*key));
    EXPECT_FALSE(release::parsePublicKeyHex(hex));
    EXPECT_TRUE(parseReleaseKeys(std::string(hex) + ";" + keys().ours.publicHex) ==
                std::vector{keys().ours.publicKey});
  }
  // Keys made by the tool are never flagged.
  for (const SigningKey* real : {&keys().ours, &keys().next, &keys().other})
    EXPECT_FALSE(release::degeneratePublicKey(real->publicKey));

  // R = the base point, S = 1: valid for the identity point as the key, whatever was signed.
  const std::string plain = unsignedRelease(1000);
  // The unsigned file already has a section at its fixed place, so hand-made bytes can be laid
  // into it.
  const release::ByteRange section = signatureSection(plain);
  // Lays out a section by hand. First come the 8-byte marker, then 42 followed by seven zero bytes
  // where the build number sits. Then come the architecture and kind, each zero-padded to its
  // fixed width, the 32 bytes of R, and S as 1 followed by 31 zeros.
  std::vector<uint8_t> forged = {'k', 'v', 's', 'i', 'g', '-', '0', '2', 42, 0, 0, 0, 0, 0, 0, 0};
  // This build's own architecture and kind are used, so only the signature itself can make the
  // check fail.
  const std::string arch(AppConfig::architecture), kind = thisBuildsRelease().kind;
  forged.insert(forged.end(), arch.begin(), arch.end());
  forged.resize(16 + release::kArchSize);
  forged.insert(forged.end(), kind.begin(), kind.end());
  forged.resize(16 + release::kArchSize + release::kKindSize);
  const auto r = hexBytes("5866666666666666666666666666666666666666666666666666666666666666");
  forged.insert(forged.end(), r.begin(), r.end());
  forged.push_back(1);
  forged.resize(forged.size() + 31);
  // The hand-made bytes must fit in the section; the rest of it keeps the unsigned file's bytes.
  ASSERT_LE(forged.size(), section.size);
  const std::string bytes = withBytes(plain, section.offset, forged);
  // The key is pinned directly, past parsePublicKeyHex, and the check must still say untrusted.
  EXPECT_EQ(check(bytes, {*release::parseKeyHex(kDegenerateKeys[0])}), release::Verdict::untrusted);
}

// A section of any size but the one is refused before it is read, and its bytes are never held.
TEST(ReleaseSignature, ASectionOfAnotherSizeIsMalformedAndNeverBuffered) {
  TempDir work;
  // A 300,000-byte payload makes "the rest of the file" far larger than the section.
  const std::string ours = signRelease(unsignedRelease(300'000), keys().ours, work.path());
  const release::ByteRange section = signatureSection(ours);
  // The section's size field in its header (sh_size, 32 bytes into the entry) made to claim
  // the rest of the file.
  auto table = release::sectionTable(
      std::span(reinterpret_cast<const uint8_t*>(ours.data()), release::kElfHeaderSize),
      ours.size());
  // sectionTable locates the table from the header alone and checks it against the file size;
  // without a table there is nothing to patch.
  ASSERT_TRUE(table);
  std::string claimed = ours;
  bool patched = false;
  // Entries are 64 bytes each. The one whose sh_offset, 24 bytes in, equals the section's offset
  // gets its sh_size overwritten. memcpy copies host-order integers, matching the file only on a
  // host of the same byte order.
  for (uint64_t at = table->offset; at < table->offset + table->size; at += 64) {
    uint64_t offset = 0;
    std::memcpy(&offset, ours.data() + at + 24, 8);
    if (offset != section.offset) continue;
    const uint64_t rest = ours.size() - section.offset;
    std::memcpy(claimed.data() + at + 32, &rest, 8);
    patched = true;
  }
  ASSERT_TRUE(patched);
  // Both the updater's check and the tool's verify report malformed, with exit 1.
  EXPECT_EQ(check(claimed, {keys().ours.publicKey}), release::Verdict::malformed);
  writeFile(work.path() / "claimed.AppImage", claimed);
  std::string printed;
  EXPECT_EQ(
      runReleaseSign({"verify", (work.path() / "claimed.AppImage").string(), keys().ours.publicHex},
                     &printed),
      1);
  EXPECT_NE(printed.find(": malformed"), std::string::npos) << printed;

  // The digest is told the section spans 1 MiB and is fed 16 pieces of 65,536 bytes, 1,048,576
  // bytes in all. It still keeps only kSectionSize section bytes.
  release::SignedDigest digest({0, uint64_t(1) << 20});
  const std::vector<uint8_t> piece(1 << 16, 7);
  for (int i = 0; i < 16; ++i) digest.update(piece);
  EXPECT_EQ(digest.sectionBytes().size(), release::kSectionSize);
}

// What a validly signed file must also be: the release offered, newer than the running one,
// for this architecture and kind of build.
TEST(ReleaseSignature, OnlyTheOfferedNewerReleaseForThisBuildPasses) {
  // Offered build 42, running build 41, architecture, kind, and a final flag left false.
  const ReleaseExpectation expected{42, 41, "x86_64", "local", false};
  struct Case {
    const char* what;
    release::ReleaseIdentity signedAs;
    ReleaseExpectation expected;
    std::optional<UpdateError::Kind> refusal;
    const char* line;
  };
  ReleaseExpectation sameAsRunning = expected;
  sameAsRunning.runningBuild = 42;
  // Build 41 against running build 41 is reported as not offered rather than not newer, so the
  // offered build is checked before newness. The architecture and kind must both match this build.
  const Case cases[] = {
      {"the offered release", {42, "x86_64", "local"}, expected, std::nullopt, ""},
      {"an older release offered as newer",
       {41, "x86_64", "local"},
       expected,
       UpdateError::Kind::releaseNotOffered,
       "signed as build 41, not the offered build 42"},
      {"a later release than offered",
       {43, "x86_64", "local"},
       expected,
       UpdateError::Kind::releaseNotOffered,
       "signed as build 43"},
      {"no newer than the running build",
       {42, "x86_64", "local"},
       sameAsRunning,
       UpdateError::Kind::releaseNotNewer,
       "not newer than the running build 42"},
      {"another architecture",
       {42, "aarch64", "local"},
       expected,
       UpdateError::Kind::releaseOtherTarget,
       "signed for aarch64 local builds"},
      {"another kind of build",
       {42, "x86_64", "release"},
       expected,
       UpdateError::Kind::releaseOtherTarget,
       "signed for x86_64 release builds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is cleared per case, so kivaroLogHas sees only this case's refusal line, which names
    // the signed identity.
    capturedLog().clear();
    const auto refused = refuseReleaseIdentity(c.signedAs, c.expected);
    EXPECT_EQ(refused ? std::optional(refused->kind) : std::nullopt, c.refusal);
    if (c.refusal) {
      EXPECT_TRUE(kivaroLogHas(c.line));
    }
  }
}
