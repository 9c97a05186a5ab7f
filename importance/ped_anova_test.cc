#include "importance/ped_anova.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "core/multi_objective/hssp.h"
#include "importance/test_studies.h"

namespace corvane {
namespace {

using importance_testing::kUnit;
using importance_testing::Param;
using importance_testing::TestStudy;

constexpr auto kMin = Direction::kMinimize;
constexpr auto kMax = Direction::kMaximize;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

PedAnovaImportanceEvaluator evaluator(double target_quantile = 0.1, double region_quantile = 1.0,
                                      bool evaluate_on_local = true) {
  return *PedAnovaImportanceEvaluator::make(target_quantile, region_quantile, evaluate_on_local);
}

ImportanceMap evaluate(const TestStudy& s, const PedAnovaImportanceEvaluator& e,
                       const std::optional<std::vector<std::string>>& params = std::nullopt,
                       const TargetFunction* target = nullptr) {
  Result<ImportanceMap> result = e.evaluate_with(s.study(), params, target);
  EXPECT_TRUE(result) << result.error().to_string();
  return result ? *result : ImportanceMap{};
}

TEST(PedAnovaTest, ConstructionChecksTheQuantiles) {
  struct Case {
    const char* name;
    double target, region;
    bool ok;
  };
  const Case cases[] = {
      {"defaults", 0.1, 1.0, true},     {"narrow", 0.2, 0.3, true},       {"zero_target", 0.0, 1.0, false},
      {"target_one", 1.0, 1.0, false},  {"equal", 0.3, 0.3, false},       {"region_above_one", 0.1, 1.5, false},
      {"nan_target", kNaN, 1.0, false}, {"nan_region", 0.1, kNaN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PedAnovaImportanceEvaluator> e = PedAnovaImportanceEvaluator::make(c.target, c.region, false);
    ASSERT_EQ(e.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(e->target_quantile(), c.target);
      EXPECT_EQ(e->region_quantile(), c.region);
      EXPECT_FALSE(e->evaluate_on_local());
      EXPECT_EQ(e->n_steps(), 50u);
      EXPECT_EQ(e->prior_weight(), 1.0);
      EXPECT_EQ(e->min_n_trials(), 2u);
    } else {
      EXPECT_EQ(e.error().kind(), ErrorKind::kImportanceEvaluatorError);
      EXPECT_EQ(e.error().message(), "condition 0.0 < `target_quantile` < `region_quantile` <= 1.0 must be satisfied");
    }
  }
}

UsableTrials usable_rows(std::size_t width, std::vector<double> rows, bool by_target = false) {
  UsableTrials t;
  t.width = width;
  t.by_target = by_target;
  t.rows = std::move(rows);
  t.trial_ids.resize(t.rows.size() / width);
  return t;
}

std::vector<double> descending(int n) {
  std::vector<double> rows;
  for (int i = n - 1; i >= 0; --i) rows.push_back(i);
  return rows;
}

TEST(PedAnovaTest, TopQuantileOfOneValue) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    bool by_target;
    std::vector<double> rows;
    double quantile;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      // 0.28 * 25 is 7.000000000000001 in floating point, so eight trials.
      {"k_rounds_up", {kMin}, false, descending(25), 0.28, {17, 18, 19, 20, 21, 22, 23, 24}},
      {"ties_at_threshold", {kMin}, false, {3, 1, 2, 2, 2, 5}, 0.34, {1, 2, 3, 4}},
      {"maximised", {kMax}, false, {1, 5, 3, 4}, 0.5, {1, 3}},
      {"target_on_maximised_study", {kMax}, true, {1, 5, 3, 4}, 0.5, {0, 2}},
      {"target_on_two_objectives", {kMin, kMax}, true, {1, 5, 3, 4}, 0.5, {0, 2}},
      // -0.0 is the smallest in the total order, and 0.0 <= -0.0 as numbers.
      {"negative_zero_threshold", {kMin}, false, {0.0, -0.0, 1.0}, 0.3, {0, 1}},
      {"maximised_zero", {kMax}, false, {0.0, -1.0, 0.0}, 0.3, {0, 2}},
      {"quantile_one", {kMin}, false, {2, 1, 3}, 1.0, {0, 1, 2}},
      {"none", {kMin}, false, {}, 0.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_top_quantile_trials(c.directions, usable_rows(1, c.rows, c.by_target), c.quantile), c.want);
  }
}

TEST(PedAnovaTest, TopQuantileOfSeveralObjectives) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<double> rows;  // two values per trial
    double quantile;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      // Fronts {1, 3}, {0}, {2, 4}: the first two fit exactly.
      {"whole_fronts", {kMin, kMin}, {2, 2, 1, 1, 3, 3, 0, 2, 3, 3}, 0.6, {1, 3, 0}},
      // Fronts {0, 2}, {1, 3, 4}: one of the second front, by hypervolume.
      {"boundary_cut", {kMin, kMin}, {0, 1, 3, 3, 1, 0, 1, 4, 4, 1}, 0.6, {0, 2, 1}},
      {"maximised", {kMax, kMin}, {0, 1, -3, 3, -1, 0, -1, 4, -4, 1}, 0.6, {0, 2, 1}},
      {"all", {kMin, kMin}, {1, 2, 2, 1, 3, 3}, 0.9, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_top_quantile_trials(c.directions, usable_rows(2, c.rows), c.quantile), c.want);
  }
}

