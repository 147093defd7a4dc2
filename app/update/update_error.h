#pragma once

#include <stdexcept>
#include <string>

namespace kivaro {

// Why the last update attempt failed, as the update controller tells the card.
struct UpdateError {
  enum class Kind {
    // The file is not the one the backend's record describes.
    checksumMismatch,
    // The file carries no signature (an unsigned release, or no AppImage at all), or this
    // build pins no key to check one with.
    signatureMissing,
    signatureMalformed,
    // Well formed, but made by no key this build trusts.
    signatureUntrusted,
    // Validly signed, but as another release than the one offered, one not newer than the
    // running build, or one for another kind of build.
    releaseNotOffered,
    releaseNotNewer,
    releaseOtherTarget,
    // The release could not be fetched or read: `text` says why.
    transfer,
    // The client no longer runs as an AppImage.
    notAnAppImage,
    // Anything else (a failed installation among them): `text` describes it.
    failure,
  };

  Kind kind = Kind::failure;
  std::string text;  // transfer, failure: what went wrong

  static UpdateError of(Kind kind) { return {kind, {}}; }
  static UpdateError transfer(std::string text) { return {Kind::transfer, std::move(text)}; }
  static UpdateError failure(std::string text) { return {Kind::failure, std::move(text)}; }

  // "checksum_mismatch", "signature_missing", "signature_malformed", "signature_untrusted",
  // "release_not_offered", "release_not_newer", "release_other_target", "not running as an
  // AppImage", or the text of a transfer failure or of another failure.
  std::string code() const;

  bool operator==(const UpdateError&) const = default;
};

// An update step that failed for a reason the controller tells apart; what() is the code.
class UpdateRefused : public std::runtime_error {
 public:
  explicit UpdateRefused(UpdateError error)
      : std::runtime_error(error.code()), error_(std::move(error)) {}
  const UpdateError& error() const { return error_; }

 private:
  UpdateError error_;
};

}  // namespace kivaro
