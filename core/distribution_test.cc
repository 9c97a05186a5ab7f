/*
 * Table-driven tests of the distribution helpers, one TEST per function. Each test lists named
 * cases, runs the function on each case under SCOPED_TRACE so that a failure names its case, and
 * compares the result with the expected value. They cover compatibility between a recorded and a
 * next distribution, the validation messages of sampling_fault, single-value detection, debug
 * text, equality, aligning a stepped high to its grid, counting float steps, snapping values to
 * the grid in doubles and in whole numbers, and truncating internal values. The helpers flt,
 * integer and cat build float, integer and categorical distributions with short argument lists.
 */
#include "core/distribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

// Any comparison with NaN is false, so the cases with a NaN bound test how each function treats a
// range that has no order.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The int64 extremes drive the overflow cases. kI64Min lies far beyond the exact range, and
// kI64Max - kI64Min does not fit in int64.
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
const double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kExact = std::int64_t{1} << 53;  // the largest integer magnitude a double holds exactly

// The fields are in the order low, high, step, log. An absent step means a continuous range with
// no grid.
Distribution flt(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return FloatDistribution{low, high, step, log};
}
// The default step of 1 gives the ordinary integer grid.
Distribution integer(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return IntDistribution{low, high, step, log};
}
// A categorical is described by its number of choices alone.
Distribution cat(std::size_t n) { return CategoricalDistribution{n}; }

