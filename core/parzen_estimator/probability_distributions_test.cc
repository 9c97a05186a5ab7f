#include "core/parzen_estimator/probability_distributions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/check.h"

namespace corvane {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The log-density term of component 0 of a one-component set at x, or nullopt for "outside".
std::optional<double> term(const Distributions& set, double x) {
  double acc[1] = {0.0};
  if (!add_log_pdf_terms(set, x, acc)) return std::nullopt;
  return acc[0];
}

// Reference values: the exact normal distribution (math.erf), which the approximation follows to ~1e-7.
TEST(KernelTest, LogDensityTerms) {
  const double ln10 = std::log(10.0);
  struct Case {
    const char* name;
    Distributions set;
    double x, want;
  };
  const Case cases[] = {
      // phi(0) / (Phi(1) - Phi(-1))
      {"trunc_norm_centre", TruncNormDistributions::make({0.0}, {1.0}, -1.0, 1.0), 0.0, -0.5372233869025465},
      // the same kernel on ln x, with the Jacobian -ln x
      {"trunc_log_norm", TruncLogNormDistributions::make({0.0}, {1.0}, std::exp(-1.0), std::exp(1.0)), std::exp(0.5),
       -1.1622233869025465},
      // mass of the cell [1.5, 2.5] over the mass of [0, 4]
      {"discrete_cell", DiscreteTruncNormDistributions::make({2.0}, {1.0}, 0.0, 4.0, 1.0), 2.0, -0.9133484214032321},
      // a kernel centred on low: only the upper half of low's cell counts
      {"discrete_half_cell_at_low", DiscreteTruncNormDistributions::make({0.0}, {1.0}, 0.0, 4.0, 1.0), 0.0,
       -0.9598529892057363},
      // cell [9.5, 10.5] of an integer on [1, 100], kernels on ln x
      {"discrete_log_cell", DiscreteTruncLogNormDistributions::make({ln10}, {1.0}, 1.0, 100.0, 1.0), 10.0,
       -3.1995750989422147},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<double> got = term(c.set, c.x);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(*got, c.want, 2e-6);
  }
}

TEST(KernelTest, OutsideTheDomain) {
  struct Case {
    const char* name;
    Distributions set;
    double x;
  };
  const Case cases[] = {
      {"below_low", TruncNormDistributions::make({0.0}, {1.0}, -1.0, 1.0), -1.5},
      {"above_high", TruncNormDistributions::make({0.0}, {1.0}, -1.0, 1.0), 1.5},
      {"log_non_positive", TruncLogNormDistributions::make({0.0}, {1.0}, 0.5, 2.0), 0.0},
      {"discrete_log_non_positive", DiscreteTruncLogNormDistributions::make({0.0}, {1.0}, 1.0, 9.0, 1.0), -1.0},
      {"categorical_index_beyond_row", CategoricalDistributions::make({{0.5, 0.5}}), 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(term(c.set, c.x).has_value());
  }
}

TEST(KernelTest, ZeroMassKernelContributesMinusInfinity) {
  // A centre far outside bounds that were narrowed after it was observed.
  Distributions set = TruncNormDistributions::make({100.0, 0.5}, {1.0, 1.0}, 0.0, 1.0);
  const auto& kernels = std::get<TruncNormDistributions>(set);
  EXPECT_EQ(kernels.log_norms[0], -kInf);
  double acc[2] = {0.0, 0.0};
  ASSERT_TRUE(add_log_pdf_terms(set, 0.5, acc));
  EXPECT_EQ(acc[0], -kInf);
  EXPECT_TRUE(std::isfinite(acc[1]));

  Distributions discrete = DiscreteTruncNormDistributions::make({100.0}, {1.0}, 0.0, 4.0, 1.0);
  EXPECT_EQ(std::get<DiscreteTruncNormDistributions>(discrete).log_masses[0], -kInf);
  EXPECT_EQ(term(discrete, 2.0), -kInf);
}

TEST(KernelTest, CategoricalZeroProbabilityOnlyHitsItsComponent) {
  Distributions set = CategoricalDistributions::make({{0.0, 1.0}, {0.25, 0.75}});
  double acc[2] = {0.0, 0.0};
  ASSERT_TRUE(add_log_pdf_terms(set, 0.0, acc));
  EXPECT_EQ(acc[0], -kInf);
  EXPECT_EQ(acc[1], std::log(0.25));
}

// One component's term alone is, bit for bit, what the whole set adds for it.
TEST(KernelTest, ComponentTermIsWhatTheSetAdds) {
  const std::vector<double> mus = {0.5, 2.0, 3.0, 100.0}, sigmas = {1.0, 0.5, 2.0, 1.0};
  const std::vector<double> log_mus = {0.0, 1.0, 2.5, 9.0};
  struct Case {
    const char* name;
    Distributions set;
    std::vector<double> points;
  };
  const Case cases[] = {
      {"trunc_norm", TruncNormDistributions::make(mus, sigmas, 0.0, 4.0), {0.0, 1.3, 4.0}},
      {"trunc_log_norm", TruncLogNormDistributions::make(log_mus, sigmas, 1.0, 100.0), {1.0, 7.5, 100.0}},
      {"discrete", DiscreteTruncNormDistributions::make(mus, sigmas, 0.0, 4.0, 1.0), {0.0, 2.0, 4.0}},
      {"discrete_log", DiscreteTruncLogNormDistributions::make(log_mus, sigmas, 1.0, 100.0, 1.0), {1.0, 9.0, 100.0}},
      {"categorical", CategoricalDistributions::make({{0.0, 1.0}, {0.25, 0.75}, {0.5, 0.5}, {1.0, 0.0}}), {0.0, 1.0}},
  };
  for (const Case& c : cases) {
    for (double x : c.points) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << x);
      double acc[4] = {0.0, 0.0, 0.0, 0.0};
      ASSERT_TRUE(add_log_pdf_terms(c.set, x, acc));
      for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(log_pdf_term(c.set, x, j), acc[j]) << "component " << j;
    }
  }
}

