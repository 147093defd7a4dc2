/*
 * Parses a zsync control file held wholly in memory: key and value header lines up to a blank
 * line, each checked against the limits in control_file.h, then the per-block checksum table,
 * whose size must follow exactly from Length, Blocksize and Hash-Lengths. Anything it cannot use
 * in full throws BadControlFile, so a returned ControlFile has a version, length, power-of-two
 * block size, hash lengths, SHA-1 and URL.
 */
#include "control_file.h"

#include <charconv>

namespace zsync2 {
namespace {

// The newline that ends each header line must lie within the first 64 KiB of the data, whatever
// the whole file's size.
constexpr std::size_t kMaxHeaderSize = 64 * 1024;

// Strips spaces and tabs from both ends and carriage returns from the end, e.g. " 1000\t" becomes
// "1000".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Parses a whole decimal string: empty input, a sign, spaces, trailing characters, 64-bit overflow
// or a value above max all throw with `what` in the message, e.g. "70000" for Blocksize fails its
// 65536 bound.
std::uint64_t number(std::string_view s, std::uint64_t max, const char* what) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max)
    throw BadControlFile(std::string("bad ") + what);
  return v;
}

// One hex digit of either case, or -1 so the caller can reject the digest.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Blocks lie end to end from offset 0 and only the last is short: length 1000, blockSize 256 puts
// block 3 at 768, min(256, 232) = 232 bytes long.
std::uint32_t ControlFile::blockLength(std::size_t i) const {
  std::uint64_t start = std::uint64_t(i) * blockSize;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, length - start));
}

ControlFile parseControlFile(std::string_view data) {
  if (data.size() > kMaxControlFileSize) throw BadControlFile("control file too large");
  ControlFile cf;
  bool haveVersion = false, haveLength = false, haveBlockSize = false, haveHashLengths = false,
       haveSha1 = false;
  std::size_t pos = 0;
  // One header line per pass; running out of newlines before the blank line throws, since the
  // table must follow one.
  for (;;) {
    std::size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos || eol > kMaxHeaderSize)
      throw BadControlFile("header not terminated");
    std::string_view line = data.substr(pos, eol - pos);
    pos = eol + 1;
    // CRLF ends are accepted; the empty line then ends the header, and pos already points at the
    // first table byte.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw BadControlFile("malformed header line");
    std::string_view key = line.substr(0, colon), value = trim(line.substr(colon + 1));

    if (key == "zsync") {
      // 0.6.x and 0.7.x share this layout.
      if (value.substr(0, 2) != "0.") throw BadControlFile("unsupported zsync version");
      haveVersion = true;
    } else if (key == "Length") {
      cf.length = number(value, kMaxTargetLength, "Length");
      haveLength = true;
    } else if (key == "Blocksize") {
      cf.blockSize = static_cast<std::uint32_t>(number(value, kMaxBlockSize, "Blocksize"));
      // A power of two has one bit set, so x & (x - 1) is zero: 2048 & 2047 = 0, while 3000 & 2999
      // is not.
      if (cf.blockSize < kMinBlockSize || (cf.blockSize & (cf.blockSize - 1)) != 0)
        throw BadControlFile("bad Blocksize");
      haveBlockSize = true;
    } else if (key == "Hash-Lengths") {
      // Three comma-separated numbers, seqMatches, rsumBytes and checksumBytes: "2,3,5" gives 2, 3
      // and 5, bounded above by number and below by the check that follows.
      std::size_t c1 = value.find(','), c2 = c1 == std::string_view::npos ? std::string_view::npos
                                                                          : value.find(',', c1 + 1);
      if (c2 == std::string_view::npos) throw BadControlFile("bad Hash-Lengths");
      cf.seqMatches = static_cast<int>(number(value.substr(0, c1), 2, "Hash-Lengths"));
      cf.rsumBytes = static_cast<int>(number(value.substr(c1 + 1, c2 - c1 - 1), 4, "Hash-Lengths"));
      cf.checksumBytes = static_cast<int>(number(value.substr(c2 + 1), 16, "Hash-Lengths"));
      if (cf.seqMatches < 1 || cf.rsumBytes < kMinRsumBytes || cf.checksumBytes < 3)
        throw BadControlFile("bad Hash-Lengths");
      haveHashLengths = true;
    } else if (key == "URL") {
      if (cf.url.empty()) cf.url = std::string(value);  // further URLs are mirrors
    } else if (key == "SHA-1") {
      // 40 hex digits, two per byte, high nibble first.
      if (value.size() != 40) throw BadControlFile("bad SHA-1");
      for (std::size_t i = 0; i < 20; ++i) {
        int hi = hexDigit(value[2 * i]), lo = hexDigit(value[2 * i + 1]);
        if (hi < 0 || lo < 0) throw BadControlFile("bad SHA-1");
        cf.sha1[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      }
      haveSha1 = true;
    } else if (key == "Z-URL" || key == "Z-Map2" || key == "Recompress" || key == "Z-Filename") {
      // Compressed-target keys are refused rather than skipped like other unknown keys.
      throw BadControlFile("compressed targets are not supported");
    }
    // Filename, MTime and anything newer do not change how the file is built.
  }
  // Repeated keys pass: the last Length, Blocksize, Hash-Lengths or SHA-1 seen wins.
  if (!haveVersion || !haveLength || !haveBlockSize || !haveHashLengths || !haveSha1 ||
      cf.url.empty())
    throw BadControlFile("missing header");

  // Rounds up: length 1000, blockSize 256 gives 4 blocks; length 0 gives none, and then the table
  // must be empty.
  std::uint64_t count = (cf.length + cf.blockSize - 1) / cf.blockSize;
  std::size_t per = static_cast<std::size_t>(cf.rsumBytes + cf.checksumBytes);
  // The table must end exactly at the end of the data, rsumBytes + checksumBytes per block, with
  // no trailing bytes.
  if (data.size() - pos != count * per) throw BadControlFile("checksum table has the wrong size");
  cf.blocks.resize(static_cast<std::size_t>(count));
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + pos);
  for (BlockSum& b : cf.blocks) {
    // The stored bytes are the last rsumBytes of a, b in network order.
    std::uint8_t r[4] = {0, 0, 0, 0};
    // Right-aligns the stored bytes: with rsumBytes 3, r[0] stays 0 so a keeps only its low byte,
    // matching aMask 0xff; with 2, a is 0 and b takes both bytes.
    for (int i = 0; i < cf.rsumBytes; ++i) r[4 - cf.rsumBytes + i] = p[i];
    b.a = static_cast<std::uint16_t>(r[0] << 8 | r[1]);
    b.b = static_cast<std::uint16_t>(r[2] << 8 | r[3]);
    p += cf.rsumBytes;
    // Only checksumBytes of md4 are filled; the rest stay zero from BlockSum's initializer.
    for (int i = 0; i < cf.checksumBytes; ++i) b.md4[i] = p[i];
    p += cf.checksumBytes;
  }
  return cf;
}

}  // namespace zsync2
