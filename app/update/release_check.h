#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "update/release_signature.h"
#include "update/update_error.h"

namespace kivaro {

// The public keys this build trusts for releases (the build setting KIVARO_RELEASE_KEYS).
std::vector<release::PublicKey> pinnedReleaseKeys();
// Keys in hexadecimal separated by ';', as the build setting holds them; entries that are not
// usable keys (degenerate ones included) are left out (the build refuses them before this runs).
std::vector<release::PublicKey> parseReleaseKeys(std::string_view list);

// What a downloaded release must be to replace the running one.
struct ReleaseExpectation {
  int64_t offeredBuild = 0;  // the build number the backend's record offered
  int64_t runningBuild = 0;
  std::string arch;  // this build's architecture and kind
  std::string kind;
  // No key pinned and a loopback service origin: a lab build, which installs unsigned files.
  bool unsignedAllowed = false;
};
// This build's own expectation for the release offered as `offeredBuild`.
ReleaseExpectation expectationOfThisBuild(int64_t offeredBuild, int64_t runningBuild);

// Reads the file at `path` on the loop and checks the signature it carries against `keys`;
// `signedAs` receives the identity a valid signature names. Throws GlibError when the file
// cannot be read.
Task<release::Verdict> checkReleaseSignature(std::string path, std::vector<release::PublicKey> keys,
                                             release::ReleaseIdentity* signedAs = nullptr);

// Nothing when a validly signed release `signedAs` may replace the running build; otherwise
// why not (releaseNotOffered, releaseNotNewer, releaseOtherTarget), with a log line of its own.
std::optional<UpdateError> refuseReleaseIdentity(const release::ReleaseIdentity& signedAs,
                                                 const ReleaseExpectation& expected);

// The update's last check before a downloaded release replaces the running one. Nothing when
// the file may be installed; otherwise why not (signatureMissing, signatureMalformed,
// signatureUntrusted, or one of refuseReleaseIdentity's), and the refusal is logged. With no key
// pinned a lab build (`unsignedAllowed`) takes every file, with a warning in the log; any other
// build refuses it.
Task<std::optional<UpdateError>> refuseUnsignedRelease(std::string path,
                                                       std::vector<release::PublicKey> keys,
                                                       ReleaseExpectation expected);

}  // namespace kivaro
