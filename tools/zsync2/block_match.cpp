#include "block_match.h"

#include <nettle/md4.h>

#include <cstring>

namespace zsync2 {
namespace {

// Candidate blocks examined at one seed position, at most. Blocks of a real file rarely share a
// rolling checksum; a control file that makes thousands of them share one would otherwise cost
// a walk over all of them at every seed position that has it.
constexpr int kMaxCandidatesPerPosition = 32;

struct Rsum {
  std::uint16_t a = 0, b = 0;
};

Rsum rsumOf(const std::uint8_t* p, std::size_t n) {
  Rsum r;
  for (std::size_t i = 0; i < n; ++i) {
    r.a = static_cast<std::uint16_t>(r.a + p[i]);
    r.b = static_cast<std::uint16_t>(r.b + (n - i) * p[i]);
  }
  return r;
}

// The window moves one byte: `out` leaves at the front, `in` enters at the back.
void roll(Rsum& r, std::uint8_t out, std::uint8_t in, std::uint32_t blockSize) {
  r.a = static_cast<std::uint16_t>(r.a + in - out);
  r.b = static_cast<std::uint16_t>(r.b + r.a - blockSize * out);
}

class Matcher {
 public:
  Matcher(const ControlFile& cf, const std::vector<std::uint8_t>& data, std::vector<bool>& have,
          const std::function<void(std::size_t, const std::uint8_t*)>& found,
          std::uint64_t hashBudget)
      : cf_(cf),
        data_(data),
        have_(have),
        found_(found),
        bs_(cf.blockSize),
        hashBudget_(hashBudget) {
    aMask_ = cf.aMask();
    bMask_ = cf.bMask();
    std::size_t n = cf.blocks.size();
    std::size_t size = 1024;
    while (size < 2 * n) size <<= 1;
    head_.assign(size, -1);
    next_.assign(n, -1);
    // With two blocks per match the last block has no partner: it is checked on its own.
    std::size_t hashed = pairs() ? n - 1 : n;
    for (std::size_t i = hashed; i-- > 0;) {
      std::size_t h = slot(cf.blocks[i], pairs() ? cf.blocks[i + 1] : BlockSum{});
      next_[i] = head_[h];
      head_[h] = static_cast<std::int64_t>(i);
    }
  }

  void run(std::size_t seedLength) {
    std::size_t n = cf_.blocks.size();
    if (n == 0 || seedLength == 0) return;
    const std::uint8_t* d = data_.data();
    std::size_t x = 0;
    Rsum r1 = rsumOf(d, bs_), r2 = rsumOf(d + bs_, bs_);
    std::int64_t expect = -1;  // the block that continues the last match, if any
    while (x < seedLength && !cost_.stoppedEarly) {
      std::size_t advance = 0;
      md4Valid_[0] = md4Valid_[1] = false;
      if (expect >= 0 && std::size_t(expect) < n && !have_[expect] && same(r1, expect) &&
          md4Matches(x, 0, expect)) {
        take(expect, x);
        ++expect;
        advance = bs_;
      } else if (pairs()) {
        BlockSum key{static_cast<std::uint16_t>(r1.a & aMask_),
                     static_cast<std::uint16_t>(r1.b & bMask_),
                     {}};
        BlockSum key2{static_cast<std::uint16_t>(r2.a & aMask_),
                      static_cast<std::uint16_t>(r2.b & bMask_),
                      {}};
        candidates(
            slot(key, key2), [&](std::int64_t i) { return have_[i] && have_[i + 1]; },
            [&](std::int64_t i) {
              if (!same(r1, i) || !same(r2, i + 1)) return;
              if (!md4Matches(x, 0, i) || !md4Matches(x + bs_, 1, i + 1)) return;
              take(i, x);
              take(i + 1, x + bs_);
              expect = i + 2;
              advance = 2 * bs_;
            });
        std::size_t last = n - 1;
        if (!advance && !have_[last] && same(r1, last) && md4Matches(x, 0, last)) {
          take(last, x);
          expect = -1;
          advance = bs_;
        }
      } else {
        BlockSum key{static_cast<std::uint16_t>(r1.a & aMask_),
                     static_cast<std::uint16_t>(r1.b & bMask_),
                     {}};
        candidates(
            slot(key, BlockSum{}), [&](std::int64_t i) { return bool(have_[i]); },
            [&](std::int64_t i) {
              if (!same(r1, i) || !md4Matches(x, 0, i)) return;
              take(i, x);
              expect = i + 1;
              advance = bs_;
            });
      }
      if (advance) {
        x += advance;
        if (x >= seedLength) break;
        r1 = rsumOf(d + x, bs_);
        r2 = rsumOf(d + x + bs_, bs_);
      } else {
        expect = -1;
        roll(r1, d[x], d[x + bs_], bs_);
        roll(r2, d[x + bs_], d[x + 2 * bs_], bs_);
        ++x;
      }
    }
  }

