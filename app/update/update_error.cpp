/*
 * Turns an update failure into the fixed code the header lists; a kind with no entry in the table
 * falls back to the text it carries.
 */
#include "update/update_error.h"

#include <string_view>
#include <utility>

namespace kivaro {

std::string UpdateError::code() const {
  using enum Kind;
  static constexpr std::pair<Kind, std::string_view> kCodes[] = {
      {checksumMismatch, "checksum_mismatch"},      {signatureMissing, "signature_missing"},
      {signatureMalformed, "signature_malformed"},  {signatureUntrusted, "signature_untrusted"},
      {releaseNotOffered, "release_not_offered"},   {releaseNotNewer, "release_not_newer"},
      {releaseOtherTarget, "release_other_target"}, {notAnAppImage, "not running as an AppImage"},
  };
  // A linear search over the table: transfer and failure have no entry, so they fall through to
  // text.
  for (const auto& [of, code] : kCodes)
    if (of == kind) return std::string(code);
  return text;  // transfer, failure
}

}  // namespace kivaro
