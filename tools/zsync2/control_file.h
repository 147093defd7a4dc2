// The zsync control file (".zsync"): a text header, a blank line, then the rolling and MD4
// checksums of every block of the target file, as Debian's zsyncmake writes them.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zsync2 {

struct BadControlFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Limits on what a control file may describe.
inline constexpr std::size_t kMaxControlFileSize = 16u << 20;
inline constexpr std::uint64_t kMaxTargetLength = 16ull << 30;
inline constexpr std::uint32_t kMinBlockSize = 256;
// zsyncmake never writes larger blocks, nor fewer than two bytes of the rolling checksum: with
// larger blocks and fewer bytes, chance matches each cost an MD4 of a whole block.
inline constexpr std::uint32_t kMaxBlockSize = 64u << 10;
inline constexpr int kMinRsumBytes = 2;

struct BlockSum {
  std::uint16_t a = 0, b = 0;          // rolling checksum, only the stored low bytes
  std::array<std::uint8_t, 16> md4{};  // first `checksumBytes` bytes of the block's MD4
};

struct ControlFile {
  std::string url;  // as written: usually relative to the control file's own URL
  std::uint64_t length = 0;
  std::uint32_t blockSize = 0;
  int seqMatches = 1;      // consecutive blocks that must match together
  int rsumBytes = 4;       // stored bytes of the rolling checksum
  int checksumBytes = 16;  // stored bytes of each block's MD4
  std::array<std::uint8_t, 20> sha1{};
  std::vector<BlockSum> blocks;

  std::uint16_t aMask() const { return rsumBytes < 3 ? 0 : rsumBytes == 3 ? 0xff : 0xffff; }
  std::uint16_t bMask() const { return 0xffff; }
  // Length of block i in the target (the last one may be short).
  std::uint32_t blockLength(std::size_t i) const;
};

// Throws BadControlFile for anything it does not fully understand or that breaks a limit.
ControlFile parseControlFile(std::string_view data);

}  // namespace zsync2
