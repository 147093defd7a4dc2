// zsync2's control-file limits and the cost of matching a seed against a hostile control file:
// rolling checksums that match at every seed position while no MD4 ever does.
#include <gtest/gtest.h>

#include <nettle/md4.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "block_match.h"
#include "control_file.h"

namespace {

// A control file of `blocks` blocks of `blockSize`, each stored with rolling-checksum bytes
// `rsum` and a random MD4 of `checksumBytes` bytes.
std::string controlFile(std::uint32_t blockSize, std::size_t blocks, const std::string& lengths,
                        int rsumBytes, int checksumBytes, std::uint8_t rsum = 0) {
  std::string out = "zsync: 0.6.2\nFilename: r\nBlocksize: " + std::to_string(blockSize) +
                    "\nLength: " + std::to_string(std::uint64_t(blockSize) * blocks) +
                    "\nHash-Lengths: " + lengths +
                    "\nURL: r\nSHA-1: 0000000000000000000000000000000000000000\n\n";
  std::mt19937 gen(7);
  for (std::size_t i = 0; i < blocks; ++i) {
    out.append(std::size_t(rsumBytes), char(rsum));
    for (int j = 0; j < checksumBytes; ++j) out += char(gen() & 0xff);
  }
  return out;
}

}  // namespace

TEST(Zsync2ControlFile, RefusesWhatZsyncmakeNeverWrites) {
  struct Case {
    std::uint32_t blockSize;
    const char* lengths;
    int rsumBytes;
    bool accepted;
  };
  const Case cases[] = {
      {1u << 20, "1,1,3", 1, false},  // 8 bits of rolling checksum on 1 MiB blocks
      {2048, "1,1,16", 1, false},    {128u << 10, "2,2,3", 2, false},
      {64u << 10, "2,2,3", 2, true}, {2048, "1,4,16", 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.blockSize) + " " + c.lengths);
    const std::string text = controlFile(c.blockSize, 4, c.lengths, c.rsumBytes,
                                         std::stoi(std::string(c.lengths).substr(4)));
    if (c.accepted)
      EXPECT_NO_THROW(zsync2::parseControlFile(text));
    else
      EXPECT_THROW(zsync2::parseControlFile(text), zsync2::BadControlFile);
  }
}

// Every block carries the rolling checksum of a window of zeros, the seed is all zeros, and no
// block's MD4 is that of zeros: each seed position has thousands of candidates and costs an MD4.
TEST(Zsync2Match, AHostileControlFileCostsBoundedCandidatesAndHashing) {
  for (const char* lengths : {"1,2,16", "2,2,16"}) {
    SCOPED_TRACE(lengths);
    constexpr std::uint32_t kBlock = 2048;
    constexpr std::size_t kBlocks = 4096;
    const zsync2::ControlFile cf =
        zsync2::parseControlFile(controlFile(kBlock, kBlocks, lengths, 2, 16));
    const std::size_t seedLength = 64 << 10;
    std::vector<std::uint8_t> seed(seedLength, 0);
    std::vector<bool> have(cf.blocks.size(), false);
    std::size_t found = 0;
    const zsync2::MatchCost cost =
        zsync2::matchSeed(cf, seed, have, [&](std::size_t, const std::uint8_t*) { ++found; });
    EXPECT_EQ(found, 0u);
    // Without a bound: an MD4 of a block at each of the 65,536 positions (128 MiB).
    EXPECT_TRUE(cost.stoppedEarly);
    EXPECT_LE(cost.hashedBytes, 4 * seedLength + cf.length);
    // Without a cap on candidates: all 4,096 blocks at every position scanned.
    EXPECT_LE(cost.candidatesSeen, 40 * seedLength);
    std::printf("%s: %llu bytes hashed, %llu candidates seen\n", lengths,
                static_cast<unsigned long long>(cost.hashedBytes),
                static_cast<unsigned long long>(cost.candidatesSeen));
  }
}

// A seed that holds the target is matched whole within the bound.
TEST(Zsync2Match, ASeedHoldingTheTargetIsHashedAboutOnce) {
  constexpr std::uint32_t kBlock = 2048;
  std::mt19937 gen(3);
  std::vector<std::uint8_t> target(300 * kBlock);
  for (auto& b : target) b = std::uint8_t(gen() & 0xff);
  // The control file zsyncmake would write: rolling checksums and MD4s of the blocks.
  std::string text =
      "zsync: 0.6.2\nFilename: r\nBlocksize: 2048\nLength: " + std::to_string(target.size()) +
      "\nHash-Lengths: 2,4,16\nURL: r\nSHA-1: "
      "0000000000000000000000000000000000000000\n\n";
  for (std::size_t i = 0; i < 300; ++i) {
    const std::uint8_t* p = target.data() + i * kBlock;
    std::uint16_t a = 0, b = 0;
    for (std::size_t j = 0; j < kBlock; ++j) {
      a = std::uint16_t(a + p[j]);
      b = std::uint16_t(b + (kBlock - j) * p[j]);
    }
    text += char(a >> 8);
    text += char(a & 0xff);
    text += char(b >> 8);
    text += char(b & 0xff);
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, kBlock, p);
    std::uint8_t digest[MD4_DIGEST_SIZE];
    md4_digest(&ctx, MD4_DIGEST_SIZE, digest);
    text.append(reinterpret_cast<const char*>(digest), MD4_DIGEST_SIZE);
  }
  const zsync2::ControlFile cf = zsync2::parseControlFile(text);
  // The target after 1,000 bytes of something else.
  std::vector<std::uint8_t> seed(1000 + target.size(), 0x5a);
  std::copy(target.begin(), target.end(), seed.begin() + 1000);
  std::vector<bool> have(cf.blocks.size(), false);
  const zsync2::MatchCost cost = zsync2::matchSeed(cf, seed, have, [](std::size_t, auto) {});
  EXPECT_EQ(std::count(have.begin(), have.end(), true), 300);
  EXPECT_FALSE(cost.stoppedEarly);
  EXPECT_LE(cost.hashedBytes, 2 * target.size());
}
