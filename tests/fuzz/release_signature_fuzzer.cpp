// The signature check reads section tables from downloaded files, which an attacker may shape:
// every offset must stay inside the file, and no input may crash or hang it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "update/release_signature.h"

using namespace kivaro::release;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [&](ByteRange r) {
    if (r.offset > size || r.size > size - r.offset) __builtin_trap();  // outside the file
    return std::vector<uint8_t>(data + r.offset, data + r.offset + r.size);
  };
  auto section = locateSection(read, size);
  if (!section) return 0;
  if (section->offset > size || section->size > size - section->offset) __builtin_trap();
  SignedDigest digest(*section);
  digest.update({data, size / 2});
  digest.update({data + size / 2, size - size / 2});
  // A section of another size is never held whole: at most the one size is kept.
  if (digest.sectionBytes().size() != std::min<uint64_t>(section->size, kSectionSize))
    __builtin_trap();
  const PublicKey key{1, 2, 3};
  verifySection(digest.sectionBytes(), digest.finish(), {&key, 1});
  return 0;
}
