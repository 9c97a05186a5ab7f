/*
 * Pins the generator to reference 64-bit outputs for the unseeded key and several seeds, including
 * a draw that straddles a refill. It also checks the ranges of the uniform draws, that
 * choose_distinct gives distinct indices, that AliasTable follows its weights, and that bernoulli
 * holds at p 0 and 1.
 */
#include "core/rng.h"

#include <gtest/gtest.h>

#include <map>

namespace corvane {
namespace {

// Vectors from an independent implementation of the same stream.
TEST(RngTest, MatchesReferenceStream) {
  struct Case {
    const char* name;
    Rng rng;
    std::array<std::uint64_t, 6> want;
  };
  Case cases[] = {
      {"zero_key",
       Rng(),
       {0x53f955076a9af49b, 0xd583265f12ce1f81, 0x1474e049bbc32904, 0x5f15ae2ea589007e, 0xc0e37ad279f86405,
        0x798cfaac3428e82c}},
      {"seed_0",
       Rng::seed_from_u64(0),
       {0xbb2a3fb2cd2c6f7f, 0xc6017c948e27697b, 0x069dc102cf310a16, 0x958b761dabe5f6d0, 0x431d9d54dee17b11,
        0xc5a0ef111f71c422}},
      {"seed_1",
       Rng::seed_from_u64(1),
       {0xf9681a64d3301861, 0xb0f4d125cc0d694a, 0x6d8fc15a3248c9da, 0x2cf33517376425d3, 0x412a4de2c53d7454,
        0xf66d22c18495153b}},
      {"seed_42",
       Rng::seed_from_u64(42),
       {0x86cc7763222724a2, 0x8af00a133fad517d, 0xa2ef6071de5134d1, 0x67e92d78fd7630b2, 0x08cab0dff8119fea,
        0x6a3a9ca39e0f81a8}},
      {"seed_max",
       Rng::seed_from_u64(18446744073709551615ULL),
       {0x0fa798482e3d5fb8, 0x0a3370b44112469e, 0x12a43d6f65c61658, 0x5d082f914e51203b, 0x311444d2d0541fa7,
        0x8f0ab386d3db9540}},
  };
  // Iterated by non-const reference because each draw advances the case's generator.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t want : c.want) EXPECT_EQ(c.rng.next_u64(), want);
  }
}

TEST(RngTest, SixtyFourBitDrawStraddlesRefill) {
  Rng rng = Rng::seed_from_u64(7);
  // After 63 words one word is left in the buffer, so the next 64-bit draw takes its low half from
  // that word and its high half from the next refill.
  for (int i = 0; i < 63; ++i) rng.next_u32();
  EXPECT_EQ(rng.next_u64(), 0x2b97760a765ee051ULL);
  EXPECT_EQ(rng.next_u64(), 0x1602b1aef4b787cbULL);
}

TEST(RngTest, UniformDrawsStayInRange) {
  Rng rng = Rng::seed_from_u64(3);
  for (int i = 0; i < 10000; ++i) {
    double f = rng.uniform_f64(-2.0, 3.0);
    ASSERT_GE(f, -2.0);
    ASSERT_LT(f, 3.0);
    std::int64_t k = rng.uniform_i64(-5, 5);
    ASSERT_GE(k, -5);
    ASSERT_LE(k, 5);
  }
  // The full signed range is one raw draw and must not trip the rejection zone.
  rng.uniform_i64(INT64_MIN, INT64_MAX);
}

TEST(RngTest, ChooseDistinctGivesDistinctIndices) {
  Rng rng = Rng::seed_from_u64(5);
  // Choosing all 10 of 10 must give a permutation, which sorting checks.
  auto picked = rng.choose_distinct(10, 10);
  std::sort(picked.begin(), picked.end());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(picked[i], i);
  // With amount 0 the shuffle loop never runs, so no draw is made and the result is empty.
  EXPECT_TRUE(rng.choose_distinct(4, 0).empty());
}

TEST(RngTest, AliasTableFollowsWeights) {
  // Weight 0 must never be chosen, and weight 3 of a total of 4 should come up in about 75% of
  // 40000 draws, within 0.02.
  const double weights[] = {1.0, 0.0, 3.0};
  AliasTable table(weights);
  Rng rng = Rng::seed_from_u64(11);
  std::map<std::size_t, int> counts;
  for (int i = 0; i < 40000; ++i) counts[table.sample(rng)]++;
  EXPECT_EQ(counts[1], 0);
  EXPECT_NEAR(counts[2] / 40000.0, 0.75, 0.02);
}

TEST(RngTest, BernoulliEnds) {
  Rng rng;
  for (int i = 0; i < 100; ++i) {
    // p of 1 returns true and p of 0 returns false before any draw is made.
    EXPECT_TRUE(rng.bernoulli(1.0));
    EXPECT_FALSE(rng.bernoulli(0.0));
  }
}

}  // namespace
}  // namespace corvane
