/*
 * Checks how observations are split into a below set of gamma positions and an above set. Feasible
 * rows are placed first, ranked by non-dominated sorting, and subset selection with a reference
 * point cuts the boundary front. Infeasible rows follow, smallest violation first. Each test runs
 * a table of cases under SCOPED_TRACE: hand-checked splits, inputs that must throw InternalFault
 * with a given message, and the infeasible-only split. One further test reads back the
 * subset-selection cache entry that a split leaves behind.
 */
#include "core/multi_objective/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/check.h"
#include "core/multi_objective/hssp.h"

namespace corvane::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Positions = std::vector<std::size_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Direction kMin = Direction::kMinimize;
constexpr Direction kMax = Direction::kMaximize;

// A feasible row carries violation 0. violated(by) marks an infeasible row whose size of violation
// is by, and that size decides the order among infeasible rows.
Feasibility ok() { return {true, 0.0}; }
Feasibility violated(double by) { return {false, by}; }

// Wraps the split over row_views of the table, so cases can be written as nested vectors. gamma is
// how many positions must end up in below.
SplitIndices split(const Rows& values, const std::vector<Feasibility>& feasibility,
                   const std::vector<Direction>& directions, std::size_t gamma) {
  return split_observation_indices_for_multi_objective(row_views(values), feasibility, directions, gamma);
}

// Takes the vector by value and returns it sorted, so the caller's vector is left untouched.
Positions sorted(Positions positions) {
  std::sort(positions.begin(), positions.end());
  return positions;
}

