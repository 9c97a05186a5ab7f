/*
 * Exercises RandomSampler and sample_uniform through seeded draws. The tests check that stepped
 * ranges yield exactly their grid points and stay in bounds, that log ranges are uniform in the
 * logarithm, and that the extreme ranges sampling_fault accepts are still drawn inside. They also
 * check that single-valued distributions leave the generator untouched, that seeds reproduce, and
 * that refused distributions give a kSamplerError naming them. Most checks gather the distinct
 * values of a few hundred draws with draw_set and compare that set.
 */
#include "core/random_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace corvane {
namespace {

// Positional fields: low, high, optional step, log.
Distribution flt(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return FloatDistribution{low, high, step, log};
}
Distribution integer(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return IntDistribution{low, high, step, log};
}

// The values drawn by `n` draws, seeded.
std::set<double> draw_set(const Distribution& d, int n, std::uint64_t seed = 1) {
  auto sampler = RandomSampler::seed_from_u64(seed);
  std::set<double> seen;
  for (int i = 0; i < n; ++i) {
    auto v = sampler->sample(d);
    EXPECT_TRUE(v) << v.error().to_string();
    if (v) seen.insert(*v);
  }
  return seen;
}

TEST(RandomSamplerTest, GridsAreHitExactly) {
  using Values = std::set<double>;
  struct Case {
    const char* name;
    Distribution d;
    Values want;
  };
  // Each grid has at most five points and 400 draws are taken per case, so every point is expected
  // to appear.
  const Case cases[] = {
      {"float_quarters", flt(0, 1, 0.25), {0, 0.25, 0.5, 0.75, 1}},
      // The step count keeps the top value although 0.2 / 0.1 lands just below 2.
      {"float_top_kept", flt(0.1, 0.3, 0.1), {0.1, 0.2, 0.3}},
      {"float_exactly_one_step", flt(0, 1, 1.0), {0, 1}},
      {"int_step_3_reaches_high", integer(1, 10, 3), {1, 4, 7, 10}},
      {"int_step_3_below_high", integer(1, 9, 3), {1, 4, 7}},
      {"int_negative_range", integer(-2, 2, 2), {-2, 0, 2}},
      {"categorical", CategoricalDistribution{3}, {0, 1, 2}},
      {"bool_like_int", integer(0, 1), {0, 1}},
  };
  // (10 - 1) / 3 = 3 steps reach 10, while (9 - 1) / 3 truncates to 2, so the second integer grid
  // stops at 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draw_set(c.d, 400), c.want);
  }
}

TEST(RandomSamplerTest, SteppedFloatDrawsStayInsideTheBounds) {
  // (0.5 - (-0.7)) / 0.3 is 4 steps, and -0.7 + 0.3 × 4 may round past 0.5 in doubles; the bounds
  // checks below hold because sample_uniform caps linear grid values at high.
  const Distribution cases[] = {flt(0.1, 0.3, 0.1), flt(0, 1, 0.1), flt(-0.7, 0.5, 0.3), flt(1, 10, 0.7, true)};
  for (const Distribution& d : cases) {
    SCOPED_TRACE(d.debug_string());
    const FloatDistribution& f = *d.as_float();
    bool top_seen = false;
    for (double v : draw_set(d, 2000)) {
      EXPECT_GE(v, f.low);
      EXPECT_LE(v, f.high);
      top_seen = top_seen || v == f.high;
    }
    // The log case rounds a log-uniform draw to the nearest step instead of picking a step index,
    // so the top is not required to appear.
    if (!f.log) {
      EXPECT_TRUE(top_seen) << "the top of the grid was never drawn";
    }
  }
}

TEST(RandomSamplerTest, LogDistributions) {
  {
    SCOPED_TRACE("float_log");
    auto sampler = RandomSampler::seed_from_u64(2);
    int below_10 = 0;
    const int n = 4000;
    for (int i = 0; i < n; ++i) {
      double v = *sampler->sample(flt(1, 100, std::nullopt, true));
      ASSERT_GE(v, 1.0);
      ASSERT_LT(v, 100.0);
      below_10 += v < 10;
    }
    // Uniform in the logarithm: half the draws lie below the geometric midpoint 10.
    EXPECT_NEAR(below_10 / static_cast<double>(n), 0.5, 0.04);
  }
  {
    SCOPED_TRACE("int_log_step_10");
    // max_k = floor(999 / 10) = 99, so the grid is 1, 11, …, 991, and 1000 itself lies off it.
    std::set<double> seen = draw_set(integer(1, 1000, 10, true), 3000);
    for (double v : seen) {
      double k = (v - 1) / 10;
      EXPECT_EQ(k, std::floor(k)) << v;
      EXPECT_GE(k, 0);
      EXPECT_LE(k, 99);
    }
    // More than half of the 100 grid points must appear.
    EXPECT_GT(seen.size(), 50u);
  }
}