  const MatchCost& cost() const { return cost_; }

 private:
  bool pairs() const { return cf_.seqMatches > 1 && cf_.blocks.size() > 1; }

  // Visits the wanted blocks listed under hash slot `h`, at most kMaxCandidatesPerPosition of
  // them. Blocks no longer wanted are taken off the list on the way, so each costs one step in
  // the whole run rather than one at every position.
  template <typename Done, typename Visit>
  void candidates(std::size_t h, Done&& done, Visit&& visit) {
    int budget = kMaxCandidatesPerPosition;
    std::int64_t* link = &head_[h];
    while (*link >= 0 && budget > 0) {
      const std::int64_t i = *link;
      if (done(i)) {
        *link = next_[i];
        continue;
      }
      --budget;
      ++cost_.candidatesSeen;
      visit(i);
      link = &next_[i];
    }
  }

  std::size_t slot(const BlockSum& b1, const BlockSum& b2) const {
    std::uint64_t k =
        (std::uint64_t(b1.a & aMask_) << 16 | (b1.b & bMask_)) * 0x9E3779B97F4A7C15ull;
    k ^= (std::uint64_t(b2.a & aMask_) << 16 | (b2.b & bMask_)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(k >> 32) & (head_.size() - 1);
  }

  bool same(const Rsum& r, std::int64_t i) const {
    const BlockSum& b = cf_.blocks[i];
    return (r.a & aMask_) == b.a && (r.b & bMask_) == b.b;
  }

  // MD4 of the window at x, computed once per position and window, within the budget.
  bool md4Matches(std::size_t x, int which, std::int64_t i) {
    if (!md4Valid_[which]) {
      if (cost_.hashedBytes + bs_ > hashBudget_) {
        cost_.stoppedEarly = true;
        return false;
      }
      cost_.hashedBytes += bs_;
      md4_ctx ctx;
      md4_init(&ctx);
      md4_update(&ctx, bs_, data_.data() + x);
      md4_digest(&ctx, MD4_DIGEST_SIZE, md4_[which]);
      md4Valid_[which] = true;
    }
    return std::memcmp(md4_[which], cf_.blocks[i].md4.data(), cf_.checksumBytes) == 0;
  }

  void take(std::int64_t i, std::size_t x) {
    if (have_[i]) return;
    have_[i] = true;
    found_(static_cast<std::size_t>(i), data_.data() + x);
  }

  const ControlFile& cf_;
  const std::vector<std::uint8_t>& data_;
  std::vector<bool>& have_;
  const std::function<void(std::size_t, const std::uint8_t*)>& found_;
  std::uint32_t bs_;
  std::uint16_t aMask_, bMask_;
  std::vector<std::int64_t> head_, next_;
  std::uint8_t md4_[2][MD4_DIGEST_SIZE];
  bool md4Valid_[2] = {false, false};
  std::uint64_t hashBudget_;
  MatchCost cost_;
};

}  // namespace

MatchCost matchSeed(const ControlFile& cf, std::vector<std::uint8_t>& seed, std::vector<bool>& have,
                    const std::function<void(std::size_t, const std::uint8_t*)>& found) {
  // A short last block was checksummed padded with zeros, so the seed is padded the same way;
  // two blocks of padding keep every window of a pair inside the buffer.
  std::size_t length = seed.size();
  seed.resize(length + 2 * std::size_t(cf.blockSize), 0);
  // Every real match hashes a block and moves a block on, so a seed that holds the target is
  // hashed about once; a control file whose rolling checksums match everywhere and whose MD4s
  // never do would otherwise hash a whole block at every byte of the seed.
  const std::uint64_t budget = 4 * std::uint64_t(length) + cf.length;
  Matcher matcher(cf, seed, have, found, budget);
  matcher.run(length);
  return matcher.cost();
}

}  // namespace zsync2
