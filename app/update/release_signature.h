#pragma once

// The Ed25519 signature a release carries inside its own file: the AppImage runtime reserves a
// section (".kivaro_sig") that is zero when packed; the signer writes a marker, which release
// this is (build number, architecture, build kind) and the signature into it in place. What is
// signed is that identity and the SHA-512 digest of the whole file with the section zeroed, so
// the signature covers every other byte (runtime, headers, image) and says which release the
// bytes are: a validly signed older release cannot pass for a newer one. The release records
// and zsync files need no field of their own.
//
// No GLib here: the signing tool links this without the app.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nettle/sha2.h>

namespace kivaro::release {

inline constexpr std::string_view kSectionName = ".kivaro_sig";
// Marker, identity, signature, zero padding. The runtime reserves exactly this many bytes.
inline constexpr std::size_t kSectionSize = 128;
inline constexpr std::string_view kMarker{"kvsig-02", 8};
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// The identity's fields: build number (64-bit little endian), then architecture and build kind
// as lower-case text padded with zeros.
inline constexpr std::size_t kArchSize = 16;
inline constexpr std::size_t kKindSize = 8;
inline constexpr std::size_t kIdentitySize = 8 + kArchSize + kKindSize;

using PublicKey = std::array<uint8_t, kKeySize>;
using PrivateKey = std::array<uint8_t, kKeySize>;  // the Ed25519 seed
using Digest = std::array<uint8_t, 64>;

struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Which release a signature is for.
struct ReleaseIdentity {
  uint64_t buildNumber = 0;
  std::string arch;  // "x86_64"
  std::string kind;  // "release" or "local"
  bool operator==(const ReleaseIdentity&) const = default;
};
// An identity the section can carry: arch and kind of letters, digits and '_', not empty and
// within their fields.
bool representable(const ReleaseIdentity& identity);

// 64 hexadecimal digits (either case) into a key; nullopt for anything else.
std::optional<std::array<uint8_t, kKeySize>> parseKeyHex(std::string_view hex);
// A public key that cannot stand for a secret: one of small order (nettle then accepts a
// constant forgery for every message) or not in its canonical encoding.
bool degeneratePublicKey(const PublicKey& key);
// parseKeyHex, without the degenerate keys.
std::optional<PublicKey> parsePublicKeyHex(std::string_view hex);
std::string toHex(std::span<const uint8_t> bytes);

PublicKey publicKeyOf(const PrivateKey& key);

// Finding the section, in three reads of a 64-bit ELF file of `fileSize` bytes, each step
// given the bytes the previous one asked for. Every offset is checked against the file, so a
// hostile file cannot make a reader go outside it.
inline constexpr std::size_t kElfHeaderSize = 64;
// From the ELF header: where the section header table lies. nullopt: not a 64-bit ELF file
// with a usable table.
std::optional<ByteRange> sectionTable(std::span<const uint8_t> header, uint64_t fileSize);
// From the header and the table: where the section names lie.
std::optional<ByteRange> sectionNames(std::span<const uint8_t> header,
                                      std::span<const uint8_t> table, uint64_t fileSize);
// The section with the reserved name (the first one), whatever its size; nullopt when there is
// none.
std::optional<ByteRange> findSection(std::span<const uint8_t> table, std::span<const uint8_t> names,
                                     uint64_t fileSize);

// The same three steps with a reader that answers the bytes of a range (fewer on a short
// read), for tools that read synchronously.
using RangeReader = std::function<std::vector<uint8_t>(ByteRange)>;
std::optional<ByteRange> locateSection(const RangeReader& read, uint64_t fileSize);

// SHA-512 of a file fed in order, with the bytes of `section` counted as zero; the section's
// real bytes are kept aside, at most kSectionSize of them (a section of another size is
// malformed, whatever it holds).
class SignedDigest {
 public:
  explicit SignedDigest(ByteRange section);
  void update(std::span<const uint8_t> bytes);
  Digest finish();
  const std::vector<uint8_t>& sectionBytes() const { return sectionBytes_; }

 private:
  ByteRange section_;
  uint64_t position_ = 0;
  std::vector<uint8_t> sectionBytes_;
  sha512_ctx ctx_{};
};

// The section's content for the release `identity` with this digest, signed with `key`.
// Throws std::invalid_argument for an identity the section cannot carry.
std::array<uint8_t, kSectionSize> signedSection(const PrivateKey& key, const Digest& digest,
                                                const ReleaseIdentity& identity);

enum class Verdict {
  valid,      // signed by one of the given keys
  missing,    // no reserved section, or one left zero (never signed)
  malformed,  // a section of another size, or content that is not marker, signature, zeros
  untrusted,  // a well-formed signature that none of the given keys made
};
std::string_view toString(Verdict verdict);

// Checks a section's content against the digest and the keys; for a valid one, `signedAs`
// (when given) receives the identity that was signed.
Verdict verifySection(std::span<const uint8_t> section, const Digest& digest,
                      std::span<const PublicKey> keys, ReleaseIdentity* signedAs = nullptr);

}  // namespace kivaro::release
