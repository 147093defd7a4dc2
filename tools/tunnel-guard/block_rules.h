#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

// An address prefix of the local network: family 4 or 6, the address in network order.
struct Prefix {
  int family = 4;
  uint8_t address[16] = {};
  int length = 0;
};

// What an armed guard lets out (see NftBlock for the rules built from it).
struct BlockRules {
  std::string interface;
  uint32_t mark = 0;
  bool allowLan = false;
  std::vector<Prefix> lan;  // used when allowLan
};

// The private and link-local ranges of a home or office network, multicast and broadcast.
std::vector<Prefix> localNetworkPrefixes();

// "198.51.100.0/24,2001:db8:1::/48": none when any part is malformed.
std::optional<std::vector<Prefix>> parsePrefixList(std::string_view text);

}  // namespace guard