TEST(PedAnovaTest, TopQuantileOfOneFrontIsExactlyK) {
  for (std::size_t n : {7u, 10u, 25u}) {
    SCOPED_TRACE(n);
    std::vector<double> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = static_cast<double>(i) / static_cast<double>(n - 1);
      rows.insert(rows.end(), {x, 1.0 - x, 0.5 * x});
    }
    const double quantile = 0.25;
    const std::vector<std::size_t> top =
        get_top_quantile_trials(std::vector<Direction>{kMin, kMin, kMax}, usable_rows(3, rows), quantile);
    EXPECT_EQ(top.size(), static_cast<std::size_t>(std::ceil(quantile * static_cast<double>(n))));
    EXPECT_EQ(std::set<std::size_t>(top.begin(), top.end()).size(), top.size());
  }
}

// Three objectives whose rows are the 28 splits of 0.9 into three positive tenths, then repeats of some of
// them, the balanced row last: all one front, cut to one trial more than it has distinct rows. Every distinct
// row is chosen once; then every remaining trial adds nothing, and the tie goes to the earliest candidate:
// the last trial, which took the first place when the trial there, the balanced row with the largest box,
// was chosen first.
TEST(PedAnovaTest, RepeatedRowsThatAddNothingGoToTheEarliestCandidate) {
  auto split = [](int a, int b) { return std::vector<double>{0.1 * a, 0.1 * b, 0.1 * (9 - a - b)}; };
  std::vector<std::vector<double>> distinct = {split(3, 3)};
  for (int a = 1; a <= 7; ++a) {
    for (int b = 1; a + b <= 8; ++b) {
      if (split(a, b) != distinct[0]) distinct.push_back(split(a, b));
    }
  }
  ASSERT_EQ(distinct.size(), 28u);
  const std::vector<std::size_t> repeated_sets[] = {{10, 19, 22, 24, 14}, {8, 21, 24, 6, 12}, {3, 25, 10, 24, 12}};
  for (const std::vector<std::size_t>& repeated : repeated_sets) {
    SCOPED_TRACE(testing::PrintToString(repeated));
    std::vector<std::vector<double>> trials = distinct;
    for (std::size_t i : repeated) trials.push_back(distinct[i]);
    trials.push_back(distinct[0]);
    std::vector<double> rows;
    for (const std::vector<double>& t : trials) rows.insert(rows.end(), t.begin(), t.end());
    const double quantile = (static_cast<double>(distinct.size()) + 0.5) / static_cast<double>(trials.size());

    multi_objective::test_set_hss_cache_entry(std::nullopt);
    const std::vector<std::size_t> top =
        get_top_quantile_trials(std::vector<Direction>{kMin, kMin, kMin}, usable_rows(3, rows), quantile);
    ASSERT_EQ(top.size(), distinct.size() + 1);
    EXPECT_EQ(top.back(), trials.size() - 1);
    std::set<std::vector<double>> chosen_rows;
    for (std::size_t i : top) chosen_rows.insert(trials[i]);
    EXPECT_EQ(chosen_rows.size(), distinct.size());
  }
}

TEST(PedAnovaTest, MaximisedZeroReachesTheSubsetSelectionAsPositiveZero) {
  // One front; minimised x, maximised y, the last y is 0.
  const std::vector<double> rows = {0, -3, 1, -2, 2, -1, 3, 0};
  multi_objective::test_set_hss_cache_entry(std::nullopt);
  const std::vector<std::size_t> top =
      get_top_quantile_trials(std::vector<Direction>{kMin, kMax}, usable_rows(2, rows), 0.5);
  EXPECT_EQ(top.size(), 2u);
  std::optional<multi_objective::HssCacheEntry> entry = multi_objective::test_hss_cache_entry();
  ASSERT_TRUE(entry);
  for (double v : entry->points) EXPECT_FALSE(v == 0.0 && std::signbit(v));
}

