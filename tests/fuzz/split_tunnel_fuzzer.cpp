// Arbitrary bytes to the domain normaliser and the configuration rewrite: never a crash, and
// whatever the normaliser returns is a domain of the accepted shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vpn/split_tunnel.h"

namespace {
bool isDomain(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char previous = 0;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto domain = kivaro::normalizeSplitTunnelDomain(text);
  if (domain && !isDomain(*domain)) std::abort();

  // The same bytes as a configuration document, rewritten with a few domains.
  kivaro::Json config = kivaro::Json::parse(text, nullptr, false);
  if (config.is_discarded()) return 0;
  std::vector<std::string> domains{"a.com", domain.value_or("b.org")};
  try {
    kivaro::applySplitTunnel(config, domains);
  } catch (const kivaro::Json::type_error&) {
  }
  return 0;
}
