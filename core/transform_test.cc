/*
 * Tests the mapping between parameter values and a flat coordinate vector over one or more
 * distributions. It checks each parameter's raw bounds (padded by half a step when stepped, taken
 * in log space when log), encoded bounds of (0, 1) for each, untransform (coordinate to value,
 * with clamping and rounding onto the grid), transform (value to coordinate, unclamped),
 * coordinate order by name bytes, and error kinds and messages. The helper `one` builds a
 * transform over a single parameter named "p". The table tests run each case under SCOPED_TRACE,
 * so a failure names its case.
 */
#include "core/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

// The double just below 1.0: untransform never returns a float's upper bound, so coordinate 1.0 on
// flt(0, 1) gives this value instead of 1.
const double kBelowOne = 1.0 - std::ldexp(1.0, -53);
constexpr std::int64_t kExact = std::int64_t{1} << 53;  // the largest integer magnitude a double holds exactly

Distribution flt(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return FloatDistribution{low, high, step, log};
}
Distribution integer(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return IntDistribution{low, high, step, log};
}

// A transform over one parameter named "p"; every test reads its value back under that name.
SearchSpaceTransform one(const Distribution& d) {
  auto t = SearchSpaceTransform::make({{"p", d}});
  EXPECT_TRUE(t) << t.error().to_string();
  return *t;
}

// Raw bounds pad a stepped distribution by half a step on each side: integer(1, 5, 2) spans 1 - 1
// = 0 to 5 + 1 = 6, and flt(0, 1, 0.25) spans -0.125 to 1.125. Log distributions take the padded
// ends in log space, so integer(1, 8) spans ln 0.5 to ln 8.5.
TEST(SearchSpaceTransformTest, RawBounds) {
  struct Case {
    const char* name;
    Distribution d;
    double lo, hi;
  };
  const Case cases[] = {
      {"float", flt(0, 1), 0, 1},
      {"float_log", flt(1, 100, std::nullopt, true), 0, std::log(100.0)},
      {"float_step", flt(0, 1, 0.25), -0.125, 1.125},
      {"float_log_step_after_log", flt(1, 100, 0.5, true), -0.25, std::log(100.0) + 0.25},
      {"int", integer(1, 5, 2), 0, 6},
      {"int_log_step_before_log", integer(1, 8, 1, true), std::log(0.5), std::log(8.5)},
      // Half a step below 1 is 0: half the first cell's width in log space instead of ln 0.
      {"int_log_half_step_reaches_zero", integer(1, 9, 2, true), -std::log(3.0) / 2, std::log(10.0)},
      {"point", flt(2, 2), 2, 2},
  };
  // Bounds are compared exactly, so each expected end must be computed the same way the transform
  // computes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchSpaceTransform t = one(c.d);
    EXPECT_EQ(t.raw_bounds()[0], std::make_pair(c.lo, c.hi));
    EXPECT_EQ(t.encoded_bounds()[0], std::make_pair(0.0, 1.0));
  }
}

// A coordinate c maps to lo + c * (hi - lo) in raw space, then snaps to the grid. For example,
// flt(0, 1, 0.25) has raw bounds -0.125 to 1.125, so 0.3 gives 0.25, which is on the grid. On
// integer(1, 5, 2), 0.5 gives raw 3 and grid index (3 - 1) / 2 = 1, hence 3.
TEST(SearchSpaceTransformTest, Untransform) {
  struct Case {
    const char* name;
    Distribution d;
    double coordinate;
    double want;
  };
  const Case cases[] = {
      {"int_middle", integer(1, 5, 2), 0.5, 3},
      {"int_low_end_half_to_even", integer(1, 5, 2), 0.0, 1},  // round(-0.5) = -0
      {"int_quarter", integer(1, 5, 2), 0.25, 1},  // round(0.25) = 0
      {"int_high_end_half_to_even", integer(1, 5, 2), 1.0, 5},  // round(2.5) = 2
      {"int_clamped_above", integer(1, 5, 2), 3.0, 5},
      {"float_top_is_open", flt(0, 1), 1.0, kBelowOne},
      {"float_bottom", flt(0, 1), 0.0, 0.0},
      {"float_clamped_above", flt(0, 1), 1.5, kBelowOne},
      {"float_clamped_below", flt(0, 1), -0.5, 0.0},
      {"float_step_reaches_high", flt(0, 1, 0.25), 1.0, 1.0},  // round(4.5) = 4
      {"float_step_snaps", flt(0, 1, 0.25), 0.3, 0.25},
      {"point_any_coordinate", flt(2, 2), 0.9, 2},
      {"float_log_clamped_below_high", flt(1, 100, std::nullopt, true), 1.0, std::nextafter(100.0, 0.0)},
      {"int_log_rounds", integer(1, 8, 1, true), 1.0, 8},
      // e**y is about 27.57: on the grid 1, 3, 5, ... the nearest value is 27.
      {"int_log_stepped_on_the_grid", integer(1, 99, 2, true), 0.75, 27},
      {"float_log_stepped_on_the_grid", flt(1, 100, 0.5, true), 0.5, 10},
      // y is 5404319552844592 and 1801439850948194: in doubles, y - low passes 2**53 and loses its last
      // bit, which lands the first off the grid -kExact + 1 + 7k and the second on the farther point.
      {"widest_stepped_int_on_the_grid", integer(-kExact + 1, kExact - 7, 7), 0.8, 5404319552844594},
      {"widest_stepped_int_nearest_point", integer(-kExact + 1, kExact - 7, 7), 0.6, 1801439850948196},
  };
  // Each value is compared exactly, so the expected values pin down the rounding direction at ties
  // and at the open upper end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto values = one(c.d).untransform({c.coordinate});
    ASSERT_TRUE(values) << values.error().to_string();
    EXPECT_EQ(values->at("p"), c.want);
  }
}