TEST(KernelTest, DrawsStayInsideTheBounds) {
  struct Case {
    const char* name;
    Distributions set;
    double low, high;
  };
  const Case cases[] = {
      // A sliver in the upper tail: the approximate inverse lands outside it unless clamped.
      {"continuous_sliver", TruncNormDistributions::make({0.0}, {1.0}, 3.0, 3.0000001), 3.0, 3.0000001},
      {"log_sliver", TruncLogNormDistributions::make({0.0}, {1.0}, std::exp(3.0), std::exp(3.0000001)), std::exp(3.0),
       std::exp(3.0000001)},
      // The kernel mass sits mostly beyond both ends; the half-step margins are drawn into too.
      {"discrete_wide", DiscreteTruncNormDistributions::make({1.0}, {5.0}, 0.0, 1.05, 0.1), 0.0, 1.05},
      {"discrete_log", DiscreteTruncLogNormDistributions::make({0.0}, {3.0}, 1.0, 31.0, 10.0), 1.0, 31.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng = Rng::seed_from_u64(2);
    for (int i = 0; i < 2000; ++i) {
      TruncNormResult v = draw_component(c.set, rng, 0);
      ASSERT_TRUE(v.ok()) << v.error().debug_string();
      ASSERT_GE(v.value(), c.low);
      ASSERT_LE(v.value(), c.high);
    }
  }
  // The sliver fixture does exercise the clamp: unclamped draws leave the interval.
  Rng rng = Rng::seed_from_u64(2);
  int outside = 0;
  for (int i = 0; i < 2000; ++i) {
    double y = rvs(rng, 3.0, 3.0000001, 0.0, 1.0).value();
    outside += (y < 3.0 || y > 3.0000001);
  }
  EXPECT_GT(outside, 0);
}

TEST(KernelTest, DiscreteDrawsLandOnTheGridOrOnAnOffGridHigh) {
  const double low = 0.0, high = 1.05, step = 0.1;
  Distributions set = DiscreteTruncNormDistributions::make({1.0}, {5.0}, low, high, step);
  Rng rng = Rng::seed_from_u64(3);
  bool saw_high = false, saw_low = false;
  for (int i = 0; i < 2000; ++i) {
    const double v = draw_component(set, rng, 0).value();
    saw_high |= v == high;
    saw_low |= v == low;
    if (v != high) {
      EXPECT_EQ(v, std::round((v - low) / step) * step + low) << v;
    }
  }
  EXPECT_TRUE(saw_high);
  EXPECT_TRUE(saw_low);
}

// Integer ranges as wide as values travel exactly: in doubles y - low passes 2**53 and loses its last bit,
// so the draws above 0 fell off a grid of step 7 and were all even over every integer.
TEST(KernelTest, DiscreteDrawsOverTheWidestIntegerRangesKeepTheGrid) {
  const double e = std::ldexp(1.0, 53);
  struct Case {
    const char* name;
    double low, high, step;
  };
  const Case cases[] = {
      {"every_integer", -e, e, 1},
      {"step_7", -e + 1, e - 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kernel sits in the upper half, where every draw is past 2**53 from low.
    Distributions set = DiscreteTruncNormDistributions::make({0.75 * e}, {e / 8}, c.low, c.high, c.step);
    Rng rng = Rng::seed_from_u64(4);
    bool saw_odd_k = false, saw_even_k = false;
    for (int i = 0; i < 200; ++i) {
      const double v = draw_component(set, rng, 0).value();
      const auto offset = static_cast<__int128>(v) - static_cast<__int128>(c.low);
      const auto step = static_cast<__int128>(c.step);
      ASSERT_EQ(offset % step, 0) << v;
      (offset / step % 2 != 0 ? saw_odd_k : saw_even_k) = true;
    }
    EXPECT_TRUE(saw_odd_k);
    EXPECT_TRUE(saw_even_k);
  }
}

TEST(KernelTest, DrawFromAKernelWithNothingToDrawIsAnError) {
  struct Case {
    const char* name;
    Distributions set;
  };
  const Case cases[] = {
      {"no_mass_inside", TruncNormDistributions::make({100.0}, {1.0}, 0.0, 1.0)},
      {"zero_bandwidth", TruncNormDistributions::make({0.5}, {0.0}, 0.0, 1.0)},
      {"nan_bandwidth", DiscreteTruncNormDistributions::make({0.5}, {std::nan("")}, 0.0, 1.0, 0.5)},
      {"categorical_zero_row", CategoricalDistributions::make({{0.0, 0.0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rng rng;
    EXPECT_FALSE(draw_component(c.set, rng, 0).ok());
  }
}

TEST(KernelTest, CategoricalDrawFollowsTheRow) {
  Distributions set = CategoricalDistributions::make({{0.2, 0.0, 0.8}});
  Rng rng = Rng::seed_from_u64(8);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 10000; ++i) counts[static_cast<int>(draw_component(set, rng, 0).value())]++;
  EXPECT_EQ(counts[1], 0);
  EXPECT_NEAR(counts[2] / 10000.0, 0.8, 0.02);
}

MixtureOfProductDistribution two_component_mixture() {
  std::map<std::string, Distributions> kernels;
  kernels.emplace("x", TruncNormDistributions::make({-1.0, 2.0}, {1.0, 0.5}, -10.0, 10.0));
  kernels.emplace("c", CategoricalDistributions::make({{0.75, 0.25}, {0.5, 0.5}}));
  return MixtureOfProductDistribution::make(std::move(kernels), {1.0, 3.0});
}

TEST(MixtureTest, LogPdfIsTheWeightedSumOfProducts) {
  MixtureOfProductDistribution mixture = two_component_mixture();
  EXPECT_EQ(mixture.param_names(), (std::vector<std::string>{"c", "x"}));
  // Bounds 9+ sigmas away: the truncation does not matter to 1e-9.
  auto normal = [](double x, double mu, double sigma) {
    return std::exp(-0.5 * ((x - mu) / sigma) * ((x - mu) / sigma)) / (sigma * std::sqrt(2 * M_PI));
  };
  const double want = std::log((1.0 * normal(0.5, -1.0, 1.0) * 0.25 + 3.0 * normal(0.5, 2.0, 0.5) * 0.5) / 4.0);
  EXPECT_NEAR(mixture.log_pdf({{"x", 0.5}, {"c", 1.0}, {"ignored", 7.0}}), want, 1e-9);
  EXPECT_EQ(mixture.log_pdf({{"x", 0.5}}), -kInf);  // a parameter missing
  EXPECT_EQ(mixture.log_pdf({}), -kInf);
  EXPECT_EQ(mixture.log_pdf({{"x", 11.0}, {"c", 1.0}}), -kInf);  // outside the bounds
  // A NaN value makes every component NaN, and NaN components are passed over.
  EXPECT_EQ(mixture.log_pdf({{"x", std::nan("")}, {"c", 1.0}}), -kInf);
}

TEST(MixtureTest, ZeroWeightComponentIsNeverChosenAndAddsNothing) {
  std::map<std::string, Distributions> kernels;
  kernels.emplace("x", TruncNormDistributions::make({0.0, 5.0}, {1.0, 1.0}, -10.0, 10.0));
  MixtureOfProductDistribution mixture = MixtureOfProductDistribution::make(std::move(kernels), {0.0, 2.0});
  EXPECT_EQ(mixture.log_weights()[0], -kInf);
  EXPECT_EQ(mixture.log_weight_sum(), std::log(2.0));
  Rng rng = Rng::seed_from_u64(1);
  Result<std::vector<ParamValues>> points = mixture.sample(rng, 200);
  ASSERT_TRUE(points.ok());
  for (const ParamValues& p : *points) EXPECT_GT(p.at("x"), 0.5);
}

TEST(MixtureTest, UnusableWeightsAreAnInternalFault) {
  const std::vector<double> cases[] = {{}, {-1.0, 2.0}, {std::nan(""), 1.0}, {0.0, 0.0}, {1.0, DBL_MAX}};
  for (const std::vector<double>& weights : cases) {
    std::map<std::string, Distributions> kernels;
    EXPECT_THROW(MixtureOfProductDistribution::make(std::move(kernels), weights), InternalFault);
  }
}

TEST(MixtureTest, SampleReportsAKernelWithNothingToDraw) {
  std::map<std::string, Distributions> kernels;
  kernels.emplace("x", TruncNormDistributions::make({100.0}, {1.0}, 0.0, 1.0));
  MixtureOfProductDistribution mixture = MixtureOfProductDistribution::make(std::move(kernels), {1.0});
  Rng rng;
  Result<std::vector<ParamValues>> points = mixture.sample(rng, 3);
  ASSERT_FALSE(points.ok());
  EXPECT_EQ(points.error().kind(), ErrorKind::kSamplerError);
  EXPECT_NE(points.error().message().find("x"), std::string::npos);
}

TEST(MixtureTest, SampleOfNoneDrawsNothing) {
  MixtureOfProductDistribution mixture = two_component_mixture();
  Rng rng = Rng::seed_from_u64(5), untouched = Rng::seed_from_u64(5);
  EXPECT_TRUE(mixture.sample(rng, 0)->empty());
  EXPECT_EQ(rng.next_u64(), untouched.next_u64());
}

}  // namespace
}  // namespace corvane
