#pragma once

// Signed releases for tests: keys and signatures made by the real tools/release-sign, on a
// small file that carries the AppImage runtime's reserved signature section (the runtime the
// build makes, followed by a payload in place of the image).

#include <filesystem>
#include <string>
#include <vector>

#include "update/release_signature.h"

namespace kivaro::test {

// tools/release-sign with `args`; its exit status, and its standard output in `out`.
int runReleaseSign(const std::vector<std::string>& args, std::string* out = nullptr);

struct SigningKey {
  std::filesystem::path file;  // the secret key, mode 600
  std::string publicHex;
  release::PublicKey publicKey{};
};
// A new key pair in `dir` under `name`.
SigningKey makeSigningKey(const std::filesystem::path& dir, const std::string& name);

// The build's AppImage runtime followed by `payloadSize` pseudo-random bytes from `seed`.
std::string unsignedRelease(std::size_t payloadSize = 200'000, unsigned seed = 1);

// The release this test build would accept as build `buildNumber`: its own architecture and
// kind.
release::ReleaseIdentity thisBuildsRelease(uint64_t buildNumber = 42);

// `bytes` signed with `key` as the release `as` (through a file in `dir`).
std::string signRelease(const std::string& bytes, const SigningKey& key,
                        const std::filesystem::path& dir,
                        const release::ReleaseIdentity& as = thisBuildsRelease());

// Where the reserved section lies in a release made above.
release::ByteRange signatureSection(const std::string& bytes);

}  // namespace kivaro::test
