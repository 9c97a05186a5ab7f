// The seedable generator every sampler draws from: the ChaCha stream cipher with 12 rounds.
//
// 256-bit key, 64-bit block counter from 0, stream 0. Output is consumed as 32-bit little-endian words
// from a buffer of 64 words (four blocks); a 64-bit draw is two consecutive words, low word first, and
// may straddle a refill. A 64-bit seed becomes the key through eight PCG32 steps. Generators made
// without a seed start from the all-zero key, so unseeded runs repeat.
//
// Not thread safe: samplers keep their generator behind a Mutex (core/rw_lock.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

class Rng {
 public:
  // The all-zero key.
  Rng();
  explicit Rng(const std::array<std::uint8_t, 32>& key);
  static Rng seed_from_u64(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  // Uniform in [low, high): 52 random bits as the fraction of a float in [1, 2), minus 1, scaled;
  // drawn again when rounding reaches `high`. REQUIRES: low < high and high - low finite.
  double uniform_f64(double low, double high);
  // Uniform in [low, high], by widening multiplication with a rejection zone. REQUIRES: low <= high.
  std::uint64_t uniform_u64(std::uint64_t low, std::uint64_t high);
  std::int64_t uniform_i64(std::int64_t low, std::int64_t high);
  // Uniform index in [0, n). REQUIRES: n > 0.
  std::size_t index(std::size_t n) { return static_cast<std::size_t>(uniform_u64(0, n - 1)); }
  // True with probability p in [0, 1]: a 64-bit draw below p * 2^64 (always true for p == 1).
  bool bernoulli(double p);
  // `amount` distinct indices of [0, n) in random order, by a partial Fisher-Yates shuffle.
  // REQUIRES: amount <= n.
  std::vector<std::size_t> choose_distinct(std::size_t n, std::size_t amount);

 private:
  void refill();

  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 64> buffer_;
  std::size_t pos_ = 64;  // 64 = empty
};

// Weighted choice of an index in O(1) per draw, by Vose's alias method.
class AliasTable {
 public:
  // REQUIRES: weights non-empty, finite, non-negative, with a positive sum.
  explicit AliasTable(std::span<const double> weights);
  std::size_t sample(Rng& rng) const;
  std::size_t size() const { return probability_.size(); }

 private:
  std::vector<double> probability_;
  std::vector<std::size_t> alias_;
};

}  // namespace corvane
