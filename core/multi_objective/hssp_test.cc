#include "core/multi_objective/hssp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/check.h"
#include "core/multi_objective/hypervolume.h"
#include "core/rng.h"

namespace corvane::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::size_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Labels select(const Rows& points, const Labels& labels, const std::vector<double>& reference, std::size_t k) {
  return hypervolume_subset_selection(row_views(points), labels, reference, k);
}

TEST(HypervolumeSubsetSelectionTest, HandCheckedSets) {
  struct Case {
    const char* name;
    Rows points;
    Labels labels;
    std::vector<double> reference;
    std::size_t k;
    Labels want;
  };
  const Rows square = {{1, 4}, {2, 2}, {4, 1}, {3, 3}};
  const Case cases[] = {
      {"k_zero", {{1, 1}}, {4}, {2, 2}, 0, {}},
      {"no_points", {}, {}, {2, 2}, 3, {}},
      {"k_at_least_n_keeps_input_order", {{3, kNaN}, {1, 1}}, {8, 9}, {4, 4}, 2, {8, 9}},
      {"nan_reference_first_k", {{3, 3}, {1, 1}, {2, 2}}, {0, 1, 2}, {kNaN, 4}, 2, {0, 1}},
      {"nan_points_come_last", {{1, kNaN}, {2, 2}, {1, 3}}, {5, 6, 7}, {4, 4}, 2, {6, 7}},
      {"nan_points_fill_up", {{kNaN, 1}, {2, 2}, {1, kNaN}}, {5, 6, 7}, {4, 4}, 2, {6, 5}},
      {"two_d_k2", square, {10, 11, 12, 13}, {5, 5}, 2, {11, 10}},
      // The tie between 10 and 12 in the second step goes to the smaller first coordinate.
      {"two_d_k3_tie", square, {10, 11, 12, 13}, {5, 5}, 3, {11, 10, 12}},
      // Infinite coordinates leave the exact two-coordinate greedy for the general one. The infinite point's
      // box has a zero side; after (2, 2) both gains are 0 and the first place in the candidate list wins.
      {"two_d_infinite_point", {{-kInf, 4}, {2, 2}, {3, 3}}, {0, 1, 2}, {4, 4}, 2, {1, 0}},
      {"three_d", {{1, 1, 3}, {1, 3, 1}, {3, 1, 1}, {2, 2, 2}}, {0, 1, 2, 3}, {4, 4, 4}, 2, {0, 1}},
      // After the first choice every contribution is 0; the last candidate has moved into the freed place.
      {"three_d_zero_contributions", {{1, 1, 1}, {2, 2, 2}, {2, 2, 3}, {3, 3, 3}}, {0, 1, 2, 3}, {4, 4, 4}, 2, {0, 3}},
      // (0, 3, 3, 3) alone covers 36, (3, 0, 3, 3) 36 of which 0 overlap the first, (1, 1, 1, 1) 81.
      {"four_d", {{3, 0, 3, 3}, {1, 1, 1, 1}, {0, 3, 3, 3}}, {0, 1, 2}, {4, 4, 4, 4}, 2, {1, 0}},
      {"rows_longer_than_reference",
       {{1, 4, 9}, {2, 2, 9}, {4, 1, 9}, {3, 3, 9}},
       {10, 11, 12, 13},
       {5, 5},
       2,
       {11, 10}},
      // An infinite chosen volume makes every later bound infinite: the rest follow in candidate-list order.
      {"infinite_volume", {{-kInf, 1, 1}, {1, 2, 1}, {2, 1, 1}, {3, 3, 3}}, {0, 1, 2, 3}, {4, 4, 4}, 3, {0, 3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_set_hss_cache_entry(std::nullopt);
    EXPECT_EQ(select(c.points, c.labels, c.reference, c.k), c.want);
  }
}

// Distinct points on a grid: coordinate j of a point is level[j][t] for a step count t >= 1, the step counts
// of a point summing to 20. Levels rise with t, so no point dominates another, yet points often share a
// coordinate; levels are uneven, so that no two points add the same volume by symmetry, and no binary
// fractions, so that volumes are rounded. Coordinates stay below 1.03.
Rows grid_front(std::uint64_t seed, std::size_t n, std::size_t dim) {
  constexpr std::int64_t kSteps = 20;
  Rng rng = Rng::seed_from_u64(seed);
  std::vector<std::vector<double>> level(dim, std::vector<double>(kSteps + 1));
  for (std::vector<double>& axis : level) {
    for (std::size_t t = 0; t < axis.size(); ++t) axis[t] = 0.05 * static_cast<double>(t) + rng.uniform_f64(0, 0.025);
  }
  Rows points;
  while (points.size() < n) {
    std::vector<double> p(dim);
    std::int64_t rest = kSteps;
    for (std::size_t j = 0; j + 1 < dim; ++j) {
      const std::int64_t t = rng.uniform_i64(1, 12);
      p[j] = level[j][static_cast<std::size_t>(t)];
      rest -= t;
    }
    if (rest < 1) continue;
    p[dim - 1] = level[dim - 1][static_cast<std::size_t>(rest)];
    if (std::find(points.begin(), points.end(), p) == points.end()) points.push_back(p);
  }
  return points;
}

// Points that add exactly nothing once the front is chosen (repeats of front points, points a front point
// weakly dominates, points outside the reference box) tie at zero, whatever the rounding of the volumes. Put
// ahead of the front, with the first of them never a repeat, they must not change which front points are
// chosen or in which order (a repeat may stand in for its original), and the first point comes next: it
// never left the first place of the candidate list.
TEST(HypervolumeSubsetSelectionTest, PointsAddingNothingTieAndTheEarliestWins) {
  // Front point `of` with coordinate `axis` raised by `raise` (0: a repeat); or, when `past` is not NaN, a
  // point below the whole front in every coordinate but `axis`, which is `past` beyond the reference.
  struct Extra {
    std::size_t of, axis;
    double raise, past;
  };
  auto repeat = [](std::size_t of) { return Extra{of, 0, 0.0, kNaN}; };
  auto raised = [](std::size_t of, std::size_t axis, double raise) { return Extra{of, axis, raise, kNaN}; };
  auto beyond = [](std::size_t axis, double past) { return Extra{0, axis, 0.0, past}; };
  struct Case {
    const char* name;
    std::size_t dim, front_size;
    double reference;  // in every coordinate
    std::vector<Extra> extras;
  };
  const Case cases[] = {
      {"three_d_repeats",
       3,
       40,
       1.1,
       {beyond(2, 0.0), repeat(3), repeat(0), repeat(17), repeat(3), repeat(25), repeat(8), repeat(39)}},
      {"three_d_weakly_dominated",
       3,
       40,
       1.1,
       {raised(0, 0, 0.01), raised(5, 2, 0.2), raised(7, 2, 0.03), raised(21, 1, 0.001), raised(30, 2, 0.1),
        raised(12, 0, 0.02)}},
      {"three_d_mixed",
       3,
       40,
       1.1,
       {beyond(1, 0.0), raised(3, 2, 0.05), repeat(3), raised(6, 1, 0.3), beyond(0, 0.9), repeat(6), repeat(1)}},
      {"one_d", 1, 1, 3.0, {raised(0, 0, 0.02), repeat(0), raised(0, 0, 0.03), beyond(0, 0.0), raised(0, 0, 0.07)}},
      // The infinite coordinate leaves the exact two-coordinate greedy for the general one.
      {"two_d_beside_an_infinite_point",
       2,
       10,
       3.0,
       {raised(4, 1, 0.01), repeat(0), repeat(6), raised(2, 0, 0.4), beyond(1, kInf), repeat(9)}},
      {"four_d",
       4,
       40,
       1.1,
       {raised(0, 3, 0.02), repeat(4), raised(7, 1, 0.001), repeat(2), beyond(2, 0.0), repeat(30)}},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << " seed " << seed);
      const std::vector<double> reference(c.dim, c.reference);
      const Rows front = grid_front(seed, c.front_size, c.dim);
      Rows points;
      for (const Extra& e : c.extras) {
        std::vector<double> p = front[e.of];
        p[e.axis] += e.raise;
        if (!std::isnan(e.past)) {
          std::fill(p.begin(), p.end(), 0.01);
          p[e.axis] = c.reference + e.past;
        }
        points.push_back(p);
      }
      points.insert(points.end(), front.begin(), front.end());
      Labels labels(points.size());
      for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = i;

      // The front in the order chosen without the extra points.
      Labels front_labels(front.size());
      for (std::size_t i = 0; i < front.size(); ++i) front_labels[i] = i;
      Labels front_order = select(front, front_labels, reference, front.size() - 1);
      for (std::size_t i : front_labels) {
        if (std::find(front_order.begin(), front_order.end(), i) == front_order.end()) front_order.push_back(i);
      }
      Rows want;
      for (std::size_t i : front_order) want.push_back(front[i]);

      test_set_hss_cache_entry(std::nullopt);
      const Labels got = select(points, labels, reference, front.size() + 1);
      ASSERT_EQ(got.size(), front.size() + 1);
      Rows got_rows;
      for (std::size_t i = 0; i < front.size(); ++i) got_rows.push_back(points[got[i]]);
      EXPECT_EQ(got_rows, want);
      EXPECT_EQ(got.back(), 0u);
    }
  }
}

