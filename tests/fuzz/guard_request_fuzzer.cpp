// The guard's request reader: any bytes, split anywhere, give only well-formed requests or
// errors, never a line past the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the stream is cut into reads, as a socket might deliver it.
  const size_t chunk = 1 + data[0] % 32;
  ++data;
  --size;
  guard::RequestReader reader;
  for (size_t at = 0; at < size; at += chunk) {
    const size_t n = size - at < chunk ? size - at : chunk;
    const auto result =
        reader.feed(reinterpret_cast<const char*>(data + at), n, [](const guard::Request& r) {
          switch (r.kind) {
            case guard::Request::Kind::arm:
              if (!guard::validInterfaceName(r.interface) || r.mark == 0) std::abort();
              break;
            case guard::Request::Kind::invalid:
              if (r.error.empty()) std::abort();
              break;
            default:
              break;
          }
        });
    if (result == guard::RequestReader::Result::tooLong) break;
  }
  return 0;
}
