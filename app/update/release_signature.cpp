/*
 * Embeds and checks Ed25519 release signatures held in one section of a 64-bit little-endian ELF
 * file. The section is found by three bounded steps in order: sectionTable, then sectionNames,
 * then findSection, which locateSection chains over a RangeReader. SignedDigest hashes the whole
 * file in file order with SHA-512, counting the section's bytes as zeros and keeping them aside,
 * so the signature can sit inside the file it signs. The signed message joins a fixed context
 * text, the identity bytes and that digest. Keys parsed from hex refuse small-order and
 * non-canonical encodings.
 */
#include "update/release_signature.h"

#include <nettle/eddsa.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kivaro::release {

namespace {

// Signed: this text, the identity's bytes as the section holds them, then the digest. The text
// keeps a release signature from being mistaken for a signature over anything else made with
// the same key, the earlier form (which named no release) included.
constexpr std::string_view kContext{"kivaro release v2", 17};
// The section holds the marker, then the identity (an eight-byte little-endian build number, the
// architecture field, the kind field), then the signature; verifySection requires every byte after
// the signature to be zero.
constexpr std::size_t kIdentityAt = kMarker.size();
constexpr std::size_t kSignatureAt = kIdentityAt + kIdentitySize;
static_assert(kSignatureAt + kSignatureSize <= kSectionSize);

// The eight points of small order: the identity, one of order 2, two of order 4, four of
// order 8.
constexpr std::string_view kSmallOrderKeys[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A text field of the identity: the name, then zeros to the end.
bool putText(uint8_t* field, std::size_t size, std::string_view text) {
  // Only the text's bytes are written, so the field must already be zero, and both callers pass
  // zeroed buffers. A name exactly as long as the field leaves no zero after it, which getText
  // accepts.
  if (text.empty() || text.size() > size || !std::all_of(text.begin(), text.end(), nameChar))
    return false;
  std::memcpy(field, text.data(), text.size());
  return true;
}

// Reads up to the first zero or the end of the field. The name must be non-empty, made of nameChar
// characters and followed only by zeros, so each text has exactly one encoding.
std::optional<std::string> getText(const uint8_t* field, std::size_t size) {
  std::size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  std::string text(reinterpret_cast<const char*>(field), n);
  if (text.empty() || !std::all_of(text.begin(), text.end(), nameChar) ||
      !std::all_of(field + n, field + size, [](uint8_t b) { return b == 0; }))
    return std::nullopt;
  return text;
}

// The runtime has a few dozen sections; these caps only keep a hostile file's claims small.
constexpr uint64_t kMaxSections = 1024;
constexpr uint64_t kMaxNamesSize = 64 * 1024;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr uint32_t kNoBits = 8;  // SHT_NOBITS: a section without bytes in the file

// Little-endian, width bytes starting at at: {0x40, 0x00} with width 2 gives 64. It does no bounds
// check; callers check the span's length first.
uint64_t le(std::span<const uint8_t> bytes, std::size_t at, std::size_t width) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= uint64_t(bytes[at + i]) << (8 * i);
  return value;
}

// The subtraction comes after offset <= fileSize, so offset + size never overflows. Offset 100 and
// size 50 in a 120-byte file give 50 <= 20, which is false.
bool inside(uint64_t offset, uint64_t size, uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

struct Header {
  uint64_t tableOffset;
  uint64_t count;
  uint64_t namesIndex;
};

std::optional<Header> readHeader(std::span<const uint8_t> h) {
  if (h.size() < kElfHeaderSize) return std::nullopt;
  static constexpr uint8_t kIdent[] = {0x7f, 'E', 'L', 'F', 2 /* 64-bit */, 1 /* little */};
  if (!std::equal(std::begin(kIdent), std::end(kIdent), h.begin())) return std::nullopt;
  Header out{le(h, 40, 8), le(h, 60, 2), le(h, 62, 2)};
  // Entries must be 64 bytes (the 64-bit section header size), the count must be 1 to 1024, and
  // the names index must lie within the count.
  if (le(h, 58, 2) != kSectionHeaderSize || out.count == 0 || out.count > kMaxSections ||
      out.namesIndex >= out.count)
    return std::nullopt;
  return out;
}

struct Entry {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

// Reads sh_name, sh_type, sh_offset and sh_size at bytes 0, 4, 24 and 32 of the entry. The caller
// keeps index below the count and the table that long.
Entry entry(std::span<const uint8_t> table, uint64_t index) {
  const std::size_t at = std::size_t(index) * kSectionHeaderSize;
  return {uint32_t(le(table, at, 4)), uint32_t(le(table, at + 4, 4)), le(table, at + 24, 8),
          le(table, at + 32, 8)};
}

}  // namespace

// Two hex digits per key byte, in either case, high nibble first: "ab" gives 0xab. Any other
// length or character gives nothing.
std::optional<std::array<uint8_t, kKeySize>> parseKeyHex(std::string_view hex) {
  if (hex.size() != 2 * kKeySize) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, kKeySize> key{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = uint8_t(hi << 4 | lo);
  }
  return key;
}

bool degeneratePublicKey(const PublicKey& key) {
  for (std::string_view hex : kSmallOrderKeys)
    if (parseKeyHex(hex) == key) return true;
  // Not canonical: y (the low 255 bits) at or above p = 2^255 - 19 ...
  const bool yAtLeastP =
      key[0] >= 0xed && (key[31] & 0x7f) == 0x7f &&
      std::all_of(key.begin() + 1, key.begin() + 31, [](uint8_t b) { return b == 0xff; });
  // ... or x = 0 (y = 1 or y = p - 1) written with the sign bit of a negative x.
  PublicKey unsignedKey = key;
  // The sign bit is the top bit of the last byte. It is cleared here so the key can be compared
  // with the first two listed keys whatever that bit holds.
  unsignedKey[31] &= 0x7f;
  const bool signedZero = (key[31] & 0x80) && (parseKeyHex(kSmallOrderKeys[0]) == unsignedKey ||
                                               parseKeyHex(kSmallOrderKeys[1]) == unsignedKey);
  return yAtLeastP || signedZero;
}

std::optional<PublicKey> parsePublicKeyHex(std::string_view hex) {
  auto key = parseKeyHex(hex);
  if (!key || degeneratePublicKey(*key)) return std::nullopt;
  return key;
}

bool representable(const ReleaseIdentity& identity) {
  uint8_t arch[kArchSize] = {}, kind[kKindSize] = {};
  return putText(arch, kArchSize, identity.arch) && putText(kind, kKindSize, identity.kind);
}

// Lower-case, two digits per byte, high nibble first: {0x0f, 0xa0} gives "0fa0".
std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

PublicKey publicKeyOf(const PrivateKey& key) {
  PublicKey pub{};
  ed25519_sha512_public_key(pub.data(), key.data());
  return pub;
}

std::optional<ByteRange> sectionTable(std::span<const uint8_t> header, uint64_t fileSize) {
  auto h = readHeader(header);
  if (!h) return std::nullopt;
  // At most 1024 entries of 64 bytes, so the size is at most 65536 and cannot overflow.
  ByteRange table{h->tableOffset, h->count * kSectionHeaderSize};
  if (!inside(table.offset, table.size, fileSize)) return std::nullopt;
  return table;
}

std::optional<ByteRange> sectionNames(std::span<const uint8_t> header,
                                      std::span<const uint8_t> table, uint64_t fileSize) {
  auto h = readHeader(header);
  if (!h || table.size() != h->count * kSectionHeaderSize) return std::nullopt;
  Entry names = entry(table, h->namesIndex);
  if (names.type == kNoBits || names.size > kMaxNamesSize ||
      !inside(names.offset, names.size, fileSize))
    return std::nullopt;
  return ByteRange{names.offset, names.size};
}

std::optional<ByteRange> findSection(std::span<const uint8_t> table, std::span<const uint8_t> names,
                                     uint64_t fileSize) {
  const uint64_t count = table.size() / kSectionHeaderSize;
  for (uint64_t i = 0; i < count; ++i) {
    Entry e = entry(table, i);
    if (e.name >= names.size()) continue;
    const std::size_t left = names.size() - e.name;
    // The name and its terminating zero must both fit: a name of N characters needs at least N + 1
    // bytes left from the offset.
    if (left <= kSectionName.size()) continue;
    const char* name = reinterpret_cast<const char*>(names.data()) + e.name;
    if (std::memcmp(name, kSectionName.data(), kSectionName.size()) != 0 ||
        name[kSectionName.size()] != '\0')
      continue;
    // Claimed bytes outside the file, or none at all: present, but nothing a signature fits.
    if (e.type == kNoBits || !inside(e.offset, e.size, fileSize)) return ByteRange{0, 0};
    return ByteRange{e.offset, e.size};
  }
  return std::nullopt;
}

std::optional<ByteRange> locateSection(const RangeReader& read, uint64_t fileSize) {
  std::vector<uint8_t> header = read({0, std::min<uint64_t>(kElfHeaderSize, fileSize)});
  auto tableRange = sectionTable(header, fileSize);
  if (!tableRange) return std::nullopt;
  std::vector<uint8_t> table = read(*tableRange);
  // The table's length is checked right away here; checkReleaseSignature leaves this check to
  // sectionNames.
  if (table.size() != tableRange->size) return std::nullopt;
  auto namesRange = sectionNames(header, table, fileSize);
  if (!namesRange) return std::nullopt;
  std::vector<uint8_t> names = read(*namesRange);
  if (names.size() != namesRange->size) return std::nullopt;
  return findSection(table, names, fileSize);
}

SignedDigest::SignedDigest(ByteRange section) : section_(section) {
  sha512_init(&ctx_);
}

// Bytes must arrive in file order from offset 0, because position_ marks where each call begins.
// Within the piece, [zeroFrom, zeroTo) is the overlap with the section. For a 200-byte section at
// offset 100 and a first piece of 65536 bytes, 100 bytes are hashed, then 200 zeros, then 65236
// bytes. A piece wholly before the section clamps both ends to end, and one wholly after clamps
// both to begin.
void SignedDigest::update(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kZeros[4096] = {};
  const uint64_t begin = position_, end = position_ + bytes.size();
  const uint64_t zeroFrom = std::clamp(section_.offset, begin, end);
  const uint64_t zeroTo = std::clamp(section_.offset + section_.size, begin, end);
  sha512_update(&ctx_, zeroFrom - begin, bytes.data());
  // A section of any other size is refused unread; its bytes are never held.
  const std::size_t room = kSectionSize - std::min(sectionBytes_.size(), kSectionSize);
  // Never keeps more than the room left, so sectionBytes_ stops at the fixed section size.
  const std::size_t keep = std::size_t(std::min<uint64_t>(zeroTo - zeroFrom, room));
  sectionBytes_.insert(sectionBytes_.end(), bytes.begin() + (zeroFrom - begin),
                       bytes.begin() + (zeroFrom - begin) + keep);
  for (uint64_t left = zeroTo - zeroFrom; left > 0;) {
    const std::size_t n = std::size_t(std::min<uint64_t>(left, sizeof kZeros));
    sha512_update(&ctx_, n, kZeros);
    left -= n;
  }
  sha512_update(&ctx_, end - zeroTo, bytes.data() + (zeroTo - begin));
  position_ = end;
}

Digest SignedDigest::finish() {
  Digest out{};
  sha512_digest(&ctx_, out.size(), out.data());
  return out;
}

namespace {
using Message = std::array<uint8_t, kContext.size() + kIdentitySize + 64>;

// The identity comes from the section itself, so changing the build number, architecture or kind
// in the file breaks the signature. The signature bytes are not part of the message.
Message message(std::span<const uint8_t> section, const Digest& digest) {
  Message m{};
  std::memcpy(m.data(), kContext.data(), kContext.size());
  std::memcpy(m.data() + kContext.size(), section.data() + kIdentityAt, kIdentitySize);
  std::memcpy(m.data() + kContext.size() + kIdentitySize, digest.data(), digest.size());
  return m;
}
}  // namespace

// The digest must be the SignedDigest of the file with this section counted as zeros, which is
// what verifySection is given.
std::array<uint8_t, kSectionSize> signedSection(const PrivateKey& key, const Digest& digest,
                                                const ReleaseIdentity& identity) {
  std::array<uint8_t, kSectionSize> section{};
  std::memcpy(section.data(), kMarker.data(), kMarker.size());
  // Build number in little-endian order: 258 becomes 02 01 followed by six zero bytes.
  for (std::size_t i = 0; i < 8; ++i)
    section[kIdentityAt + i] = uint8_t(identity.buildNumber >> (8 * i));
  if (!putText(section.data() + kIdentityAt + 8, kArchSize, identity.arch) ||
      !putText(section.data() + kIdentityAt + 8 + kArchSize, kKindSize, identity.kind))
    throw std::invalid_argument("architecture and build kind must be short lower-case names");
  const PublicKey pub = publicKeyOf(key);
  const auto m = message(section, digest);
  ed25519_sha512_sign(pub.data(), key.data(), m.size(), m.data(), section.data() + kSignatureAt);
  return section;
}

std::string_view toString(Verdict verdict) {
  switch (verdict) {
    case Verdict::valid:
      return "valid";
    case Verdict::missing:
      return "missing";
    case Verdict::malformed:
      return "malformed";
    case Verdict::untrusted:
      return "untrusted";
  }
  return "malformed";
}

Verdict verifySection(std::span<const uint8_t> section, const Digest& digest,
                      std::span<const PublicKey> keys, ReleaseIdentity* signedAs) {
  // Wrong length is malformed. An all-zero section (present but never signed) is missing. A wrong
  // marker, bad text fields or nonzero trailing bytes are malformed. Only after all that are keys
  // tried.
  if (section.size() != kSectionSize) return Verdict::malformed;
  if (std::all_of(section.begin(), section.end(), [](uint8_t b) { return b == 0; }))
    return Verdict::missing;
  ReleaseIdentity identity;
  for (std::size_t i = 0; i < 8; ++i)
    identity.buildNumber |= uint64_t(section[kIdentityAt + i]) << (8 * i);
  auto arch = getText(section.data() + kIdentityAt + 8, kArchSize);
  auto kind = getText(section.data() + kIdentityAt + 8 + kArchSize, kKindSize);
  if (!std::equal(kMarker.begin(), kMarker.end(), section.begin()) || !arch || !kind ||
      !std::all_of(section.begin() + kSignatureAt + kSignatureSize, section.end(),
                   [](uint8_t b) { return b == 0; }))
    return Verdict::malformed;
  identity.arch = std::move(*arch);
  identity.kind = std::move(*kind);
  const auto m = message(section, digest);
  const uint8_t* signature = section.data() + kSignatureAt;
  for (const PublicKey& key : keys) {
    // Degenerate keys are skipped here as well, for keys not made by parsePublicKeyHex. The first
    // key that verifies wins, and signedAs is written only then.
    if (degeneratePublicKey(key)) continue;
    if (ed25519_sha512_verify(key.data(), m.size(), m.data(), signature) == 1) {
      if (signedAs) *signedAs = std::move(identity);
      return Verdict::valid;
    }
  }
  return Verdict::untrusted;
}

}  // namespace kivaro::release
