/*
 * Tests for fast_exp and LogPdfEstimate. fast_exp is compared with std::exp over its stated domain
 * at both precisions. The estimate is checked against ParzenEstimator::log_pdf on random
 * estimators of several search spaces, where it must lie within its own error bound. Points at the
 * domain's edges must get either the exact value with error 0 or no estimate.
 */
#include "core/parzen_estimator/log_pdf_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/parzen_estimator/model.h"
#include "core/random_sampler.h"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FastExpTest, WithinItsStatedErrorOfExp) {
  for (auto [coarse, bound] : {std::pair(false, 4e-15), std::pair(true, 5e-10)}) {
    SCOPED_TRACE(coarse ? "coarse" : "fine");
    double worst = 0.0;
    // A step of 0.0013 over [-700, 0] samples about 538,000 points; the error is taken relative,
    // since exp(-700) is near 1e-304.
    for (double x = -700.0; x <= 0.0; x += 0.0013) {
      worst = std::max(worst, std::fabs(fast_exp(x, coarse) - std::exp(x)) / std::exp(x));
    }
    EXPECT_LE(worst, bound);
    EXPECT_EQ(fast_exp(0.0, coarse), 1.0);
  }
}

// An estimator over n random observations of `space`, with uneven weights, as TPE builds them.
ParzenEstimator random_estimator(const SearchSpace& space, std::size_t n, std::uint64_t seed) {
  // Weights come from `rng` and values from `draw`, seeded seed and seed + 1, so the two streams
  // differ.
  Rng rng = Rng::seed_from_u64(seed);
  RandomSampler draw(Rng::seed_from_u64(seed + 1));
  ParzenObservations observations;
  for (const auto& [name, distribution] : space) {
    std::vector<double>& values = observations[name];
    for (std::size_t i = 0; i < n; ++i) values.push_back(*draw.sample(distribution));
  }
  std::vector<double> weights(n);
  // About one weight in ten is 0; the rest lie in [0.05, 1), so zero-weight components are always
  // present.
  for (double& w : weights) w = rng.uniform_f64(0.0, 1.0) < 0.1 ? 0.0 : rng.uniform_f64(0.05, 1.0);
  // Prior weight 1.0 adds the prior as component n + 1, so the mixture has n + 1 components.
  return ParzenEstimator::make(observations, space, weights, 1.0);
}

TEST(LogPdfEstimateTest, WithinItsBoundOfTheExactDensity) {
  struct Case {
    const char* name;
    SearchSpace space;
  };
  const Case cases[] = {
      {"floats",
       {{"a", FloatDistribution{0, 1, std::nullopt, false}}, {"b", FloatDistribution{-5, 5, std::nullopt, false}}}},
      {"log_float", {{"lr", FloatDistribution{1e-5, 1, std::nullopt, true}}}},
      {"stepped_and_integers",
       {{"s", FloatDistribution{0, 2, 0.25, false}},
        {"i", IntDistribution{-3, 40, 1, false}},
        {"k", IntDistribution{1, 512, 1, true}}}},
      {"categorical", {{"c", CategoricalDistribution{4}}, {"d", CategoricalDistribution{2}}}},
      {"mixed",
       {{"a", FloatDistribution{0, 1, std::nullopt, false}},
        {"c", CategoricalDistribution{5}},
        {"k", IntDistribution{1, 64, 1, true}},
        {"x", FloatDistribution{-1, 1, std::nullopt, false}}}},
  };
  for (const Case& c : cases) {
    // The seed is n, so each size gets its own observations; even n = 64 gives a mixture the
    // estimator must approximate, as the error > 0 check below requires.
    for (std::size_t n : {64u, 300u, 2000u}) {
      SCOPED_TRACE(testing::Message() << c.name << " n " << n);
      const ParzenEstimator estimator = random_estimator(c.space, n, n);
      const LogPdfEstimate estimate(estimator.mixture());
      RandomSampler draw(Rng::seed_from_u64(99));
      for (int i = 0; i < 50; ++i) {
        ParamValues point;
        for (const auto& [name, distribution] : c.space) point[name] = *draw.sample(distribution);
        // Half the points come from the estimator itself, where its components crowd.
        if (i % 2 == 1) {
          // Seeding by i gives each odd point its own draw from the estimator.
          Rng rng = Rng::seed_from_u64(i);
          point = estimator.sample(rng, 1)->front();
        }
        const double exact = estimator.log_pdf(point);
        // At reach 40 the leftover components weigh little: with n = 2000, about 2001 * e^-40 ≈
        // 8.5e-15, well under the 1e-9 required below.
        for (double reach : {5.0, 20.0, 40.0}) {
          const std::optional<LogPdfEstimate::Value> got = estimate.estimate(point, reach);
          ASSERT_TRUE(got.has_value());
          EXPECT_LE(std::fabs(got->log_pdf - exact), got->error) << "exact " << exact << " reach " << reach;
          EXPECT_GT(got->error, 0.0);
          if (reach == 40.0) {
            EXPECT_LT(got->error, 1e-9);
          }
        }
      }
    }
  }
}

// Where the exact value costs nothing, it is the answer; where no bound can be given, there is none.
TEST(LogPdfEstimateTest, ExactOrNoneAtTheEdges) {
  const SearchSpace space = {{"a", FloatDistribution{0, 1, std::nullopt, false}},
                             {"lr", FloatDistribution{1e-3, 1, std::nullopt, true}},
                             {"c", CategoricalDistribution{3}}};
  const ParzenEstimator large = random_estimator(space, 200, 1);
  // 10 observations plus the prior give 11 components, few enough that `few` answers exactly;
  // `large` has 201.
  const ParzenEstimator small = random_estimator(space, 10, 2);
  const LogPdfEstimate estimate(large.mixture()), few(small.mixture());
  struct Case {
    const char* name;
    ParamValues point;
    std::optional<double> want;  // nullopt: no estimate
  };
  // Out of range values, a log parameter at 0, a choice equal to the cardinality, and missing
  // parameters all give -inf exactly; only NaN gives no estimate.
  const Case cases[] = {
      {"below_low", {{"a", -0.5}, {"lr", 0.1}, {"c", 1}}, -kInf},
      {"log_at_zero", {{"a", 0.5}, {"lr", 0.0}, {"c", 1}}, -kInf},
      {"choice_out_of_range", {{"a", 0.5}, {"lr", 0.1}, {"c", 3}}, -kInf},
      {"missing_parameter", {{"a", 0.5}, {"c", 1}}, -kInf},
      {"empty_point", {}, -kInf},
      {"nan", {{"a", kNaN}, {"lr", 0.1}, {"c", 1}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LogPdfEstimate::Value> got = estimate.estimate(c.point);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->log_pdf, *c.want);
    EXPECT_EQ(got->error, 0.0);
    // The exact density must agree, so -inf here is the true value and not an artefact of the
    // estimate.
    EXPECT_EQ(large.log_pdf(c.point), *c.want);
  }
  const ParamValues inside = {{"a", 0.5}, {"lr", 0.1}, {"c", 1}};
  const std::optional<LogPdfEstimate::Value> exact = few.estimate(inside);
  ASSERT_TRUE(exact.has_value());
  // The estimate must equal log_pdf exactly, not merely within a tolerance.
  EXPECT_EQ(exact->log_pdf, small.log_pdf(inside));
  EXPECT_EQ(exact->error, 0.0);
}

}  // namespace
}  // namespace corvane
