#include "core/parzen_estimator/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/check.h"
#include "core/parzen_estimator/scott.h"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Distribution float_dist(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return FloatDistribution{low, high, step, log};
}
Distribution int_dist(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return IntDistribution{low, high, step, log};
}

// Centres and bandwidths of any numerical kernel set.
std::pair<std::vector<double>, std::vector<double>> centres_and_bandwidths(const Distributions& set) {
  return std::visit(
      [](const auto& d) -> std::pair<std::vector<double>, std::vector<double>> {
        if constexpr (requires { d.mus; }) {
          return {d.mus, d.sigmas};
        } else {
          return {};
        }
      },
      set);
}

void expect_all_near(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "at " << i;
}

TEST(DefaultNumericalBuilderTest, Bandwidths) {
  const double ln10 = std::log(10.0);
  struct Case {
    const char* name;
    Distribution distribution;
    std::vector<double> x;
    std::vector<double> mus, sigmas;  // the prior last
  };
  const Case cases[] = {
      {"neighbour_gaps_clipped", float_dist(0, 10), {1, 2, 9}, {1, 2, 9, 5}, {2, 7, 7, 10}},
      {"single_observation", float_dist(0, 10), {9}, {9, 5}, {9, 10}},
      {"no_observations", float_dist(0, 10), {}, {5}, {10}},
      {"integer_working_range", int_dist(0, 4), {}, {2}, {5}},
      {"log_scale", float_dist(1, 100, std::nullopt, true), {10}, {ln10, ln10}, {ln10, 2 * ln10}},
      // Equal values: the first by index takes the gap below, the last the gap above, the rest the floor.
      {"duplicates_bucket_path", float_dist(0, 10), {1, 3, 3, 3, 7}, {1, 3, 3, 3, 7, 5}, {2, 2, 10.0 / 7, 4, 4, 10}},
      // 12 lies outside the range, so the sorted path runs; its gap is clipped at most to R.
      {"duplicates_sorted_path",
       float_dist(0, 10),
       {1, 3, 3, 3, 7, 12},
       {1, 3, 3, 3, 7, 12, 5},
       {2, 2, 1.25, 4, 5, 5, 10}},
      {"outside_clipped_to_range", float_dist(0, 10), {5, 30}, {5, 30, 5}, {10, 10, 10}},
  };
  DefaultNumericalDistributionBuilder builder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mus, sigmas] = centres_and_bandwidths(builder.calculate_numerical_distribution(c.x, c.distribution));
    expect_all_near(mus, c.mus);
    expect_all_near(sigmas, c.sigmas);
  }
}

// A builder that keeps memos gives, build after build over a changing set of rows, the bandwidths of a fresh
// builder bit for bit: rows inserted anywhere one or many at a time, rows dropped, equal values whose order
// decides who takes the gaps, the distribution changed under the same name (to a log scale over the same
// working range, whose centres differ), and a value outside the range.
TEST(DefaultNumericalBuilderTest, MemosGiveTheBandwidthsOfAFreshBuild) {
  Rng rng = Rng::seed_from_u64(3);
  std::vector<double> value_of(2000);  // row id -> value, in [1, 2]
  for (std::size_t id = 0; id < value_of.size(); ++id) {
    const double u = rng.uniform_f64(0.0, 1.0);
    // Mostly a coarse grid, so that equal values hold the ends of sparse buckets.
    value_of[id] = 1.0 + (id % 8 == 2 ? u : std::round(u * 8) / 8);
  }
  const Distribution distributions[] = {float_dist(0, 2), float_dist(1, std::exp(2.0), std::nullopt, true),
                                        float_dist(0, 2, 0.125)};
  ASSERT_EQ(std::log(std::exp(2.0)), 2.0);  // the first two share their working range
  std::vector<std::uint32_t> ids;
  BandwidthMemos memos;
  for (int build = 0; build < 600; ++build) {
    const std::uint64_t action = rng.next_u64() % 20;
    auto insert_one = [&] {
      std::uint32_t id;
      do id = static_cast<std::uint32_t>(rng.next_u64() % value_of.size());
      while (std::binary_search(ids.begin(), ids.end(), id));
      ids.insert(std::lower_bound(ids.begin(), ids.end(), id), id);
    };
    if (action == 0 && !ids.empty()) {
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(rng.next_u64() % ids.size()));
    } else if (action == 1) {
      for (int k = 0; k < 20; ++k) insert_one();
    } else if (action != 2) {
      insert_one();
    }
    std::vector<double> x(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) x[i] = value_of[ids[i]];
    if (action == 3 && !x.empty()) x.back() = 9.0;  // outside the range: the sorted path
    const Distribution& distribution = distributions[build % 60 / 20];
    SCOPED_TRACE(build);
    auto [mus, want] = centres_and_bandwidths(
        DefaultNumericalDistributionBuilder().calculate_numerical_distribution("x", x, distribution));
    auto [memo_mus, got] = centres_and_bandwidths(
        DefaultNumericalDistributionBuilder(ids, &memos).calculate_numerical_distribution("x", x, distribution));
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0);
  }
  EXPECT_GT(ids.size(), 300u);
}

