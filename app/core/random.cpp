/*
 * Reads the requested number of bytes from the kernel's random source, retrying short and
 * interrupted reads, then writes each byte as two hex digits, high nibble first.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kivaro {

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal can interrupt the call before any bytes arrive, so that case is retried rather
      // than thrown.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += std::size_t(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace kivaro