TEST(SplitForMultiObjectiveTest, HandCheckedSplits) {
  struct Case {
    const char* name;
    Rows values;
    std::vector<Feasibility> feasibility;
    std::vector<Direction> directions;
    std::size_t gamma;
    Positions below;
    Positions above;
  };
  // In each case, below and above hold positions into values. For example,
  // "infeasible_fill_the_rest" has two feasible rows (0 and 3) and gamma 3. The third place goes
  // to the smaller violation, 0.1 at position 2, which leaves position 1 (violation 0.5) above. In
  // "more_feasible_than_gamma", the three feasible rows fill both places, and row 2 and the
  // infeasible row 1 go above.
  const Case cases[] = {
      {"empty", {}, {}, {kMin, kMin}, 0, {}, {}},
      {"gamma_n_takes_infeasible_too", {{1, 1}, {2, 2}}, {violated(1), ok()}, {kMin, kMin}, 2, {0, 1}, {}},
      {"gamma_zero_feasible_first",
       {{1, 1}, {2, 2}, {3, 3}, {0, 0}},
       {violated(1), ok(), violated(2), ok()},
       {kMin, kMin},
       0,
       {},
       {1, 3, 0, 2}},
      // First front (1, 5), (2, 2), (5, 1) is cut with the reference (5.5, 5.5).
      {"boundary_front_cut",
       {{1, 5}, {2, 2}, {5, 1}, {3, 3}, {4, 4}},
       {ok(), ok(), ok(), ok(), ok()},
       {kMin, kMin},
       2,
       {1, 0},
       {2, 3, 4}},
      // Loss rows (-5, 5) and (-2, 2); reference (-1.8, 5.5).
      {"maximised_objective", {{5, 5}, {2, 2}}, {ok(), ok()}, {kMax, kMin}, 1, {0}, {1}},
      // All four share rank 0: -inf first, then the subset selection over (1, 1), (2, 0) with reference
      // (2.2, 1.1) picks (2, 0); +inf would come last.
      {"infinities_in_boundary_front",
       {{-kInf, 3}, {1, 1}, {2, 0}, {kInf, -1}},
       {ok(), ok(), ok(), ok()},
       {kMin, kMin},
       2,
       {0, 2},
       {1, 3}},
      {"plus_inf_taken_after_finite", {{kInf, -1}, {1, 1}, {2, 0}}, {ok(), ok(), ok()}, {kMin, kMin}, 2, {1, 2}, {0}},
      // The worst second objective is 0, so its reference coordinate is 1e-12 rather than 0. After (2, -1, 2)
      // that leaves (0, 0, 0.5) the larger gain; with 0 the two zero rows would add nothing and the first would
      // win the tie.
      {"zero_worst_value",
       {{1, 0, 0}, {0, 0, 0.5}, {2, -1, 2}},
       {ok(), ok(), ok()},
       {kMin, kMin, kMin},
       2,
       {2, 1},
       {0}},
      // Rows holding a NaN rank after every number.
      {"nan_objective_ranks_last", {{kNaN, 0}, {3, 3}, {1, 4}}, {ok(), ok(), ok()}, {kMin, kMin}, 2, {1, 2}, {0}},
      {"more_feasible_than_gamma",
       {{1, 1}, {0, 0}, {2, 2}, {0, 0}},
       {ok(), violated(0.5), ok(), ok()},
       {kMin, kMin},
       2,
       {3, 0},
       {2, 1}},
      {"infeasible_fill_the_rest",
       {{1, 1}, {0, 0}, {2, 2}, {0, 0}},
       {ok(), violated(0.5), violated(0.1), ok()},
       {kMin, kMin},
       3,
       {0, 3, 2},
       {1}},
      {"only_infeasible", {{1}, {1}, {1}}, {violated(3), violated(1), violated(2)}, {kMin}, 1, {1}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitIndices got = split(c.values, c.feasibility, c.directions, c.gamma);
    // Within the feasible and the infeasible part the order carries no meaning.
    EXPECT_EQ(sorted(got.below), sorted(c.below));
    EXPECT_EQ(sorted(got.above), sorted(c.above));
    // With gamma zero every row lands in above, and its order is checked exactly: feasible rows
    // come before infeasible ones. In "gamma_zero_feasible_first" that order is {1, 3, 0, 2}.
    if (c.gamma == 0) {
      EXPECT_EQ(got.above, c.above);
    }
  }
}

TEST(SplitForMultiObjectiveTest, LossRowsHaveNoNegativeZero) {
  // Maximising a 0 negates it to -0.0; the rows handed on must hold +0.0, or sorting them by total order
  // could put (-0.0, 1) before (+0.0, 0), which dominates it.
  test_set_hss_cache_entry(std::nullopt);
  split({{0, 1, 1}, {-1, 0, 2}, {-2, 2, 0}, {5, 5, 5}}, {ok(), ok(), ok(), ok()}, {kMax, kMin, kMin}, 2);
  const std::optional<HssCacheEntry> entry = test_hss_cache_entry();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(
      std::count_if(entry->points.begin(), entry->points.end(), [](double v) { return v == 0.0 && std::signbit(v); }),
      0);
  // Three zeros are expected: the negated first entry of row 0, plus the zero in row 1's second
  // column and the zero in row 2's third column.
  EXPECT_EQ(std::count(entry->points.begin(), entry->points.end(), 0.0), 3);
}

// Each broken input must throw InternalFault whose message contains the given text, instead of
// returning a split.
TEST(SplitForMultiObjectiveTest, BrokenPreconditionsAreFatal) {
  struct Case {
    const char* name;
    Rows values;
    std::vector<Feasibility> feasibility;
    std::size_t gamma;
    const char* message;
  };
  const Case cases[] = {
      {"length_mismatch", {{1, 1}, {2, 2}}, {ok()}, 1, "values and feasibles_violations must have the same length"},
      {"gamma_too_large", {{1, 1}}, {ok()}, 2, "gamma must be less than or equal to the number of trials"},
      {"nan_violation_at_cut",
       {{1, 1}, {1, 1}, {1, 1}},
       {violated(1), violated(kNaN), violated(2)},
       1,
       "constraint is non-Nan value"},
      {"unequal_feasible_rows",
       {{1, 1}, {1, 1, 1}},
       {ok(), ok()},
       1,
       "fast_non_dominated_sort_partial: row 1 has length 3 but row 0 has length 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(
        [&] {
          // The same three directions are passed to every case.
          split(c.values, c.feasibility, {kMin, kMin, kMin}, c.gamma);
        },
        testing::ThrowsMessage<InternalFault>(testing::HasSubstr(c.message)));
  }
}

// split_infeasible_observation_indices receives (position, violation) items and puts the n_below
// smallest violations in below. In "larger_set", the four smallest violations are 0, 1, 2 and 3,
// at positions 9, 2, 6 and 4.
TEST(SplitInfeasibleTest, SmallestViolationsGoBelow) {
  struct Case {
    const char* name;
    std::vector<double> violations;
    std::size_t n_below;
    Positions below;
  };
  const Case cases[] = {
      {"room_for_one", {3.0, 1.0, 2.0}, 1, {1}},
      {"room_for_two", {3.0, 1.0, 2.0}, 2, {1, 2}},
      {"room_for_none_nan_passes", {kNaN, 1.0}, 0, {}},
      {"room_for_all_nan_passes", {kNaN, 1.0}, 2, {0, 1}},
      {"empty", {}, 0, {}},
      {"larger_set", {5, 9, 1, 7, 3, 8, 2, 6, 4, 0}, 4, {2, 4, 6, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InfeasibleItem> items;
    for (std::size_t i = 0; i < c.violations.size(); ++i) items.push_back({i, c.violations[i]});
    const SplitIndices got = split_infeasible_observation_indices(items, c.n_below);
    EXPECT_EQ(sorted(got.below), c.below);
    // No position may be lost: below and above together must hold one position for each violation
    // given.
    EXPECT_EQ(got.below.size() + got.above.size(), c.violations.size());
    Positions all = got.below;
    all.insert(all.end(), got.above.begin(), got.above.end());
    EXPECT_EQ(sorted(all).size(), c.violations.size());
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
  }
}

}  // namespace
}  // namespace corvane::multi_objective