// Transform is the inverse map (raw - lo) / (hi - lo). flt(0, 1, 0.25) maps 0 to 0.125 / 1.25 =
// 0.1, and integer(1, 5, 2) maps 3 to 3 / 6 = 0.5. A point distribution gives 0.5 for any value,
// and names outside the search space, like "unused", add no coordinate.
TEST(SearchSpaceTransformTest, Transform) {
  struct Case {
    const char* name;
    Distribution d;
    double value;
    double want;
  };
  const Case cases[] = {
      {"int_middle", integer(1, 5, 2), 3, 0.5},
      {"point_any_value", flt(2, 2), 17, 0.5},
      {"outside_not_clamped", flt(0, 1), 2, 2},
      {"float_step_low_end", flt(0, 1, 0.25), 0, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto coordinates = one(c.d).transform({{"p", c.value}, {"unused", 1.0}});
    ASSERT_TRUE(coordinates) << coordinates.error().to_string();
    ASSERT_EQ(coordinates->size(), 1u);
    EXPECT_DOUBLE_EQ((*coordinates)[0], c.want);
  }
}

// Raw bounds are 0 to ln 100, so coordinate 0.5 is ln 10, giving 10. exp and log round, so the
// check allows 1e-12.
TEST(SearchSpaceTransformTest, LogFloatRoundTrip) {
  SearchSpaceTransform t = one(flt(1, 100, std::nullopt, true));
  EXPECT_NEAR(t.untransform({0.5})->at("p"), 10.0, 1e-12);
  EXPECT_NEAR((*t.transform({{"p", 10.0}}))[0], 0.5, 1e-12);
}

// Names sort by their bytes, so uppercase "B" comes before every lowercase name and "a" before
// "ab". Transform writes each value at its name's position in that order, whatever order the map
// lists them in.
TEST(SearchSpaceTransformTest, CoordinatesFollowNameBytes) {
  auto t = SearchSpaceTransform::make({{"b", flt(0, 1)}, {"a", flt(0, 1)}, {"ab", flt(0, 1)}, {"B", flt(0, 1)}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->param_names(), (std::vector<std::string>{"B", "a", "ab", "b"}));
  auto coordinates = t->transform({{"a", 0.1}, {"ab", 0.2}, {"b", 0.3}, {"B", 0.4}});
  EXPECT_EQ(*coordinates, (std::vector<double>{0.4, 0.1, 0.2, 0.3}));
}

// Both make and the conversions report kinds and exact messages. The message for categorical
// parameters names "c" only, though "d" is categorical too.
TEST(SearchSpaceTransformTest, Errors) {
  auto empty = SearchSpaceTransform::make({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::kUnsupportedSearchSpace);
  EXPECT_EQ(empty.error().message(), "Cannot transform an empty search space");

  auto categorical = SearchSpaceTransform::make(
      {{"c", CategoricalDistribution{2}}, {"a", flt(0, 1)}, {"d", CategoricalDistribution{3}}});
  ASSERT_FALSE(categorical);
  EXPECT_EQ(categorical.error().kind(), ErrorKind::kUnsupportedSearchSpace);
  EXPECT_EQ(categorical.error().message(), "Categorical distribution is not supported: c");

  auto t = SearchSpaceTransform::make({{"a", flt(0, 1)}, {"b", flt(0, 1)}, {"c", integer(0, 3)}});
  ASSERT_TRUE(t);
  auto missing = t->transform({{"a", 0.5}, {"c", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(missing.error().message(), "Parameter configuration is missing: b");
  auto count = t->untransform({0.5, 0.5});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(count.error().message(), "Expected 3 transformed parameters, got 2");
}

// Nothing refuses inverted or NaN bounds before the transform is used; it must answer without crashing.
TEST(SearchSpaceTransformTest, BrokenBoundsDoNotCrash) {
  // Cases: inverted float bounds, a NaN low, inverted stepped bounds, inverted int bounds, a log
  // float with a negative low, and a log int with a low of 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Distribution cases[] = {
      flt(1, 0), flt(nan, 1), flt(1, 0, 0.5), integer(5, 1), flt(-1, 1, std::nullopt, true), integer(0, 1, 1, true)};
  for (const Distribution& d : cases) {
    SCOPED_TRACE(d.debug_string());
    SearchSpaceTransform t = one(d);
    // Each coordinate must yield a value, not merely avoid crashing, including both ends of the
    // encoded range.
    for (double coordinate : {0.0, 0.5, 1.0}) EXPECT_TRUE(t.untransform({coordinate}));
    EXPECT_TRUE(t.transform({{"p", 0.5}}));
  }
}

}  // namespace
}  // namespace corvane
