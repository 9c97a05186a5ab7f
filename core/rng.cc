/*
 * A ChaCha12 generator and the draws built on it. Rng holds the key and a 64-bit block counter.
 * refill turns four consecutive counter values into a buffer of 64 words that next_u32 consumes,
 * and every other draw in this file is built from next_u32. key_from_seed turns a 64-bit seed into
 * the key. AliasTable precomputes one probability and one alias per column from a set of weights,
 * so each sample costs one index draw and one float draw.
 */
#include "core/rng.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/check.h"

namespace corvane {
namespace {

// One quarter round: add, xor and rotate by 16, 12, 8 and 7 bits, with the additions wrapping
// modulo 2^32 on unsigned words.
inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d ^= a;
  d = std::rotl(d, 16);
  c += d;
  b ^= c;
  b = std::rotl(b, 12);
  a += b;
  d ^= a;
  d = std::rotl(d, 8);
  c += d;
  b ^= c;
  b = std::rotl(b, 7);
}

// Writes 16 words to out. The counter fills words 12 and 13, low half first, and words 14 and 15
// stay 0.
void chacha12_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter, std::uint32_t* out) {
  const std::uint32_t input[16] = {0x61707865,
                                   0x3320646e,
                                   0x79622d32,
                                   0x6b206574,
                                   key[0],
                                   key[1],
                                   key[2],
                                   key[3],
                                   key[4],
                                   key[5],
                                   key[6],
                                   key[7],
                                   static_cast<std::uint32_t>(counter),
                                   static_cast<std::uint32_t>(counter >> 32),
                                   0,
                                   0};  // stream 0
  std::uint32_t x[16];
  std::memcpy(x, input, sizeof(x));
  // Each pass mixes the four columns of the 4x4 state and then its four diagonals.
  for (int round = 0; round < 6; ++round) {  // 12 rounds = 6 double rounds
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
  // The input is added back into the permuted state word by word, and the output must match the
  // reference stream in the tests.
  for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

// Each step first advances a 64-bit LCG state, then outputs a 32-bit word by xorshift and a
// rotation taken from the state's top five bits. The eight words fill the key little-endian.
std::array<std::uint8_t, 32> key_from_seed(std::uint64_t state) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 8; ++i) {
    state = state * kMul + kInc;
    auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    std::uint32_t word = std::rotr(xorshifted, static_cast<int>(state >> 59));
    for (int b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return key;
}

}  // namespace

Rng::Rng() : key_{} {}

Rng::Rng(const std::array<std::uint8_t, 32>& key) {
  for (int i = 0; i < 8; ++i) {
    // Byte 4*i is the low byte of key_[i], so the key bytes are read little-endian.
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) | static_cast<std::uint32_t>(key[4 * i + 1]) << 8 |
              static_cast<std::uint32_t>(key[4 * i + 2]) << 16 | static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
}

Rng Rng::seed_from_u64(std::uint64_t seed) { return Rng(key_from_seed(seed)); }

void Rng::refill() {
  // Each block takes the next counter value, so the counter rises by four per refill.
  for (int block = 0; block < 4; ++block) chacha12_block(key_, counter_++, buffer_.data() + 16 * block);
  pos_ = 0;
}

std::uint32_t Rng::next_u32() {
  // pos_ starts at 64, so the first draw fills the buffer.
  if (pos_ >= buffer_.size()) refill();
  return buffer_[pos_++];
}

std::uint64_t Rng::next_u64() {
  // The low word is drawn first, and the two draws may fall on either side of a refill.
  std::uint64_t low = next_u32();
  std::uint64_t high = next_u32();
  return (high << 32) | low;
}

double Rng::uniform_f64(double low, double high) {
  double scale = high - low;
  for (;;) {
    // The top 52 bits of the draw become the mantissa under the exponent of 1.0, giving a double
    // in [1, 2).
    double one_to_two = std::bit_cast<double>((next_u64() >> 12) | 0x3FF0000000000000ULL);
    double value = (one_to_two - 1.0) * scale + low;
    // Rounding in the scale and shift can give exactly high; such draws are rejected so the result
    // stays below high.
    if (value < high) return value;
  }
}

std::uint64_t Rng::uniform_u64(std::uint64_t low, std::uint64_t high) {
  // For the full span, low 0 and high 2^64 - 1, the range wraps to 0 and a raw 64-bit draw is
  // returned.
  std::uint64_t range = high - low + 1;
  if (range == 0) return next_u64();
  // zone is the range shifted up to its top bit, minus 1. Example: range 3 shifts by 62 to
  // 0xC000000000000000, so zone is 0xBFFFFFFFFFFFFFFF. A draw is kept when the low half of draw *
  // range is at most zone; the high half is then in [0, range).
  std::uint64_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * range;
    if (static_cast<std::uint64_t>(product) <= zone) return low + static_cast<std::uint64_t>(product >> 64);
  }
}

