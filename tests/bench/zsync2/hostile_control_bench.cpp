// How long zsync2's block matcher works on a hostile control file: 200,000 blocks that all carry
// the rolling checksum most common in a real seed, none of them in it. Prints the time taken
// (median of the runs), with one and with two blocks per match.
//   zsync2_hostile_control_bench [SEED [runs]]
// SEED defaults to an AppImage made from this build's bundle (needs mksquashfs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "block_match.h"
#include "control_file.h"

namespace {

constexpr std::uint32_t kBlock = 2048;
constexpr std::size_t kBlocks = 200000;

std::vector<std::uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> data(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// An AppImage of this build as scripts/package lays it out: the runtime, then the bundle as a
// zstd squashfs image.
std::string appImageOfThisBuild() {
  const std::string build = KIVARO_BINARY_DIR;
  const std::string out = "/tmp/zsync2-bench-seed.AppImage";
  const std::string command = "mksquashfs '" + build + "/bundle' " + out +
                              ".sqfs -root-owned -noappend -comp zstd -quiet -no-progress "
                              ">/dev/null 2>&1 && cat '" +
                              build + "/tools/appimage-runtime/runtime' " + out + ".sqfs > " + out +
                              " && rm -f " + out + ".sqfs";
  if (std::system(command.c_str()) != 0) return {};
  return out;
}

// The rolling checksum of every window of the seed; the most common one.
std::pair<std::uint16_t, std::uint16_t> commonestRsum(const std::vector<std::uint8_t>& d) {
  std::uint16_t a = 0, b = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    a = static_cast<std::uint16_t>(a + d[i]);
    b = static_cast<std::uint16_t>(b + (kBlock - i) * d[i]);
  }
  std::vector<std::uint32_t> all;
  all.reserve(d.size());
  for (std::size_t x = 0; x + kBlock < d.size(); ++x) {
    all.push_back(std::uint32_t(a) << 16 | b);
    a = static_cast<std::uint16_t>(a + d[x + kBlock] - d[x]);
    b = static_cast<std::uint16_t>(b + a - kBlock * d[x]);
  }
  std::sort(all.begin(), all.end());
  std::uint32_t best = 0;
  std::size_t bestCount = 0;
  for (std::size_t i = 0, j; i < all.size(); i = j) {
    for (j = i; j < all.size() && all[j] == all[i]; ++j) {
    }
    if (j - i > bestCount) bestCount = j - i, best = all[i];
  }
  std::printf("commonest rolling checksum: %zu of %zu seed positions\n", bestCount, all.size());
  return {static_cast<std::uint16_t>(best >> 16), static_cast<std::uint16_t>(best & 0xffff)};
}

std::string header(std::uint64_t length, int seqMatches) {
  return "zsync: 0.6.2\nFilename: release\nBlocksize: " + std::to_string(kBlock) +
         "\nLength: " + std::to_string(length) + "\nHash-Lengths: " + std::to_string(seqMatches) +
         ",4,16\nURL: release\nSHA-1: 0000000000000000000000000000000000000000\n\n";
}

double secondsToMatch(const zsync2::ControlFile& cf, const std::vector<std::uint8_t>& seed,
                      std::size_t* found) {
  std::vector<std::uint8_t> copy = seed;
  std::vector<bool> have(cf.blocks.size(), false);
  *found = 0;
  auto start = std::chrono::steady_clock::now();
  zsync2::matchSeed(cf, copy, have, [&](std::size_t, const std::uint8_t*) { ++*found; });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string seedPath = argc > 1 ? argv[1] : appImageOfThisBuild();
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::uint8_t> seed = readAll(seedPath);
  if (seed.size() < 4 * kBlock) {
    std::fprintf(stderr, "no usable seed at %s\n", seedPath.c_str());
    return 2;
  }
  std::printf("seed: %s, %zu bytes\n", seedPath.c_str(), seed.size());
  auto [a, b] = commonestRsum(seed);

  std::mt19937 gen(7);
  for (int seqMatches : {1, 2}) {
    std::string hostile = header(std::uint64_t(kBlocks) * kBlock, seqMatches);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      hostile += {char(a >> 8), char(a & 0xff), char(b >> 8), char(b & 0xff)};
      for (int k = 0; k < 16; ++k) hostile += char(gen() & 0xff);
    }
    zsync2::ControlFile cf = zsync2::parseControlFile(hostile);
    std::vector<double> times;
    std::size_t found = 0;
    for (int r = 0; r < runs; ++r) times.push_back(secondsToMatch(cf, seed, &found));
    std::printf(
        "hostile control file (%zu blocks, one rolling checksum, %d per match): %.3f s, "
        "%zu blocks found\n",
        kBlocks, seqMatches, median(times), found);
  }
  return 0;
}
