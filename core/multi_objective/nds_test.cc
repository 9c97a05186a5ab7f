/*
 * Checks the non-dominated sort against hand-worked cases: ranks from
 * fast_non_dominated_sort_partial on both the two-coordinate sweep and the peeling path, the fatal
 * length check, the sort order of lex_sort_indices, the marking rules of lex_pareto_mark and the
 * filtering of pareto_front_indices. Rows are written as nested vectors and turned into views with
 * row_views before each call, so the vectors must outlive the views.
 */
#include "core/multi_objective/nds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/check.h"

namespace corvane::multi_objective {
namespace {

using Rows = std::vector<std::vector<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Identity positions 0 .. n-1, for calls that take every row in its given order.
std::vector<std::size_t> all_positions(std::size_t n) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = i;
  return positions;
}

TEST(FastNonDominatedSortPartialTest, Ranks) {
  struct Case {
    const char* name;
    Rows rows;
    std::size_t n_below;
    std::vector<std::size_t> want;
  };
  // In two_d, (1,3), (3,1) and both (2,2) form front 0; (2,3) is dominated by (2,2) and (3,3) by
  // (2,3), giving ranks 1 and 2. three_d adds a constant zero coordinate so the same fronts go
  // through peeling instead of the sweep.
  const Rows two_d = {{1, 3}, {2, 2}, {3, 1}, {2, 3}, {3, 3}, {2, 2}};
  const Rows three_d = {{1, 3, 0}, {2, 2, 0}, {3, 1, 0}, {2, 3, 0}, {3, 3, 0}, {2, 2, 0}};
  // With three coordinates and n_below 1 or 4 the first front already ranks four rows, so (2,3,0)
  // and (3,3,0) share rank 1. NaN rows take one past the highest clean rank, which is 0 when no
  // clean row remains.
  const Case cases[] = {
      {"empty", {}, 3, {}},
      {"two_coordinates_exact_whatever_n_below", two_d, 1, {0, 0, 0, 1, 2, 0}},
      {"two_coordinates_n_below_zero_still_exact", two_d, 0, {0, 0, 0, 1, 2, 0}},
      {"three_coordinates_stop_after_first_front", three_d, 1, {0, 0, 0, 1, 1, 0}},
      {"three_coordinates_first_front_already_enough", three_d, 4, {0, 0, 0, 1, 1, 0}},
      {"three_coordinates_all_fronts", three_d, 10, {0, 0, 0, 1, 2, 0}},
      {"three_coordinates_n_below_zero", three_d, 0, {0, 0, 0, 0, 0, 0}},
      {"one_coordinate_chain", {{3}, {1}, {2}, {1}}, 4, {2, 0, 1, 0}},
      {"four_coordinates", {{1, 1, 1, 1}, {2, 2, 2, 2}, {0, 3, 3, 3}, {2, 2, 2, 2}}, 4, {0, 1, 0, 1}},
      {"nan_row_ranks_last", {{1, kNaN, 0}, {2, 2, 0}, {3, 1, 0}}, 3, {1, 0, 0}},
      {"single_nan_row", {{kNaN, 1}}, 1, {0}},
      {"nan_rows_after_two_d_fronts", {{kNaN, 0}, {1, 1}, {2, 2}, {0, kNaN}}, 5, {2, 0, 1, 2}},
      {"infinities", {{-kInf, 5}, {0, -kInf}, {kInf, kInf}, {1, 1}}, 4, {0, 0, 2, 1}},
      // A zero of either sign is the same value: the row with +0.0 and a smaller second coordinate dominates
      // the one with -0.0, and the rows with equal zeros share their rank, in both ranking paths.
      {"signed_zero_two_d", {{-0.0, 1}, {0.0, 0}, {0.0, 1}}, 3, {1, 0, 1}},
      {"signed_zero_two_d_equal", {{-0.0, 1}, {-0.0, 2}, {0.0, 1}}, 3, {0, 1, 0}},
      {"signed_zero_peeling", {{-0.0, 1, 0}, {0.0, 0, 0}}, 2, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Row> rows = row_views(c.rows);
    EXPECT_EQ(fast_non_dominated_sort_partial(rows, c.n_below), c.want);
  }
}

TEST(FastNonDominatedSortPartialTest, UnequalRowLengthsAreFatal) {
  const Rows rows = {{1, 2}, {1, 2}, {1, 2, 3}};
  // The third row's length differs from row 0's, so the length check names row 2 and throws
  // InternalFault.
  EXPECT_THAT([&] { fast_non_dominated_sort_partial(row_views(rows), 3); },
              testing::ThrowsMessage<InternalFault>(
                  testing::HasSubstr("fast_non_dominated_sort_partial: row 2 has length 3 but row 0 has length 2")));
}

TEST(LexSortIndicesTest, OrdersByTotalOrderWithEqualZeros) {
  const Rows rows = {{1, kNaN}, {1, 2}, {-kInf, 0}, {1, -kInf}, {-kNaN, 9}, {0.0, 5}, {-0.0, 4}, {1, kInf}};
  const std::vector<Row> views = row_views(rows);
  std::vector<std::size_t> positions = all_positions(rows.size());
  lex_sort_indices(views, positions);
  // -NaN sorts first and +NaN last among the rows starting with 1; the two zeros compare equal, so
  // (-0.0, 4) comes before (0.0, 5) by its second coordinate.
  EXPECT_EQ(positions, (std::vector<std::size_t>{4, 2, 6, 5, 3, 1, 7, 0}));
}

TEST(LexParetoMarkTest, Cases) {
  struct Case {
    const char* name;
    Rows sorted_rows;
    bool remove_duplicates;
    std::vector<bool> want;
  };
  // Every comparison with NaN is false, so a NaN coordinate makes the later row neither better nor
  // worse: weak mode removes it, strict mode keeps it. Rows with no coordinates behave like equal
  // rows.
  const Case cases[] = {
      {"equal_rows_weak_keeps_first", {{1, 1}, {1, 1}}, true, {true, false}},
      {"equal_rows_strict_keeps_both", {{1, 1}, {1, 1}}, false, {true, true}},
      {"dominated_removed", {{1, 1}, {1, 2}, {2, 0}, {3, 3}}, false, {true, false, true, false}},
      {"nan_counts_as_equal_weak", {{1, 1}, {1, kNaN}}, true, {true, false}},
      {"nan_counts_as_equal_strict", {{1, 1}, {1, kNaN}}, false, {true, true}},
      {"no_coordinates_weak", {{}, {}, {}}, true, {true, false, false}},
      {"no_coordinates_strict", {{}, {}, {}}, false, {true, true, true}},
  };
  // Longer than any expected mask, so each call must resize it; a leftover entry would fail the
  // comparison.
  std::vector<bool> mask = {false, false, false, false, false, false, false};  // reused across calls
  std::vector<bool> alive;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Row> rows = row_views(c.sorted_rows);
    lex_pareto_mark(rows, all_positions(rows.size()), mask, alive, c.remove_duplicates);
    EXPECT_EQ(mask, c.want);
  }
}

TEST(ParetoFrontIndicesTest, DropsNanDominatedAndDuplicateRows) {
  const Rows rows = {{3, 1}, {1, kNaN}, {2, 2}, {1, 3}, {2, 2}, {2, 3}, {0, 4}, {5, 5}};
  const std::vector<Row> views = row_views(rows);
  // Only positions 1..7 are offered: (3, 1) at position 0 must not remove anything.
  const std::vector<std::size_t> offered = {1, 2, 3, 4, 5, 6, 7};
  // (1, NaN) is dropped; in lexicographic order the front is (0,4), (1,3) and one (2,2), while
  // (2,3) and (5,5) are dominated.
  const std::vector<std::size_t> front = pareto_front_indices(views, offered);
  ASSERT_EQ(front.size(), 3u);
  EXPECT_EQ(front[0], 6u);
  EXPECT_EQ(front[1], 3u);
  EXPECT_TRUE(front[2] == 2u || front[2] == 4u);  // one of the two equal rows
}

}  // namespace
}  // namespace corvane::multi_objective