std::size_t densest_point(const GridEstimator& grid, const std::string& name) {
  std::size_t best = 0;
  double best_density = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < grid.n_points; ++i) {
    const double d = grid.estimator.log_pdf({{name, static_cast<double>(i)}});
    if (d > best_density) best = i, best_density = d;
  }
  return best;
}

TEST(PedAnovaTest, GridSizes) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Distribution distribution;
    std::size_t want;
  };
  const Case cases[] = {
      {"float", FloatDistribution{0, 1, std::nullopt, false}, 50},
      {"float_log", FloatDistribution{1e-3, 1, std::nullopt, true}, 50},
      {"stepped_float", FloatDistribution{0, 1, 0.25, false}, 5},
      {"stepped_float_capped", FloatDistribution{0, 100, 1.0, false}, 50},
      {"stepped_float_count_overflows", FloatDistribution{0, 1e300, 1e-300, false}, 50},
      {"int", IntDistribution{0, 10, 2, false}, 6},
      {"int_capped", IntDistribution{0, 1000, 1, false}, 50},
      {"int_log", IntDistribution{1, 8, 1, true}, 4},
      {"int_log_wide", IntDistribution{1, 1000, 1, true}, 11},
      // The full 64-bit range: its width fits only an unsigned integer.
      {"int_full_range", IntDistribution{kLow, kHigh, 1, false}, 50},
      {"int_full_range_wide_step", IntDistribution{kLow, kHigh, std::int64_t{1} << 62, false}, 4},
      {"categorical_not_capped", CategoricalDistribution{70}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double value = c.distribution.as_categorical() ? 0.0
                         : c.distribution.as_int()       ? static_cast<double>(c.distribution.as_int()->low)
                                                         : c.distribution.as_float()->low;
    const std::vector<double> values = {value, value};
    EXPECT_EQ(build_parzen_estimator_on_grid("p", c.distribution, values, 1.0, 50).n_points, c.want);
  }
}

