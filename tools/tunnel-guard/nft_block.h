#pragma once

#include <cstdint>
#include <string>

#include "block_rules.h"

struct mnl_socket;

namespace guard {

// The block: one nftables table ("inet kivaro") owned by this process's netlink socket. Only
// that socket may change it, other tools' "flush ruleset" leaves it, and the kernel deletes it
// when the socket closes, so the block can never outlive the guard.
class NftBlock {
 public:
  NftBlock() = default;
  ~NftBlock();
  NftBlock(const NftBlock&) = delete;
  NftBlock& operator=(const NftBlock&) = delete;

  // Opens the netlink socket; false with `error` set when it cannot.
  bool open(std::string& error);
  // Creates the table, or replaces an armed table's rules, in one transaction: there is never
  // a moment without the block.
  bool arm(const BlockRules& rules, std::string& error);
  // Packets the reject rules have turned away since the table was made.
  bool rejected(uint64_t& packets, std::string& error);
  // Deletes the table now (closing the socket would too).
  bool remove(std::string& error);
  bool armed() const { return armed_; }

 private:
  // Sends a batch whose messages carry the numbers firstSeq..lastSeq and collects their
  // acknowledgements.
  bool talk(const char* buffer, size_t length, int messages, uint32_t firstSeq, uint32_t lastSeq,
            std::string& error);

  mnl_socket* socket_ = nullptr;
  uint32_t portId_ = 0;
  uint32_t seq_ = 1;
  bool armed_ = false;
};

}  // namespace guard