TEST(DefaultNumericalBuilderTest, KernelKindAndBoundsFollowTheDistribution) {
  DefaultNumericalDistributionBuilder builder;
  Distributions integer = builder.calculate_numerical_distribution(std::vector<double>{1.0}, int_dist(0, 4));
  const auto* discrete = std::get_if<DiscreteTruncNormDistributions>(&integer);
  ASSERT_NE(discrete, nullptr);
  EXPECT_EQ(discrete->low, 0.0);
  EXPECT_EQ(discrete->high, 4.0);
  EXPECT_EQ(discrete->step, 1.0);
  EXPECT_TRUE(std::holds_alternative<DiscreteTruncLogNormDistributions>(
      builder.calculate_numerical_distribution({}, float_dist(1, 9, 0.5, true))));
  EXPECT_TRUE(std::holds_alternative<TruncLogNormDistributions>(
      builder.calculate_numerical_distribution({}, float_dist(1, 9, std::nullopt, true))));
  EXPECT_THROW(builder.calculate_numerical_distribution({}, CategoricalDistribution{3}), InternalFault);
}

// A log integer whose lowest half-step margin reaches zero: the working range starts half of the first
// cell's log width below ln low, so every bandwidth stays finite and the estimator stays usable.
TEST(DefaultNumericalBuilderTest, LogIntegerWithAStepWiderThanTwiceLow) {
  const Distribution distribution = int_dist(1, 991, 10, true);
  const double lower = -std::log(11.0) / 2, upper = std::log(996.0);
  DefaultNumericalDistributionBuilder builder;
  auto [mus, sigmas] =
      centres_and_bandwidths(builder.calculate_numerical_distribution(std::vector<double>{1, 21, 501}, distribution));
  EXPECT_NEAR(mus.back(), (lower + upper) / 2, 1e-12);
  EXPECT_NEAR(sigmas.back(), upper - lower, 1e-12);
  for (double s : sigmas) EXPECT_TRUE(std::isfinite(s) && s > 0) << s;

  ParzenEstimator estimator =
      ParzenEstimator::make({{"k", {1, 21, 501}}}, {{"k", distribution}}, std::vector<double>{1, 1, 1}, 1.0);
  EXPECT_TRUE(std::isfinite(estimator.log_pdf({{"k", 21}})));
  Rng rng = Rng::seed_from_u64(6);
  Result<std::vector<ParamValues>> points = estimator.sample(rng, 100);
  ASSERT_TRUE(points.ok());
  for (const ParamValues& p : *points) {
    const double k = p.at("k");
    EXPECT_TRUE(k >= 1 && k <= 991 && std::fmod(k - 1, 10) == 0) << k;
  }
}