TEST(HypervolumeSubsetSelectionTest, CountMismatchIsFatal) {
  EXPECT_THROW(select({{1, 1}, {2, 2}}, {0}, {3, 3}, 1), InternalFault);
}

// The greedy choice: every step takes the point with the largest exact gain, on random sets of each path.
TEST(HypervolumeSubsetSelectionTest, EachStepTakesTheLargestGain) {
  Rng rng = Rng::seed_from_u64(11);
  for (std::size_t dim = 2; dim <= 4; ++dim) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      SCOPED_TRACE(testing::Message() << "dim " << dim << " repeat " << repeat);
      const std::size_t n = 12;
      const std::size_t k = 5;
      Rows points(n, std::vector<double>(dim));
      Labels labels(n);
      for (std::size_t i = 0; i < n; ++i) {
        labels[i] = 100 + i;
        for (double& v : points[i]) v = rng.uniform_f64(0.0, 1.0);
      }
      const std::vector<double> reference(dim, 1.0);
      const Labels chosen = select(points, labels, reference, k);
      ASSERT_EQ(chosen.size(), k);
      Rows so_far;
      for (std::size_t label : chosen) {
        const double base = compute_hypervolume_with(row_views(so_far), reference, false);
        double best_gain = -1.0;
        for (const std::vector<double>& p : points) {
          Rows with = so_far;
          with.push_back(p);
          best_gain = std::max(best_gain, compute_hypervolume_with(row_views(with), reference, false) - base);
        }
        so_far.push_back(points[label - 100]);
        const double gain = compute_hypervolume_with(row_views(so_far), reference, false) - base;
        EXPECT_NEAR(gain, best_gain, 1e-12);
      }
    }
  }
}

