/*
 * Parses comma-separated address prefixes into Prefix values with their host bits cleared, and
 * builds the built-in local-network list through the same parser.
 */
#include "block_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace guard {

namespace {

// Refuses text over 64 characters, a missing slash or length, a length of more than three digits,
// and a length beyond 32 for IPv4 or 128 for IPv6.
std::optional<Prefix> parsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash + 1 >= text.size() || text.size() > 64)
    return std::nullopt;
  const std::string address(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  if (bits.size() > 3) return std::nullopt;
  int length = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + (c - '0');
  }
  Prefix p;
  if (inet_pton(AF_INET, address.c_str(), p.address) == 1) {
    p.family = 4;
    if (length > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, address.c_str(), p.address) == 1) {
    p.family = 6;
    if (length > 128) return std::nullopt;
  } else {
    return std::nullopt;
  }
  p.length = length;
  // Host bits are cleared so the rule compares like with like.
  const int bytes = p.family == 4 ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    const int keep = std::max(0, std::min(8, length - i * 8));
    p.address[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

}  // namespace

std::vector<Prefix> localNetworkPrefixes() {
  // Private (RFC 1918), link-local, multicast, the limited broadcast; IPv6 link-local, unique
  // local, multicast.
  return *parsePrefixList(
      "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,224.0.0.0/4,255.255.255.255/32,"
      "fe80::/10,fc00::/7,ff00::/8");
}

// An empty string, or an empty part from a trailing or doubled comma, is parsed as a prefix and
// fails, so the whole list is none.
std::optional<std::vector<Prefix>> parsePrefixList(std::string_view text) {
  std::vector<Prefix> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t comma = text.find(',', i);
    if (comma == std::string_view::npos) comma = text.size();
    auto p = parsePrefix(text.substr(i, comma - i));
    if (!p) return std::nullopt;
    out.push_back(*p);
    i = comma + 1;
  }
  return out;
}

}  // namespace guard
