// The zsync control-file parser and the seed matcher on what it accepted: a hostile control file
// must be refused or handled, never crash or run out of bounds. Input: two bytes of seed length,
// the seed, then the control file.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "block_match.h"
#include "control_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t seedLength = (std::size_t(data[0]) << 8 | data[1]) % 8192;
  data += 2;
  size -= 2;
  if (seedLength > size) seedLength = size;
  std::vector<std::uint8_t> seed(data, data + seedLength);
  std::string_view text(reinterpret_cast<const char*>(data + seedLength), size - seedLength);
  zsync2::ControlFile cf;
  try {
    cf = zsync2::parseControlFile(text);
  } catch (const zsync2::BadControlFile&) {
    return 0;
  }
  if (cf.blocks.size() != (cf.length + cf.blockSize - 1) / cf.blockSize) __builtin_trap();
  std::vector<bool> have(cf.blocks.size(), false);
  zsync2::matchSeed(cf, seed, have, [&](std::size_t i, const std::uint8_t* p) {
    if (i >= cf.blocks.size() || cf.blockLength(i) > cf.blockSize) __builtin_trap();
    volatile std::uint8_t last = p[cf.blockLength(i) - 1];
    (void)last;
  });
  return 0;
}
