#include "core/multi_objective/hypervolume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/check.h"
#include "core/rng.h"

namespace corvane::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
using Point = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double hypervolume(const Rows& rows, const Point& reference, bool assume_pareto) {
  return compute_hypervolume_with(row_views(rows), reference, assume_pareto);
}

// Counts the grid cells of side 1 dominated by some point; exact for integer points and reference.
double count_cells(const Rows& rows, const Point& reference) {
  const std::size_t n = reference.size();
  std::vector<int> cell(n, 0);
  double count = 0;
  for (;;) {
    for (const Point& p : rows) {
      bool covers = true;
      for (std::size_t d = 0; d < n; ++d) covers = covers && p[d] <= cell[d];
      if (covers) {
        ++count;
        break;
      }
    }
    std::size_t d = 0;
    while (d < n && ++cell[d] >= reference[d]) cell[d++] = 0;
    if (d == n) return count;
  }
}

TEST(HypervolumeTest, HandCheckedSets) {
  struct Case {
    const char* name;
    Rows rows;
    Point reference;
    double want;
  };
  const Case cases[] = {
      {"empty_with_empty_reference", {}, {}, 0.0},
      {"empty_with_nan_reference", {}, {kNaN, 1}, 0.0},
      {"all_rows_hold_nan", {{kNaN, 1}, {1, kNaN}}, {4, 4}, 0.0},
      {"nan_row_ignored", {{1, 1}, {kNaN, 0}}, {4, 4}, 9.0},
      {"one_point", {{1, 2, 3}}, {4, 4, 4}, 6.0},
      {"point_on_reference_adds_nothing", {{1, 1}, {0, 4}, {2, 0}, {3, 3}}, {4, 4}, 9.0 + 2.0},
      {"point_beyond_reference_adds_nothing", {{1, 1}, {5, 0}}, {4, 4}, 9.0},
      {"equal_points_count_once", {{1, 2}, {1, 2}, {1, 2}}, {3, 3}, 2.0},
      {"two_d_three_points", {{1, 3}, {2, 2}, {3, 1}}, {4, 4}, 6.0},
      {"three_d_sweep", {{1, 1, 3}, {1, 3, 1}, {3, 1, 1}}, {4, 4, 4}, 19.0},
      {"four_d_two_points", {{1, 1, 1, 1}, {2, 0, 2, 2}}, {3, 3, 3, 3}, 17.0},
      {"one_d", {{3}, {1}, {2}}, {4}, 3.0},
      {"dominated_point_filtered", {{1, 1}, {2, 2}, {3, 0}}, {4, 4}, 10.0},
      // Three dimensions, three points: the one on the reference plane is dropped before the sweep.
      {"three_d_drop_outside", {{1, 1, 3}, {1, 3, 1}, {0, 0, 4}}, {4, 4, 4}, 3 * 3 * 1 + 3 * 1 * 3 - 3 * 1 * 1},
      // Two points in three dimensions keep the one on the reference plane; it adds a zero box.
      {"three_d_two_points_keep_outside", {{1, 1, 3}, {0, 0, 4}}, {4, 4, 4}, 9.0},
      // A zero side makes a box empty even when another side is infinite (not NaN).
      {"minus_inf_box_with_zero_side", {{-kInf, 4}, {1, 1}}, {4, 4}, 9.0},
      {"minus_inf_box_with_zero_side_3d",
       {{-kInf, 1, 4}, {1, -kInf, 4}, {1, 1, 1}, {2, 2, 0}},
       {4, 4, 4},
       3 * 3 * 3 + 2 * 2 * 1},
      // The sweep meets an infinite strip before any point covers it.
      {"three_d_sweep_infinite_strip_still_empty", {{1, 1, 1}, {2, 2, 2}, {3, -kInf, 3}}, {4, 4, 4}, kInf},
      {"minus_inf_point_alone_with_zero_side", {{-kInf, 5}}, {4, 4}, 0.0},
      {"infinite_volume", {{-kInf, 1}}, {4, 4}, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool assume_pareto : {false, true}) {
      if (assume_pareto && std::string(c.name) == "dominated_point_filtered") continue;
      SCOPED_TRACE(assume_pareto ? "assume_pareto" : "filtered");
      EXPECT_EQ(hypervolume(c.rows, c.reference, assume_pareto), c.want);
    }
  }
}