TEST(DefaultCategoricalBuilderTest, SmoothedOneHotRows) {
  DefaultCategoricalDistributionBuilder builder;
  Distributions set =
      builder.calculate_categorical_distribution(std::vector<double>{0, 0, 2}, CategoricalDistribution{3});
  const auto& rows = std::get<CategoricalDistributions>(set);
  const std::vector<std::vector<double>> want = {{5.0 / 7, 1.0 / 7, 1.0 / 7},
                                                 {5.0 / 7, 1.0 / 7, 1.0 / 7},
                                                 {1.0 / 7, 1.0 / 7, 5.0 / 7},
                                                 {1.0 / 3, 1.0 / 3, 1.0 / 3}};
  ASSERT_EQ(rows.n_rows(), want.size());
  for (std::size_t j = 0; j < want.size(); ++j) {
    SCOPED_TRACE(j);
    expect_all_near(std::vector<double>(rows.row(j).begin(), rows.row(j).end()), want[j]);
  }
  Distributions empty = builder.calculate_categorical_distribution({}, CategoricalDistribution{4});
  EXPECT_EQ(std::get<CategoricalDistributions>(empty).row(0)[3], 0.25);
  EXPECT_THROW(builder.calculate_categorical_distribution(std::vector<double>{3}, CategoricalDistribution{3}),
               InternalFault);
  EXPECT_THROW(builder.calculate_categorical_distribution({}, float_dist(0, 1)), InternalFault);
}