// Only the kind, the log flag and, for categoricals, the cardinality matter. For example, [0, 1]
// and [-5, 5] with step 0.5 are compatible, but a different log flag or a different cardinality is
// not.
TEST(DistributionTest, CheckCompatibility) {
  struct Case {
    const char* name;
    Distribution recorded, next;
    bool compatible;
  };
  const Case cases[] = {
      {"float_bounds_and_step_ignored", flt(0, 1), flt(-5, 5, 0.5), true},
      {"float_log_differs", flt(0, 1), flt(0, 1, std::nullopt, true), false},
      {"int_bounds_and_step_ignored", integer(0, 10), integer(3, 4, 2), true},
      {"int_log_differs", integer(1, 10, 1, true), integer(1, 10), false},
      {"int_against_float", integer(0, 1), flt(0, 1), false},
      {"categorical_same_cardinality", cat(3), cat(3), true},
      {"categorical_other_cardinality", cat(3), cat(4), false},
      {"categorical_against_int", cat(2), integer(0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check is called on the recorded distribution with the next one as argument. Only this
    // direction is tested, so symmetry is not covered here.
    Status status = c.recorded.check_compatibility(c.next);
    EXPECT_EQ(status.ok(), c.compatible);
    // An incompatible pair carries only its kind; the message is empty.
    if (!status) {
      EXPECT_EQ(status.error().kind(), ErrorKind::kIncompatibleDistribution);
      EXPECT_EQ(status.error().message(), "");
    }
  }
}

// sampling_fault gives nullopt for a distribution that can be sampled, else a message naming the
// parameter. The cases also fix the order of the checks. A reversed range is reported before a bad
// step, finite bounds before a log scale, and a reversed int range before the 2**53 limit.
TEST(DistributionTest, SamplingFault) {
  struct Case {
    const char* name;
    Distribution d;
    std::optional<std::string> want;  // for the parameter "x"
  };
  // The largest double is about 1.797e308. So -1.7e308..1.7e308 has an infinite width and fails.
  // Width 1.6e308 passes, but adding a step of 4e307 gives 2.0e308, which overflows. A 5e-324 step
  // adds nothing and passes. For ints, kExact + 1 = 9007199254740993 is just past the limit.
  const Case cases[] = {
      {"float", flt(0.5, 1, 0.25, true), std::nullopt},
      {"float_point", flt(2, 2), std::nullopt},
      {"float_reversed", flt(1, 0), "Invalid range for parameter 'x': expected low <= high, got low=1 and high=0."},
      {"float_nan_low", flt(kNaN, 1), "Invalid range for parameter 'x': expected low <= high, got low=NaN and high=1."},
      {"float_log_at_zero", flt(0, 1, std::nullopt, true),
       "Invalid range for parameter 'x': a log scale needs low > 0, got low=0."},
      {"float_step_zero", flt(0, 1, 0.0), "Invalid step for parameter 'x': expected a step above 0, got 0."},
      {"float_step_nan", flt(0, 1, kNaN), "Invalid step for parameter 'x': expected a step above 0, got NaN."},
      {"float_range_before_step", flt(1, 0, -1.0),
       "Invalid range for parameter 'x': expected low <= high, got low=1 and high=0."},
      {"float_infinite_high", flt(0, kInf),
       "Invalid range for parameter 'x': expected finite bounds, got low=0 and high=inf."},
      {"float_infinite_low_log", flt(-kInf, 1, std::nullopt, true),
       "Invalid range for parameter 'x': expected finite bounds, got low=-inf and high=1."},
      {"float_infinite_width", flt(-1.7e308, 1.7e308),
       "Invalid range for parameter 'x': expected a finite high - low, got low=-1.7e308 and high=1.7e308."},
      {"float_widest", flt(-8e307, 8e307), std::nullopt},
      {"float_step_infinite", flt(0, 1, kInf), "Invalid step for parameter 'x': expected a finite step, got inf."},
      {"float_step_beyond_widest", flt(-8e307, 8e307, 4e307),
       "Invalid step for parameter 'x': expected a finite high - low + step, got low=-8e307 and high=8e307 and "
       "step=4e307."},
      {"float_step_tiny_in_widest", flt(-8e307, 8e307, 5e-324), std::nullopt},
      {"int", integer(-kExact, kExact, 3), std::nullopt},
      {"int_high_beyond_exact", integer(0, kExact + 1),
       "Invalid range for parameter 'x': expected bounds within -2**53 and 2**53, got low=0 and "
       "high=9007199254740993."},
      {"int_low_beyond_exact", integer(kI64Min, 0),
       "Invalid range for parameter 'x': expected bounds within -2**53 and 2**53, got low=-9223372036854775808 and "
       "high=0."},
      {"int_reversed_beyond_exact", integer(kI64Max, 0),
       "Invalid range for parameter 'x': expected low <= high, got low=9223372036854775807 and high=0."},
      {"int_reversed", integer(3, 2), "Invalid range for parameter 'x': expected low <= high, got low=3 and high=2."},
      {"int_log_negative", integer(-1, 10, 1, true),
       "Invalid range for parameter 'x': a log scale needs low > 0, got low=-1."},
      {"int_step_negative", integer(0, 10, -2), "Invalid step for parameter 'x': expected a step above 0, got -2."},
      {"one_choice", cat(1), std::nullopt},
      {"no_choices", cat(0), "Invalid choices for parameter 'x': choices must not be empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name "x" passed here is the one quoted in each expected message.
    EXPECT_EQ(sampling_fault(c.d, "x"), c.want);
  }
  // Without a parameter, only what is invalid.
  EXPECT_EQ(sampling_fault(cat(0)), "Invalid choices: choices must not be empty.");
}

// Single only when the range holds exactly one value.
TEST(DistributionTest, IsSingleAndSingleValue) {
  struct Case {
    const char* name;
    Distribution d;
    bool single;
    double value;
  };
  // A stepped range is single when it is shorter than one step. [0, 0.5] with step 1 holds only 0,
  // but [0, 1] with step 1 holds 0 and 1. With log on, an int range is single only when low ==
  // high. The full int64 range with step kI64Max holds kI64Min, -1 and kI64Max - 1, and must be
  // judged without overflow.
  const Case cases[] = {
      {"float_point", flt(2, 2), true, 2},
      {"float_log_point", flt(3, 3, std::nullopt, true), true, 3},
      {"float_exactly_one_step_has_two_values", flt(0, 1, 1.0), false, 0},
      {"float_shorter_than_a_step", flt(0, 0.5, 1.0), true, 0},
      {"float_one_and_a_half_steps", flt(0, 1.5, 1.0), false, 0},
      {"float_range", flt(0, 1), false, 0},
      {"float_nan_bound", flt(kNaN, 1), false, 0},
      {"float_nan_bound_with_step", flt(0, kNaN, 1.0), false, 0},
      {"int_point", integer(3, 3), true, 3},
      {"int_exactly_one_step", integer(0, 1, 1), false, 0},
      {"int_shorter_than_step", integer(1, 3, 5), true, 1},
      {"int_log_never_single_by_step", integer(1, 3, 5, true), false, 0},
      {"int_log_point", integer(4, 4, 1, true), true, 4},
      {"int_full_range", integer(kI64Min, kI64Max, kI64Max), false, 0},
      {"categorical_one", cat(1), true, 0},
      {"categorical_two", cat(2), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.is_single(), c.single);
    Result<double> value = c.d.single_value();
    // single_value succeeds exactly when is_single is true. The ASSERT stops the case before a
    // missing value is read.
    ASSERT_EQ(value.ok(), c.single);
    if (c.single) {
      // The expected value is always the low end as a double; for a categorical it is index 0.
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(DistributionTest, SingleValueOfARangeNamesIt) {
  // A range holding two points, 0 and 1, is not single, so the call fails.
  Result<double> value = flt(0, 1, 1.0).single_value();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind(), ErrorKind::kUnexpected);
  // The message embeds the distribution in its debug_string form.
  EXPECT_EQ(value.error().message(),
            "Cannot get single value from non-single distribution: Float { low: 0.0, high: 1.0, step: Some(1.0), "
            "log: false }");
}

TEST(DistributionTest, DebugString) {
  struct Case {
    Distribution d;
    const char* want;
  };
  // Floats switch to exponent form at magnitude 1e16 and above, or below 1e-4 (1e-5, 2.5e16).
  // Whole floats get .0, -0.0 keeps its sign, and NaN and -inf print as words. A float step shows
  // as Some(...) or None; an int step shows as a bare number.
  const Case cases[] = {
      {flt(1e-5, 1e16), "Float { low: 1e-5, high: 1e16, step: None, log: false }"},
      {flt(0.001, 1, std::nullopt, true), "Float { low: 0.001, high: 1.0, step: None, log: true }"},
      {flt(-0.0, 2.5e16, 0.5), "Float { low: -0.0, high: 2.5e16, step: Some(0.5), log: false }"},
      {flt(kNaN, -std::numeric_limits<double>::infinity()), "Float { low: NaN, high: -inf, step: None, log: false }"},
      {integer(1, 9, 2), "Int { low: 1, high: 9, step: 2, log: false }"},
      {integer(kI64Min, -1, 1, true), "Int { low: -9223372036854775808, high: -1, step: 1, log: true }"},
      {cat(3), "Categorical { cardinality: 3 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.d.debug_string(), c.want);
  }
}

TEST(DistributionTest, Equality) {
  struct Case {
    const char* name;
    Distribution a, b;
    bool equal;
  };
  // Equality follows floating-point ==, so 0.0 equals -0.0 and a NaN bound is unequal even to
  // itself. Both orders are compared to check symmetry.
  const Case cases[] = {
      {"same_float", flt(0, 1, 0.5), flt(0, 1, 0.5), true},
      {"signed_zero", flt(0.0, 1), flt(-0.0, 1), true},
      {"nan_bound_not_even_itself", flt(kNaN, 1), flt(kNaN, 1), false},
      {"step_absent_vs_present", flt(0, 1), flt(0, 1, 0.5), false},
      {"step_differs", flt(0, 1, 0.25), flt(0, 1, 0.5), false},
      {"float_log_differs", flt(1, 2), flt(1, 2, std::nullopt, true), false},
      {"float_high_differs", flt(0, 1), flt(0, 2), false},
      {"float_vs_int", flt(0, 1), integer(0, 1), false},
      {"int_step_differs", integer(0, 10, 1), integer(0, 10, 2), false},
      {"same_int", integer(0, 10, 2, true), integer(0, 10, 2, true), true},
      {"categorical_cardinality", cat(2), cat(3), false},
      {"categorical_vs_float", cat(2), flt(0, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(DistributionTest, AlignHighToStep) {
  struct Case {
    const char* name;
    Distribution in, want;
  };
  // high is lowered to the last grid point low + k * step. [0, 10] with step 3 becomes [0, 9],
  // [-5, 5] with step 4 becomes [-5, 3], and [0, 1] with step 0.3 becomes 3 * 0.3 in doubles. A
  // high within rounding of a grid point, as with step 0.1, stays. Reversed ranges, zero or absent
  // steps, step counts past double precision or overflowing, and categoricals come back unchanged.
  // The full int64 range with step 2 has an odd width, so it loses only its top value.
  const Case cases[] = {
      {"float_cut_to_grid", flt(0, 1, 0.3), flt(0, 0.8999999999999999, 0.3)},
      {"float_exact_grid", flt(0, 1, 0.25), flt(0, 1, 0.25)},
      {"float_within_tolerance", flt(0, 1, 0.1), flt(0, 1, 0.1)},
      {"float_log_kept_flag", flt(1, 2, 0.3, true), flt(1, 1.9, 0.3, true)},
      {"float_inverted_unchanged", flt(1, 0, 0.3), flt(1, 0, 0.3)},
      {"float_zero_step_unchanged", flt(0, 1, 0.0), flt(0, 1, 0.0)},
      {"float_no_step_unchanged", flt(0, 1), flt(0, 1)},
      {"float_more_steps_than_doubles_count", flt(0, 1e300, 1e-300), flt(0, 1e300, 1e-300)},
      {"float_step_count_overflows", flt(1e-300, 1e300, 1e-10), flt(1e-300, 1e300, 1e-10)},
      {"int_cut_to_grid", integer(0, 10, 3), integer(0, 9, 3)},
      {"int_negative_low", integer(-5, 5, 4), integer(-5, 3, 4)},
      {"int_full_range_no_overflow", integer(kI64Min, kI64Max, 2), integer(kI64Min, kI64Max - 1, 2)},
      {"int_zero_step_unchanged", integer(0, 10, 0), integer(0, 10, 0)},
      {"int_inverted_unchanged", integer(10, 0, 3), integer(10, 0, 3)},
      {"categorical_unchanged", cat(4), cat(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Distribution got = align_high_to_step(c.in);
    EXPECT_EQ(got, c.want) << got.debug_string();
  }
}

TEST(DistributionTest, FloatStepCountKeepsTheTopValue) {
  struct Case {
    const char* name;
    double low, high, step;
    std::int64_t want;
  };
  // The count is floor((high - low) / step), but a quotient just below a whole number still counts
  // it. (0.3 - 0.1) / 0.1 is 1.9999999999999998 in doubles, yet the count is 2. Reversed or NaN
  // ranges give 0. 1e300 / 1e-300 overflows to infinity and saturates at kI64Max.
  const Case cases[] = {
      {"quotient_just_below_whole", 0.1, 0.3, 0.1, 2},
      {"point_two_over_point_one", 0.0, 0.2, 0.1, 2},
      {"tenths", 0.0, 1.0, 0.1, 10},
      {"quarters", 0.0, 1.0, 0.25, 4},
      {"not_a_whole_number", 0.0, 1.0, 0.3, 3},
      {"one_step", 0.0, 1.0, 1.0, 1},
      {"shorter_than_a_step", 0.0, 0.5, 1.0, 0},
      {"inverted", 1.0, 0.0, 0.3, 0},
      {"nan", 0.0, kNaN, 0.1, 0},
      {"saturates", 0.0, 1e300, 1e-300, kI64Max},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(float_step_count(c.low, c.high, c.step), c.want);
  }
}

// A proposal goes to the nearest grid point, halves up; a grid point comes back bit for bit; values the
// distribution does not contain, and unstepped floats, are left alone.
TEST(DistributionTest, NearestGridValue) {
  struct Case {
    const char* name;
    Distribution distribution;
    double value, want;
  };
  // Grids count from low. With [-5, 3] and step 4 the points are -5, -1 and 3, so -2.9 (1.9 from
  // -1, 2.1 from -5) goes to -1. In [1, 9] with step 2, 4 is halfway between 3 and 5 and goes up
  // to 5. A categorical value truncates to its choice index, so 2.999 is choice 2.
  const Case cases[] = {
      {"int_nearer_above", integer(1, 3), 1.7, 2},
      {"int_nearer_below", integer(1, 3), 2.2, 2},
      {"int_halfway_goes_up", integer(1, 3), 1.5, 2},
      {"int_negative_halfway_goes_up", integer(-3, 3), -1.5, -1},
      {"int_on_the_grid", integer(1, 3), 3, 3},
      {"stepped_int_nearer_below", integer(0, 10, 2), 2.5, 2},
      {"stepped_int_halfway_goes_up", integer(0, 10, 2), 3, 4},
      {"stepped_int_counted_from_low", integer(-5, 3, 4), -2.9, -1},
      {"log_int", integer(1, 100, 1, true), 2.5, 3},
      {"stepped_log_int", integer(1, 9, 2, true), 4, 5},
      {"stepped_float", flt(0, 1, 0.1), 0.55, 0.1 * 6},
      {"stepped_float_top", flt(0, 1, 0.1), 0.97, 1},
      {"stepped_float_aligned_top", flt(0, 0.8999999999999999, 0.3), 0.89, 0.8999999999999999},
      // The top is kept within the tolerance of the grid; the grid's last point lies just below it.
      {"stepped_float_top_beyond_the_last_point", flt(0, 0.9000000000000001, 0.3), 0.9000000000000001,
       0.8999999999999999},
      {"stepped_float_grid_point_bit_for_bit", flt(0.1, 1, 0.3), 0.1 + 0.3 * 2, 0.1 + 0.3 * 2},
      {"stepped_log_float", flt(1, 2, 0.25, true), 1.3, 1.25},
      {"unstepped_float_unchanged", flt(0, 1), 0.55, 0.55},
      {"choice_index_truncated", cat(3), 1.7, 1},
      {"last_choice_index", cat(3), 2.999, 2},
      {"above_high_unchanged", integer(1, 3), 3.5, 3.5},
      {"below_low_unchanged", flt(0, 1, 0.1), -0.04, -0.04},
      {"past_the_choices_unchanged", cat(3), 3.5, 3.5},
      {"nan_unchanged", flt(0, 1, 0.1), kNaN, kNaN},
      {"zero_step_unchanged", flt(0, 1, 0.0), 0.55, 0.55},
      // Past 2**53 - low the double (value - low) loses its last bit: exact integers keep every point.
      {"widest_int_odd_top", integer(-kExact, kExact), kExact - 1, kExact - 1},
      {"widest_int_odd_middle", integer(-kExact, kExact), 4503599627370497, 4503599627370497},
      {"widest_int_halfway_goes_up", integer(-kExact, kExact), 2251799813685248.5, 2251799813685249},
      {"wide_stepped_int_on_the_grid", integer(-kExact + 1, kExact - 7, 7), 9007199254740978, 9007199254740978},
      {"wide_stepped_int_on_the_grid_mid", integer(-kExact + 1, kExact - 7, 7), 4503599627370498, 4503599627370498},
      {"wide_stepped_int_nearer_below", integer(-kExact + 1, kExact - 7, 7), 9007199254740981, 9007199254740978},
      {"wide_stepped_int_nearer_above", integer(-kExact + 1, kExact - 7, 7), 9007199254740982, 9007199254740985},
      {"wide_log_int_odd", integer(1, kExact, 1, true), kExact - 1, kExact - 1},
      // A decimal grid point is kept as the user wrote it; a hair off it is not a grid point.
      {"decimal_point_kept", flt(0, 1, 0.1), 0.7, 0.7},
      {"negative_decimal_point_kept", flt(-1, 1, 0.1), -0.3, -0.3},
      {"log_decimal_point_kept", flt(1, 2, 0.1, true), 1.7, 1.7},
      {"past_rounding_moved", flt(0, 1, 0.1), 0.3 + 1e-12, 0.1 * 3},
      // Rounding is a few units in the last place of the scale: 2**-51 off at the scale 1 is within it,
      // 5e-13 is past it, and so is 1e-12 at the scale 38.
      {"within_rounding_kept", flt(0, 1, 0.1), 0.3 + 0x1p-51, 0.3 + 0x1p-51},
      {"just_past_rounding_moved", flt(0, 1, 0.1), 0.3 + 5e-13, 0.1 * 3},
      {"just_past_rounding_away_from_zero_moved", flt(33, 38, 0.01), 37.23 + 1e-12, 33 + 0.01 * 423},
      // Draws clamped to a high beyond the grid's last point have always gone to that point.
      {"high_beyond_the_last_point", flt(0.1, 1.0, 0.3), 1.0, 0.1 + 0.3 * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double got = nearest_grid_value(c.distribution, c.value);
    // NaN equals nothing, so the NaN case is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Every point of a decimal grid, written as the decimal it is (i / 10), comes back as written, although
// low + k * step in doubles gives 0.30000000000000004 for 3 * 0.1.
TEST(DistributionTest, DecimalGridPointsComeBackAsWritten) {
  struct Case {
    const char* name;
    double low, high, step;
    int first, last;  // the points are first / per, ..., last / per
    double per;
  };
  const Case cases[] = {
      {"tenths", 0, 1, 0.1, 0, 10, 10},
      {"tenths_around_zero", -1, 1, 0.1, -10, 10, 10},
      {"tenths_from_one", 1, 2, 0.1, 10, 20, 10},
      {"hundredths", 0, 10, 0.01, 0, 1000, 100},
      // Rounded at the magnitude of 37, not of the range 5: 33 + 0.01 * 423 = 37.230000000000004.
      {"hundredths_away_from_zero", 33, 38, 0.01, 3300, 3800, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Distribution d = flt(c.low, c.high, c.step);
    // i / per is the double nearest each decimal. The loop walks every grid point: 11 points for
    // tenths, 21 around zero, 11 from one, 1001 for hundredths, and 501 from 33 to 38.
    for (int i = c.first; i <= c.last; ++i) EXPECT_EQ(nearest_grid_value(d, i / c.per), i / c.per) << i;
  }
}

// Whole-number grids rounded in integers: halves by the rule asked for, values outside the range to its
// ends, and grids of fractions or beyond 2**53 left to the caller.
TEST(DistributionTest, NearestWholeGridPoint) {
  struct Case {
    const char* name;
    double low, high, step, value;
    Halfway halfway;
    std::optional<double> want;
  };
  // e is 2**53 as a double, the widest bound accepted; a range up to 2 * e is refused.
  const double e = static_cast<double>(kExact);
  // Only whole-number low, high and step within 2**53, in an ordered range, get an answer; a NaN
  // value also gives nullopt. kEven picks the even step index k. With step 2 from 0, 1 lies
  // between k = 0 and k = 1 and stays at 0, while 3 lies between k = 1 and k = 2 and goes to 4.
  // Results are clamped to [low, high], so 10.9 in [0, 10] with step 3 gives 10.
  const Case cases[] = {
      {"halfway_up", 0, 10, 2, 3, Halfway::kUp, 4},
      {"halfway_even_stays", 0, 10, 2, 1, Halfway::kEven, 0},
      {"halfway_even_goes_up", 0, 10, 2, 3, Halfway::kEven, 4},
      {"fraction_halfway", 0, 10, 1, 2.5, Halfway::kEven, 2},
      {"fraction_past_halfway", 0, 10, 1, 2.5000000000000004, Halfway::kEven, 3},
      {"odd_step_halfway", -3, 4, 7, 0.5, Halfway::kUp, 4},
      {"odd_step_below_halfway", -3, 4, 7, 0.4999999999999999, Halfway::kUp, -3},
      {"below_low", -5, 5, 1, -7.5, Halfway::kUp, -5},
      {"above_high", -5, 5, 1, 9.5, Halfway::kUp, 5},
      {"minus_infinity", -5, 5, 1, -kInf, Halfway::kUp, -5},
      {"infinity", -5, 5, 1, kInf, Halfway::kUp, 5},
      {"unaligned_high_clamps", 0, 10, 3, 10.9, Halfway::kUp, 10},
      {"widest_odd", -e, e, 1, e - 1, Halfway::kEven, e - 1},
      {"nan_value", 0, 10, 1, kNaN, Halfway::kUp, std::nullopt},
      {"fractional_step", 0, 1, 0.5, 0.5, Halfway::kUp, std::nullopt},
      {"fractional_low", 0.5, 10, 1, 2, Halfway::kUp, std::nullopt},
      {"beyond_exact_integers", 0, 2 * e, 1, 3, Halfway::kUp, std::nullopt},
      {"inverted", 10, 0, 1, 3, Halfway::kUp, std::nullopt},
      {"nan_bound", kNaN, 10, 1, 3, Halfway::kUp, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nearest_whole_grid_point(c.low, c.high, c.step, c.value, c.halfway), c.want);
  }
}

// Internal values as the integers and choice indexes they stand for: truncated toward zero, saturating.
TEST(DistributionTest, TruncationOfInternalValues) {
  struct Case {
    const char* name;
    double value;
    std::int64_t want_i64;
    std::uint64_t want_index;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Both truncate toward zero and saturate, and NaN gives 0. Into the unsigned index every
  // negative value gives 0. 1e19 lies above kI64Max but below 2**64, so it saturates as an int64
  // but stays whole as an index.
  const Case cases[] = {
      {"fraction", 2.9, 2, 2},
      {"negative", -2.9, -2, 0},
      {"nan", kNaN, 0, 0},
      {"beyond_i64", 1e19, kI64Max, 10000000000000000000u},
      {"infinite", inf, kI64Max, std::numeric_limits<std::uint64_t>::max()},
      {"minus_infinite", -inf, kI64Min, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncate_to_i64(c.value), c.want_i64);
    EXPECT_EQ(truncate_to_index(c.value), c.want_index);
  }
}

}  // namespace
}  // namespace corvane
