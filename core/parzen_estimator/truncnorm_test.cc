/*
 * Checks the normal approximations against exact reference values and covers the results and
 * failure kinds of log_diff_cdf and rvs. Also checks the debug text of their errors, that rvs
 * consumes exactly one uniform draw, and that its draws reproduce the mean of a truncated
 * distribution.
 */
#include "core/parzen_estimator/truncnorm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Kind = TruncNormError::Kind;

// Reference values are the exact normal distribution; the approximation is within 1.5e-7 of it.
TEST(TruncNormTest, NormalCdfFollowsTheNormalDistribution) {
  struct Case {
    double z, want;
  };
  const Case cases[] = {{-3, 0.0013498980316301035},
                        {-1, 0.15865525393145707},
                        {-0.3, 0.3820885778110474},
                        {0, 0.5},
                        {0.2, 0.579259709439103},
                        {0.69, 0.7549029063256905},
                        {2, 0.9772498680518208},
                        {5, 0.9999997133484282},
                        {9, 1.0},
                        {-9, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_NEAR(normal_cdf(c.z), c.want, 1.5e-7);
  }
  // Exact rather than near, because erf_approx(0) is exactly 0.
  EXPECT_EQ(normal_cdf(0.0), 0.5);
  EXPECT_EQ(normal_cdf(kNaN), 0.0);  // NaN counts as -inf
  // 0.3 takes the series branch and 2.0 the exponential one; both branches are odd by
  // construction, so equality is exact.
  EXPECT_EQ(erf_approx(0.3), -erf_approx(-0.3));
  EXPECT_EQ(erf_approx(2.0), -erf_approx(-2.0));
}

TEST(TruncNormTest, NormalQuantileInvertsTheNormalDistribution) {
  struct Case {
    double p, want;
  };
  const Case cases[] = {{0.5, 0.0},
                        {0.3, -0.5244005127080407},
                        {0.975, 1.9599639845400536},
                        {0.01, -2.3263478740408408},
                        {0.99, 2.3263478740408408},
                        {1e-10, -6.361340902404056}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    // The tolerance grows with the magnitude: for p = 1e-10, whose quantile is about -6.36, it is
    // about 7.4e-8.
    EXPECT_NEAR(normal_quantile(c.p), c.want, 1e-8 * (1 + std::fabs(c.want)));
  }
  EXPECT_EQ(normal_quantile(0.0), -kInf);
  EXPECT_EQ(normal_quantile(-1.0), -kInf);
  EXPECT_EQ(normal_quantile(1.0), kInf);
}

TEST(TruncNormTest, LogDiffCdfValues) {
  struct Case {
    const char* name;
    double a, b, want, tolerance;
  };
  const Case cases[] = {
      {"whole_line", -kInf, kInf, 0.0, 0.0},
      {"one_sigma", -1, 1, -0.38171514630212616, 1e-6},
      {"far_upper_tail", 7, 8, -27.38, 0.05},
      {"lower_edge_rounds_to_zero", -8.5, -8, -35.03, 0.05},
      {"nan_counts_as_minus_infinity", kNaN, 0, std::log(0.5), 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruncNormResult r = log_diff_cdf(c.a, c.b);
    ASSERT_TRUE(r.ok()) << r.error().debug_string();
    EXPECT_NEAR(r.value(), c.want, c.tolerance);
  }
}

TEST(TruncNormTest, LogDiffCdfErrors) {
  struct Case {
    const char* name;
    double a, b;
    Kind kind;
    double first, second;
  };
  const Case cases[] = {
      {"empty", 0, 0, Kind::kTinyProbabilityMass, 0, 0},
      {"reversed", 1, 0, Kind::kInvalidBounds, 1, 0},
      {"upper_tail_rounds_to_one", 8.5, 9, Kind::kTinyProbabilityMass, 8.5, 9},
      {"lower_tail_rounds_to_zero", -10, -9, Kind::kTinyProbabilityMass, -10, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TruncNormResult r = log_diff_cdf(c.a, c.b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().first, c.first);
    EXPECT_EQ(r.error().second, c.second);
  }
}

TEST(TruncNormTest, RvsErrors) {
  struct Case {
    const char* name;
    double a, b, scale;
    Kind kind;
  };
  const Case cases[] = {
      {"zero_scale", -1, 1, 0, Kind::kInvalidScale},        {"negative_scale", -1, 1, -1, Kind::kInvalidScale},
      {"infinite_scale", -1, 1, kInf, Kind::kInvalidScale}, {"nan_scale", -1, 1, kNaN, Kind::kInvalidScale},
      {"equal_bounds", 1, 1, 1, Kind::kInvalidBounds},      {"nan_bound", kNaN, 1, 1, Kind::kNanBounds},
      {"no_mass", 8.5, 9, 1, Kind::kTinyProbabilityMass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng = Rng::seed_from_u64(1);
    TruncNormResult r = rvs(rng, c.a, c.b, 0.0, c.scale);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
  }
  Rng rng;
  TruncNormResult tiny = rvs(rng, 8.5, 9, 0.0, 1.0);
  // rvs reports the two distribution values, both exactly 1.0 here, rather than the bounds.
  EXPECT_EQ(tiny.error().debug_string(), "TinyProbabilityMass(1.0, 1.0)");
  EXPECT_TRUE(rvs(rng, -1, 1, 0.0, 5e-324).ok());  // subnormal scales are accepted
}

TEST(TruncNormTest, ErrorDebugText) {
  EXPECT_EQ((TruncNormError{Kind::kInvalidBounds, 1.0, 0.0}.debug_string()), "InvalidBounds(1.0, 0.0)");
  EXPECT_EQ((TruncNormError{Kind::kInvalidScale, -1.0}.debug_string()), "InvalidScale(-1.0)");
  // NaN prints as NaN, and in the alternate form the last value also ends with a comma.
  EXPECT_EQ((TruncNormError{Kind::kNanBounds, kNaN, 2.5}.debug_string(true)), "NanBounds(\n    NaN,\n    2.5,\n)");
}

// One uniform draw per call, mapped through the quantile: the stream position and the value follow.
TEST(TruncNormTest, RvsTakesOneUniformDraw) {
  Rng drawn = Rng::seed_from_u64(9), reference = Rng::seed_from_u64(9);
  TruncNormResult r = rvs(drawn, -0.5, 2.0, 3.0, 2.0);
  ASSERT_TRUE(r.ok());
  const double u = reference.uniform_f64(normal_cdf(-0.5), normal_cdf(2.0));
  // Exact equality holds because the reference repeats rvs's own computation on a generator in the
  // identical state.
  EXPECT_EQ(r.value(), 3.0 + 2.0 * normal_quantile(u));
  // Equal next outputs show that both generators stand at the same stream position after one draw
  // each.
  EXPECT_EQ(drawn.next_u64(), reference.next_u64());
}

TEST(TruncNormTest, RvsFollowsTheTruncatedDistribution) {
  Rng rng = Rng::seed_from_u64(4);
  double sum = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    TruncNormResult r = rvs(rng, 0.0, kInf, 1.0, 2.0);  // half-normal above 1
    ASSERT_TRUE(r.ok());
    // The quantile is not exact, so a value may fall a hair below the bound 1.
    ASSERT_GE(r.value(), 1.0 - 1e-6);
    sum += r.value();
  }
  // Mean of a half-normal: loc + scale * sqrt(2 / pi).
  EXPECT_NEAR(sum / n, 1.0 + 2.0 * std::sqrt(2.0 / M_PI), 0.03);
}

}  // namespace
}  // namespace corvane
