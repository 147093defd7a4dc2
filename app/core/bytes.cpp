#include "core/bytes.h"

namespace kivaro {

namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = kKiB * 1024;
constexpr std::int64_t kGiB = kMiB * 1024;

// n / unit rounded half away from zero, for n >= unit; integer arithmetic keeps ties exact
// (a double printed with printf would round 2.25 down to 2.2).
std::int64_t roundedQuotient(std::int64_t n, std::int64_t unit) {
  return n / unit + (n % unit >= unit / 2 ? 1 : 0);
}

}  // namespace

std::string formatBytes(std::int64_t n) {
  if (n >= kGiB) {
    if (n < 10 * kGiB) {
      // One decimal: count tenths of a GB (n * 10 cannot overflow below 10 GB).
      std::int64_t tenths = roundedQuotient(n * 10, kGiB);
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
    }
    return std::to_string(roundedQuotient(n, kGiB)) + " GB";
  }
  if (n >= kMiB) return std::to_string(roundedQuotient(n, kMiB)) + " MB";
  if (n >= kKiB) return std::to_string(roundedQuotient(n, kKiB)) + " KB";
  return std::to_string(n) + " B";
}

}  // namespace kivaro