TEST(HssCacheTest, AnswersOnlyBitIdenticalCalls) {
  const Rows points = {{1, 4}, {2, 2}, {4, 1}, {0.0, 3}};
  const Labels labels = {10, 11, 12, 13};
  const std::vector<double> reference = {5, 5};
  const Labels computed = select(points, labels, reference, 2);
  const std::optional<HssCacheEntry> stored = test_hss_cache_entry();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->points, (std::vector<double>{1, 4, 2, 2, 4, 1, 0, 3}));
  EXPECT_EQ(stored->indices, labels);
  EXPECT_EQ(stored->reference, reference);
  EXPECT_EQ(stored->result, computed);
  EXPECT_EQ(stored->k, 2u);

  // Plant a result no computation gives: a call that matches returns it; any difference recomputes.
  struct Case {
    const char* name;
    Rows points;
    Labels labels;
    std::vector<double> reference;
    std::size_t k;
    bool hit;
  };
  const Case cases[] = {
      {"identical", points, labels, reference, 2, true},
      {"other_label", points, {10, 11, 12, 14}, reference, 2, false},
      {"other_k", points, labels, reference, 3, false},
      {"minus_zero", {{1, 4}, {2, 2}, {4, 1}, {-0.0, 3}}, labels, reference, 2, false},
      {"other_reference", points, labels, {5, 6}, 2, false},
      {"longer_rows", {{1, 4, 0}, {2, 2, 0}, {4, 1, 0}, {0.0, 3, 0}}, labels, reference, 2, false},
  };
  const Labels planted = {99, 98};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HssCacheEntry entry = *stored;
    entry.result = planted;
    test_set_hss_cache_entry(entry);
    const Labels got = select(c.points, c.labels, c.reference, c.k);
    EXPECT_EQ(got == planted, c.hit);
    const std::optional<HssCacheEntry> after = test_hss_cache_entry();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->result, got);  // a miss replaces the entry
  }
}

TEST(HssCacheTest, EarlyExitsLeaveTheEntryAndNanPointsStoreTheInnerCall) {
  const Rows points = {{1, 4}, {2, 2}, {4, 1}};
  const Labels labels = {0, 1, 2};
  select(points, labels, {5, 5}, 2);
  const std::optional<HssCacheEntry> before = test_hss_cache_entry();

  select(points, labels, {5, 5}, 0);
  select(points, labels, {5, 5}, 3);
  select(points, labels, {kNaN, 5}, 2);
  ASSERT_TRUE(test_hss_cache_entry().has_value());
  EXPECT_EQ(test_hss_cache_entry()->result, before->result);
  EXPECT_EQ(test_hss_cache_entry()->k, before->k);

  // With a NaN point the call selects among the others, and that inner call is what gets stored.
  select({{1, 4}, {kNaN, 0}, {2, 2}, {4, 1}}, {7, 8, 9, 6}, {5, 5}, 2);
  const std::optional<HssCacheEntry> inner = test_hss_cache_entry();
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->indices, (Labels{7, 9, 6}));
  EXPECT_EQ(inner->k, 2u);
}

}  // namespace
}  // namespace corvane::multi_objective