TEST(PedAnovaTest, GridPointOfAValue) {
  // 99 integers on 50 points two apart: an odd value lies half-way and goes to the lower point.
  const Distribution ints = IntDistribution{0, 98, 1, false};
  // Ten points on the log scale of [1, 1e9]: one per factor of 10.
  const Distribution log_floats = FloatDistribution{1.0, 1e9, std::nullopt, true};
  struct Case {
    const char* name;
    Distribution distribution;
    double value;
    std::size_t n_steps;
    std::size_t want;
  };
  const Case cases[] = {
      {"on_point", ints, 4, 50, 2},
      {"half_way", ints, 3, 50, 1},
      {"above_half_way", ints, 3.5, 50, 2},
      {"low", ints, 0, 50, 0},
      {"high", ints, 98, 50, 49},
      {"log_scale", log_floats, 1e4, 10, 4},
      {"categorical", CategoricalDistribution{4}, 2, 50, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> values = {c.value};
    EXPECT_EQ(densest_point(build_parzen_estimator_on_grid("p", c.distribution, values, 1.0, c.n_steps), "p"), c.want);
  }
}

// n trials whose objective is their number; x follows the number, y holds a single value.
void add_ordered(TestStudy& s, int n, const Distribution& x_distribution, double (*x_of)(int)) {
  const Distribution single = FloatDistribution{0.5, 0.5, std::nullopt, false};
  for (int i = 0; i < n; ++i) s.add({static_cast<double>(i)}, {{"x", x_distribution, x_of(i)}, {"y", single, 0.5}});
}

TEST(PedAnovaTest, SmallStudies) {
  struct Case {
    const char* name;
    void (*fill)(TestStudy&);
    std::optional<std::vector<std::string>> params;
    ImportanceMap want;  // compared bit for bit; a NaN entry means "positive"
  };
  const Case cases[] = {
      {"no_trials", [](TestStudy&) {}, std::nullopt, {}},
      {"one_trial",
       [](TestStudy& s) {
         s.add({1}, {{"x", kUnit, 0.5}});
       },
       std::nullopt,
       {{"x", 0.0}}},
      {"failed_trials_only",
       [](TestStudy& s) {
         s.add_raw(TrialStateValues::fail(), {{"x", kUnit, 0.5}});
       },
       std::nullopt,
       {}},
      // Every trial has a distribution of its own, so every group is too small and nothing is added.
      {"every_group_dropped",
       [](TestStudy& s) {
         for (int i = 0; i < 6; ++i) {
           s.add({static_cast<double>(i)}, {{"x", FloatDistribution{0, 1.0 + i, std::nullopt, false}, 0.5}});
         }
       },
       std::nullopt,
       {{"x", -0.0}}},
      // The best trials lack x; the group of those that have it holds no target trial.
      {"groups_kept_but_skipped",
       [](TestStudy& s) {
         s.add({0}, {});
         s.add({1}, {});
         s.add({2}, {{"x", kUnit, 0.1}});
         s.add({3}, {{"x", kUnit, 0.9}});
       },
       std::nullopt,
       {{"x", 0.0}}},
      {"stepped_float_of_two_values_skipped",
       [](TestStudy& s) {
         add_ordered(
             s, 10, FloatDistribution{0, 1, 1.0, false}, +[](int i) { return i < 5 ? 0.0 : 1.0; });
       },
       std::nullopt,
       {{"x", 0.0}, {"y", 0.0}}},
      {"int_of_two_values_evaluated",
       [](TestStudy& s) {
         add_ordered(
             s, 10, IntDistribution{0, 1, 1, false}, +[](int i) { return i < 5 ? 0.0 : 1.0; });
       },
       std::nullopt,
       {{"x", kNaN}, {"y", 0.0}}},
      {"params_in_their_order_repeats_replace",
       [](TestStudy& s) {
         add_ordered(
             s, 10, kUnit, +[](int i) { return i / 10.0; });
       },
       std::vector<std::string>{"y", "y"},
       {{"y", 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStudy s;
    c.fill(s);
    const ImportanceMap got = evaluate(s, evaluator(0.2), c.params);
    ASSERT_EQ(got.size(), c.want.size());
    for (const auto& [name, want] : c.want) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(got.count(name));
      if (std::isnan(want)) {
        EXPECT_GT(got.at(name), 0.0);
      } else {
        EXPECT_EQ(got.at(name), want);
        EXPECT_EQ(std::signbit(got.at(name)), std::signbit(want));
      }
    }
  }
}

TEST(PedAnovaTest, MissingParametersAreNamedInTheGivenOrder) {
  TestStudy empty;
  TestStudy some;
  add_ordered(
      some, 4, kUnit, +[](int i) { return i / 4.0; });
  struct Case {
    const char* name;
    const TestStudy* study;
    std::vector<std::string> params;
    std::string missing;
  };
  const Case cases[] = {
      {"no_trials", &empty, {"x", "y\"z"}, R"(["x", "y\"z"])"},
      {"some_missing", &some, {"w", "x", "v\n"}, R"(["w", "v\n"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ImportanceMap> result = evaluator().evaluate_with(c.study->study(), c.params, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::kImportanceEvaluatorError);
    EXPECT_EQ(result.error().message(),
              "Study must contain at least one completed trial for each specified parameter. Missing parameters: " +
                  c.missing + ".");
  }
}

TEST(PedAnovaTest, ParametersThatMatterRankFirst) {
  // The objective depends on c only; x and n are noise laid out independently of it.
  TestStudy s;
  const Distribution choices = CategoricalDistribution{3};
  const Distribution log_ints = IntDistribution{1, 1024, 1, true};
  for (int i = 0; i < 60; ++i) {
    const int c = i % 3;
    const double x = ((i * 37) % 60) / 60.0;
    const double n = std::ldexp(1.0, (i * 7) % 11);
    s.add({c * 10.0 + x}, {{"c", choices, static_cast<double>(c)}, {"x", kUnit, x}, {"n", log_ints, n}});
  }
  const ImportanceMap got = evaluate(s, evaluator(0.3));
  EXPECT_GT(got.at("c"), 5 * got.at("x"));
  EXPECT_GT(got.at("c"), 5 * got.at("n"));
}

TEST(PedAnovaTest, WithoutLocalEvaluationOnlyTheRegionSizeMatters) {
  // The same two target trials; the other trials elsewhere.
  auto build = [](TestStudy& s, double others_from) {
    s.add({0}, {{"x", kUnit, 0.1}});
    s.add({1}, {{"x", kUnit, 0.12}});
    for (int i = 2; i < 20; ++i) s.add({static_cast<double>(i)}, {{"x", kUnit, others_from + i * 0.01}});
  };
  TestStudy spread, clustered;
  build(spread, 0.3);
  build(clustered, 0.7);
  const double spread_global = evaluate(spread, evaluator(0.1, 1.0, false)).at("x");
  EXPECT_EQ(spread_global, evaluate(clustered, evaluator(0.1, 1.0, false)).at("x"));
  EXPECT_NE(evaluate(spread, evaluator()).at("x"), evaluate(clustered, evaluator()).at("x"));
  // Half the region: the same divergence from the uniform density, scaled by (B / D)^2 with D halved.
  EXPECT_DOUBLE_EQ(evaluate(spread, evaluator(0.1, 0.5, false)).at("x") / spread_global, 4.0);
}

TEST(PedAnovaTest, TargetReplacesTheObjective) {
  // Maximised objective, but the target ranks by x itself: the smallest x are the best.
  TestStudy s({kMax});
  for (int i = 0; i < 20; ++i) s.add({static_cast<double>(i)}, {{"x", kUnit, i / 20.0}, {"y", kUnit, (i % 2) * 0.9}});
  TargetFunction by_y = [](const PersistedTrial& t) { return t.params.at("y"); };
  const ImportanceMap got = evaluate(s, evaluator(0.2), std::nullopt, &by_y);
  EXPECT_GT(got.at("y"), got.at("x"));
  const ImportanceMap by_objective = evaluate(s, evaluator(0.2));
  EXPECT_GT(by_objective.at("x"), by_objective.at("y"));
}

TEST(PedAnovaTest, FullRangeIntegerIsEvaluated) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  const Distribution full = IntDistribution{kLow, std::numeric_limits<std::int64_t>::max(), 1, false};
  TestStudy s;
  for (int i = 0; i < 40; ++i) {
    // Spread over the whole range, increasing with the objective.
    const double w = static_cast<double>(kLow) + i * (18446744073709551615.0 / 40.0);
    // Written straight into the storage: the study refuses integer bounds beyond 2**53 in magnitude, but
    // a storage may still hold them from elsewhere.
    s.add_raw(TrialStateValues::complete({static_cast<double>(i)}),
              {{"w", full, w}, {"y", kUnit, ((i * 7) % 40) / 40.0}});
  }
  const ImportanceMap got = evaluate(s, evaluator());
  EXPECT_GT(got.at("w"), 0.0);
  EXPECT_GT(got.at("w"), got.at("y"));
}

TEST(PedAnovaTest, TrialsWithAnotherNumberOfValuesAreLeftOut) {
  for (const std::vector<Direction>& directions : {std::vector<Direction>{kMin}, std::vector<Direction>{kMin, kMax}}) {
    SCOPED_TRACE(directions.size());
    TestStudy clean(directions), with_short(directions);
    for (TestStudy* s : {&clean, &with_short}) {
      for (int i = 0; i < 12; ++i) {
        std::vector<double> values(directions.size(), static_cast<double>(i));
        if (directions.size() == 2) values[1] = static_cast<double>((i * 5) % 12);
        s->add(values, {{"x", kUnit, i / 12.0}});
      }
    }
    // Complete trials without values, or with one value more or less than directions, as storages may hold
    // them when other programs write into the same file.
    with_short.add_raw(TrialStateValues::complete({}), {{"x", kUnit, 0.99}});
    with_short.add_raw(TrialStateValues::complete(std::vector<double>(directions.size() + 1, -1.0)),
                       {{"x", kUnit, 0.97}});
    if (directions.size() == 2) with_short.add_raw(TrialStateValues::complete({-1.0}), {{"x", kUnit, 0.98}});
    Result<ImportanceMap> got = evaluator().evaluate_with(with_short.study(), std::nullopt, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, evaluate(clean, evaluator()));
  }
}

// Values that other programs stored outside what their distribution holds cannot be placed on its grid:
// the trial counts as lacking those parameters, and the evaluation goes on.
TEST(PedAnovaTest, ValuesTheirDistributionDoesNotHoldCountAsAbsent) {
  const Distribution two_choices = CategoricalDistribution{2};
  TestStudy clean, with_bad;
  for (TestStudy* s : {&clean, &with_bad}) {
    for (int i = 0; i < 12; ++i) {
      s->add({static_cast<double>(i)}, {{"x", kUnit, i / 12.0}, {"c", two_choices, static_cast<double>(i % 2)}});
    }
  }
  clean.add_raw(TrialStateValues::complete({-1.0}));
  with_bad.add_raw(TrialStateValues::complete({-1.0}), {{"x", kUnit, 5.0}, {"c", two_choices, 7.0}});
  with_bad.add_raw(TrialStateValues::pruned(), {{"x", kUnit, kNaN}});  // not complete: never read
  const ImportanceMap want = evaluate(clean, evaluator(0.2));
  EXPECT_EQ(evaluate(with_bad, evaluator(0.2)), want);
}

}  // namespace
}  // namespace corvane
