// Finds the blocks of the target file that the seed file already holds, wherever they lie in it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "control_file.h"

namespace zsync2 {

// What a scan cost.
struct MatchCost {
  std::uint64_t hashedBytes = 0;     // fed to MD4
  std::uint64_t candidatesSeen = 0;  // blocks compared by their rolling checksum
  bool stoppedEarly = false;         // the hashing bound was reached
};

// Scans `seed` (any length, also empty) with the rolling checksum; for every target block found
// calls found(block index, pointer to blockLength(index) bytes of seed data). `have` (one entry
// per block) marks the blocks found; blocks already marked are not reported again. The seed is
// padded with zeros in place. At most 4 x the seed's length plus the target's length is hashed:
// past that the scan stops and the blocks not found yet are left to be fetched.
MatchCost matchSeed(const ControlFile& cf, std::vector<std::uint8_t>& seed, std::vector<bool>& have,
                    const std::function<void(std::size_t, const std::uint8_t*)>& found);

}  // namespace zsync2