std::int64_t Rng::uniform_i64(std::int64_t low, std::int64_t high) {
  // The range arithmetic of uniform_u64 wraps modulo 2^64, which is exactly two's complement.
  return static_cast<std::int64_t>(uniform_u64(static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high)));
}

bool Rng::bernoulli(double p) {
  if (p >= 1.0) return true;
  // Written as a negation so that NaN, like 0 and negative p, gives false.
  if (!(p > 0.0)) return false;
  // For p below 1 the product stays below 2^64, so the cast fits.
  auto threshold = static_cast<std::uint64_t>(p * 18446744073709551616.0);
  return next_u64() < threshold;
}

std::vector<std::size_t> Rng::choose_distinct(std::size_t n, std::size_t amount) {
  CORVANE_CHECK(amount <= n, "cannot choose more distinct elements than there are");
  std::vector<std::size_t> pool(n);
  for (std::size_t i = 0; i < n; ++i) pool[i] = i;
  for (std::size_t i = 0; i < amount; ++i) {
    // Swaps a random element of the unchosen tail pool[i..n) into position i, so the first amount
    // entries are distinct.
    std::size_t j = i + index(n - i);
    std::swap(pool[i], pool[j]);
  }
  pool.resize(amount);
  return pool;
}

AliasTable::AliasTable(std::span<const double> weights) : probability_(weights.size()), alias_(weights.size()) {
  const std::size_t n = weights.size();
  CORVANE_CHECK(n > 0, "weighted choice needs at least one weight");
  double total = 0;
  for (double w : weights) {
    CORVANE_CHECK(w >= 0 && std::isfinite(w), "weights must be finite and non-negative");
    total += w;
  }
  CORVANE_CHECK(total > 0 && std::isfinite(total), "weights must have a positive finite sum");
  std::vector<double> scaled(n);
  std::vector<std::size_t> small, large;
  for (std::size_t i = 0; i < n; ++i) {
    // Scaling by n / total makes the mean weight 1. Columns below 1 need an alias to fill them,
    // and the others give up their excess. Example: weights 1, 0, 3 scale to 0.75, 0, 2.25.
    scaled[i] = weights[i] * static_cast<double>(n) / total;
    (scaled[i] < 1.0 ? small : large).push_back(i);
  }
  while (!small.empty() && !large.empty()) {
    std::size_t s = small.back(), l = large.back();
    small.pop_back();
    probability_[s] = scaled[s];
    alias_[s] = l;
    // Column l gives up 1 - scaled[s] to fill column s. Example with 1, 0, 3: column 1 takes alias
    // 2, which drops to 1.25; column 0 takes 0.75 and alias 2, leaving 2 at 1.0, so column 2 stays
    // large.
    scaled[l] = (scaled[l] + scaled[s]) - 1.0;
    if (scaled[l] < 1.0) {
      large.pop_back();
      small.push_back(l);
    }
  }
  // What remains is 1 up to rounding.
  for (std::size_t i : large) probability_[i] = 1.0, alias_[i] = i;
  // Small columns left over here arise only from rounding once the large list runs out, and each
  // keeps itself with probability 1.
  for (std::size_t i : small) probability_[i] = 1.0, alias_[i] = i;
}

std::size_t AliasTable::sample(Rng& rng) const {
  std::size_t column = rng.index(probability_.size());
  // A column is picked uniformly, then kept with its probability or replaced by its alias. With
  // weights 1, 0, 3, index 2 comes up with probability (0.25 + 1 + 1) / 3 = 0.75.
  return rng.uniform_f64(0.0, 1.0) < probability_[column] ? column : alias_[column];
}

}  // namespace corvane