TEST(ScottBuilderTest, Bandwidths) {
  struct Case {
    const char* name;
    Distribution distribution;
    std::vector<double> x, weights;
    double bandwidth, prior_centre, prior_bandwidth;
  };
  // No kernel is narrower than one keeping 90% of its mass within half a unit of its centre: half a unit is then
  // 1.64 standard deviations, the standard normal's 95th percentile to two places.
  const double min_bandwidth = 0.5 / 1.64;
  const Case cases[] = {
      // sd = sqrt(5 / 3) beats the quartile spread (4 - 1) / 1.34; times 1.059 * 4^-0.2.
      {"equal_weights",
       float_dist(0, 10),
       {1, 2, 3, 4},
       {1, 1, 1, 1},
       1.059 * std::sqrt(5.0 / 3) * std::pow(4.0, -0.2),
       5,
       11},
      {"one_observation", float_dist(0, 10), {3}, {1}, min_bandwidth, 5, 11},
      // sd = sqrt(0.05 / 3) gives 1.059 * sd * 4^-0.2 < 0.11, below the floor though not zero.
      {"clustered", float_dist(0, 10), {5, 5.1, 5.2, 5.3}, {1, 1, 1, 1}, min_bandwidth, 5, 11},
      {"log_scale",
       float_dist(1, 100, std::nullopt, true),
       {3},
       {1},
       min_bandwidth,
       std::log(10.0),
       std::log(100.0) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScottNumericalDistributionBuilder builder(c.weights);
    auto [mus, sigmas] = centres_and_bandwidths(builder.calculate_numerical_distribution(c.x, c.distribution));
    ASSERT_EQ(sigmas.size(), c.x.size() + 1);
    for (std::size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(sigmas[i], c.bandwidth, 1e-12);
    EXPECT_NEAR(mus.back(), c.prior_centre, 1e-12);
    EXPECT_NEAR(sigmas.back(), c.prior_bandwidth, 1e-12);
  }
  EXPECT_THROW(ScottNumericalDistributionBuilder({}).calculate_numerical_distribution({}, CategoricalDistribution{2}),
               InternalFault);
}

TEST(ParzenEstimatorTest, WeightsAreNormalisedWithThePriorLast) {
  const SearchSpace space = {{"x", float_dist(0, 10)}, {"c", CategoricalDistribution{2}}};
  ParzenEstimator estimator =
      ParzenEstimator::make({{"x", {2, 8}}, {"c", {0, 1}}}, space, std::vector<double>{1, 2}, 1.0);
  const MixtureOfProductDistribution& mixture = estimator.mixture();
  ASSERT_EQ(mixture.n_components(), 3u);
  expect_all_near(mixture.log_weights(), {std::log(0.25), std::log(0.5), std::log(0.25)});
  EXPECT_NEAR(mixture.log_weight_sum(), 0.0, 1e-15);
  EXPECT_EQ(estimator.log_pdf({{"x", 2}}), -kInf);  // c missing
  EXPECT_TRUE(std::isfinite(estimator.log_pdf({{"x", 2}, {"c", 0}})));

  // With no parameters, the point is not consulted.
  ParzenEstimator none = ParzenEstimator::make({}, {}, {}, 1.0);
  EXPECT_NEAR(none.log_pdf({}), 0.0, 1e-15);
}

TEST(ParzenEstimatorTest, BrokenPreconditionsAreInternalFaults) {
  const SearchSpace space = {{"x", float_dist(0, 1)}, {"y", float_dist(0, 1)}};
  EXPECT_THROW(ParzenEstimator::make({{"x", {0.5}}, {"y", {0.5, 0.6}}}, space, std::vector<double>{1}, 1.0),
               InternalFault);
  EXPECT_THROW(ParzenEstimator::make({{"x", {0.5}}, {"y", {0.5}}}, space, std::vector<double>{1, 1}, 1.0),
               InternalFault);
  EXPECT_THROW(ParzenEstimator::make({{"x", {0.5}}}, space, std::vector<double>{1}, 1.0), InternalFault);
  EXPECT_THROW(ParzenEstimator::make({}, space, {}, 0.0), InternalFault);
}

// Drawing from the estimator follows its observations: most mass near the weighted observations.
TEST(ParzenEstimatorTest, SamplesConcentrateNearObservations) {
  const SearchSpace space = {{"x", float_dist(0, 100)}};
  std::vector<double> xs(20, 30.0);
  for (std::size_t i = 0; i < xs.size(); ++i) xs[i] += 0.1 * static_cast<double>(i);
  ParzenEstimator estimator = ParzenEstimator::make({{"x", xs}}, space, std::vector<double>(20, 1.0), 1.0);
  Rng rng = Rng::seed_from_u64(12);
  int near = 0;
  Result<std::vector<ParamValues>> points = estimator.sample(rng, 1000);
  ASSERT_TRUE(points.ok());
  for (const ParamValues& p : *points) near += std::fabs(p.at("x") - 31) < 10;
  EXPECT_GT(near, 800);
  EXPECT_GT(estimator.log_pdf({{"x", 31}}), estimator.log_pdf({{"x", 80}}) + 2);
}

// A kernel left outside bounds that were narrowed between trials, or by a trial another program stored
// with a wider range, has no mass: a point that chooses it is drawn from the prior instead, so that one
// such row never stops the sampler.
TEST(ParzenEstimatorTest, PointsChoosingAKernelWithoutMassComeFromThePrior) {
  const SearchSpace space = {{"x", float_dist(0, 1)}, {"c", CategoricalDistribution{3}}};
  ParzenEstimator estimator =
      ParzenEstimator::make({{"x", {50, 0.5}}, {"c", {2, 2}}}, space, std::vector<double>{1, 1}, 1.0);
  Rng rng = Rng::seed_from_u64(4);
  Result<std::vector<ParamValues>> points = estimator.sample(rng, 200);
  ASSERT_TRUE(points.ok()) << points.error().to_string();
  for (const ParamValues& p : *points) {
    EXPECT_TRUE(p.at("x") >= 0 && p.at("x") <= 1) << p.at("x");
    EXPECT_TRUE(p.at("c") == 0 || p.at("c") == 1 || p.at("c") == 2) << p.at("c");
  }
}

// Without a prior to fall back on, a draw from a kernel without mass is an error, never NaN, and its
// density term is -inf.
TEST(ParzenEstimatorTest, DrawFromAKernelOutsideNarrowedBoundsIsAnError) {
  const SearchSpace space = {{"x", float_dist(0, 1)}};
  ParzenEstimator estimator = ParzenEstimator::make({{"x", {50}}}, space, std::vector<double>{1}, 0.0);
  Rng rng;
  Result<std::vector<ParamValues>> points = estimator.sample(rng, 1);
  ASSERT_FALSE(points.ok());
  EXPECT_EQ(points.error().kind(), ErrorKind::kSamplerError);
  EXPECT_EQ(estimator.log_pdf({{"x", 0.5}}), -kInf);
}

}  // namespace
}  // namespace corvane