// Every range the validity check accepts is drawn from, inside its bounds and on its grid, however wide
// or narrow: the edges of the check are the hard cases.
TEST(RandomSamplerTest, ExtremeAcceptedRangesAreDrawnInside) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const double max = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    Distribution d;
    double above;  // some draw lies above this
  };
  // int_widest spans 2**54 + 1 values; float_widest keeps high - low at the largest finite double;
  // 1e300 / 1e-300 steps exceed kMaxExactCount and take the path that rounds a uniform draw to the
  // grid.
  const Case cases[] = {
      {"int_widest", integer(-kExact, kExact), 0},
      {"int_top_step_2", integer(kExact - 4, kExact, 2), kExact - 4},
      // The logarithms of the bounds coincide as doubles: drawn uniformly.
      {"int_log_top", integer(kExact - 2, kExact, 1, true), kExact - 2},
      {"float_log_logs_coincide", flt(1e300, 1e300 * (1 + 4.4e-16), std::nullopt, true), 1e300},
      {"float_widest", flt(-max / 2, max / 2), 0},
      {"float_log_widest", flt(5e-324, max, std::nullopt, true), 1},
      // More steps than doubles count: drawn across the range, not only from its first 2**63 steps.
      {"float_step_count_beyond_doubles", flt(0, 1e300, 1e-300), 1e299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be accepted, or the loop would be testing a refusal rather than a draw.
    ASSERT_FALSE(sampling_fault(c.d));
    bool above = false;
    for (double v : draw_set(c.d, 200)) {
      EXPECT_TRUE(c.d.contains(v)) << v;
      if (const IntDistribution* i = c.d.as_int()) {
        // An fmod of zero means the value is low plus a whole number of steps.
        EXPECT_EQ(std::fmod(v - static_cast<double>(i->low), static_cast<double>(i->step)), 0) << v;
      }
      above = above || v > c.above;
    }
    // A draw above `above` shows that the draws cover the range rather than cluster at low.
    EXPECT_TRUE(above);
  }
}

// Single-valued distributions are answered without touching the generator.
TEST(RandomSamplerTest, SingleValuedDistributionsDoNotAdvanceTheGenerator) {
  auto with_singles = RandomSampler::seed_from_u64(9);
  auto plain = RandomSampler::seed_from_u64(9);
  struct Case {
    Distribution d;
    double want;
  };
  // A step wider than the range, as in (0, 0.5, 1.0) or (1, 3, 5), leaves only low on the grid, so
  // these count as single-valued too.
  const Case singles[] = {{flt(2, 2), 2},
                          {integer(3, 3), 3},
                          {CategoricalDistribution{1}, 0},
                          {flt(0, 0.5, 1.0), 0},
                          {integer(1, 3, 5), 1}};
  for (const Case& c : singles) {
    SCOPED_TRACE(c.d.debug_string());
    EXPECT_EQ(*with_singles->sample(c.d), c.want);
  }
  // Had any single-valued case consumed a draw, the two generators would no longer agree here.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*with_singles->sample(flt(0, 1)), *plain->sample(flt(0, 1)));
}

TEST(RandomSamplerTest, SeedsReproduce) {
  const Distribution requests[] = {flt(0, 1), integer(0, 100), CategoricalDistribution{5}, flt(1e-3, 1, 0.01, true)};
  auto sequence = [&](std::uint64_t seed) {
    auto sampler = RandomSampler::seed_from_u64(seed);
    std::vector<double> out;
    for (int round = 0; round < 5; ++round) {
      // Goes through sample_independent, which ignores the context, storage and name and forwards
      // to sample.
      for (const Distribution& d : requests) out.push_back(*sampler->sample_independent({}, nullptr, "p", d));
    }
    return out;
  };
  EXPECT_EQ(sequence(42), sequence(42));
  EXPECT_NE(sequence(42), sequence(43));
  // Unseeded samplers start from the all-zero key, so they repeat too.
  RandomSampler a, b;
  EXPECT_EQ(*a.sample(flt(0, 1)), *b.sample(flt(0, 1)));
}

TEST(RandomSamplerTest, NothingToDrawIsASamplerError) {
  const double inf = std::numeric_limits<double>::infinity();
  // Reversed bounds, an infinite bound, log ranges reaching zero or below, zero steps and an empty
  // categorical.
  const Distribution cases[] = {
      flt(1, 0),
      flt(0, inf),
      flt(-inf, inf, 1.0),
      flt(0, 1, std::nullopt, true),
      flt(-1, 1, 0.5, true),
      flt(0, 1, 0.0),
      integer(5, 1, 1, true),
      integer(0, 10, 0),
      integer(0, 10, 1, true),
      CategoricalDistribution{0},
  };
  for (const Distribution& d : cases) {
    SCOPED_TRACE(d.debug_string());
    auto v = RandomSampler::seed_from_u64(1)->sample(d);
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error().kind(), ErrorKind::kSamplerError);
    // The message embeds the distribution's own debug text.
    EXPECT_EQ(v.error().message(), "Cannot sample from the distribution " + d.debug_string());
  }
  // Whatever sampling_fault refuses is refused here too, a negative integer step among them.
  for (const Distribution& d : {integer(2, 8, -1), flt(0, 1, -0.5), integer(0, 10, 2, true)}) {
    SCOPED_TRACE(d.debug_string());
    // Only agreement with sampling_fault is checked, whichever way it decides for each case.
    EXPECT_EQ(sampling_fault(d).has_value(), !RandomSampler::seed_from_u64(1)->sample(d).ok());
  }
}

TEST(RandomSamplerTest, HooksDoNothing) {
  RandomSampler sampler;
  EXPECT_FALSE(sampler.support_joint_sampling());
  // Both hooks return an OK status, which the test reads as true.
  EXPECT_TRUE(sampler.before_trial({}, nullptr));
  EXPECT_TRUE(sampler.after_trial({}, nullptr, TrialStateValues::fail()));
}

}  // namespace
}  // namespace corvane
