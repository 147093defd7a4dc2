#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"
#include "update/release_signature.h"

namespace kivaro {

// The public keys this build trusts for releases (the build setting KIVARO_RELEASE_KEYS).
std::vector<release::PublicKey> pinnedReleaseKeys();
// Keys in hexadecimal separated by ';', as the build setting holds them; entries that are not
// keys are left out (the build refuses them before this runs).
std::vector<release::PublicKey> parseReleaseKeys(std::string_view list);

// Reads the file at `path` on the loop and checks the signature it carries against `keys`.
// Throws GlibError when the file cannot be read.
Task<release::Verdict> checkReleaseSignature(std::string path,
                                             std::vector<release::PublicKey> keys);

// The update's last check before a downloaded release replaces the running one. Nothing when
// the file may be installed; otherwise the failure's code ("signature_missing",
// "signature_malformed", "signature_untrusted"), and the refusal is logged. With no key pinned
// (a local build) every file passes, with a warning in the log.
Task<std::optional<std::string>> refuseUnsignedRelease(std::string path,
                                                       std::vector<release::PublicKey> keys);

}  // namespace kivaro