// Random integer point sets of every path (two points, 2-D and 4-D recursion, 3-D sweep) against a count
// of the dominated unit cells.
TEST(HypervolumeTest, MatchesCellCountOnRandomIntegerSets) {
  Rng rng = Rng::seed_from_u64(7);
  for (std::size_t dim = 1; dim <= 4; ++dim) {
    for (std::size_t count : {2u, 3u, 5u, 9u}) {
      for (int repeat = 0; repeat < 5; ++repeat) {
        Rows rows(count, Point(dim));
        for (Point& p : rows) {
          for (double& v : p) v = static_cast<double>(rng.uniform_i64(0, 6));
        }
        const Point reference(dim, 6.0);
        SCOPED_TRACE(testing::Message() << "dim " << dim << " count " << count << " repeat " << repeat);
        EXPECT_EQ(hypervolume(rows, reference, false), count_cells(rows, reference));
      }
    }
  }
}

// The three-dimensional sweep on sets large enough to need every level of its front's index (beyond 64 and
// 4096 points), with many ties, repeats and dominated points; exact in integers.
TEST(HypervolumeTest, ThreeDimensionalSweepMatchesCellCountOnLargeSets) {
  Rng rng = Rng::seed_from_u64(8);
  for (std::size_t count : {100u, 5000u}) {
    for (bool assume_pareto : {false, true}) {
      SCOPED_TRACE(testing::Message() << "count " << count << (assume_pareto ? " assume_pareto" : ""));
      Rows rows(count, Point(3));
      for (Point& p : rows) {
        for (double& v : p) v = static_cast<double>(rng.uniform_i64(0, 11));  // 10 and 11: outside the box
      }
      const Point reference(3, 10.0);
      EXPECT_EQ(hypervolume(rows, reference, assume_pareto), count_cells(rows, reference));
    }
  }
}

TEST(HypervolumeTest, PreconditionsAreFatal) {
  struct Case {
    const char* name;
    Rows rows;
    Point reference;
    const char* message;
  };
  const Case cases[] = {
      {"empty_reference", {{1}}, {}, "reference_point must be non-empty"},
      {"nan_reference", {{1, 1, 1}}, {1, kNaN, kNaN}, "reference_point[1] is NaN"},
      {"row_length", {{1, 1}, {1, 1, 1}}, {2, 2}, "dim mismatch: loss_vals[1].len() == 3, expected 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { hypervolume(c.rows, c.reference, false); },
                testing::ThrowsMessage<InternalFault>(testing::HasSubstr(c.message)));
  }
}

TEST(InclusiveHvTest, Cases) {
  struct Case {
    const char* name;
    Point point;
    Point reference;
    double want;
  };
  const Case cases[] = {
      {"box", {1, 2}, {3, 5}, 6.0},
      {"reads_only_reference_length", {1, 2, 100}, {3, 5}, 6.0},
      {"negative_side_is_zero", {4, 2}, {3, 5}, 0.0},
      {"nan_side_is_zero", {kNaN, 2}, {3, 5}, 0.0},
      {"zero_side_beats_infinite_side", {-kInf, 5}, {3, 5}, 0.0},
      {"zero_side_first", {3, -kInf}, {3, 5}, 0.0},
      {"infinite_side", {-kInf, 4}, {3, 5}, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inclusive_hv(c.point, c.reference), c.want);
  }
}

}  // namespace
}  // namespace corvane::multi_objective
