/*
 * Tests the trial record checks and the reading of constraints through tables of cases, each run
 * under SCOPED_TRACE with its name. validate cases expect kStorageError with exact messages,
 * constraints cases expect kUnexpected, and the validate_trials cases show which of its checks
 * fires first. Each constraints case also compares constraints_or_nan, which must equal
 * constraints on success and read NaN where constraints fails.
 */
#include "core/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A running trial with one parameter and a distribution under the same name, which passes the
// count and name checks so that the distribution checks decide.
PersistedTrial with_param(const char* name, double value, Distribution distribution) {
  PersistedTrial trial = PersistedTrial::make(0, 0, 0);
  trial.params.emplace(name, value);
  trial.distributions.emplace(name, distribution);
  return trial;
}

TEST(PersistedTrialTest, MakeIsAnEmptyRunningTrial) {
  PersistedTrial trial = PersistedTrial::make(7, 2, 0);
  EXPECT_EQ(trial.state, TrialStateValues::running());
  EXPECT_TRUE(trial.params.empty() && trial.distributions.empty() && trial.intermediate_values.empty() &&
              trial.attrs.empty());
  // A TrialTime reads false as a boolean when no timestamp is set.
  EXPECT_FALSE(trial.datetime_start || trial.datetime_complete);
  EXPECT_EQ(trial.trial_id, 7u);
  EXPECT_EQ(trial.study_id, 2u);
  EXPECT_EQ(trial.number, 0u);
}

TEST(PersistedTrialTest, Validate) {
  const Distribution int03 = IntDistribution{0, 3, 1, false};
  const Distribution cat3 = CategoricalDistribution{3};
  // Takes the trial by value, so each case gets its own copy with a complete state.
  auto complete = [](PersistedTrial t, std::vector<double> values) {
    t.state = TrialStateValues::complete(std::move(values));
    return t;
  };
  // Two parameters but one distribution. Made complete with a NaN, it also shows that the NaN
  // check comes before the count check.
  PersistedTrial two_params_one_distribution = with_param("x", 1, int03);
  two_params_one_distribution.params.emplace("y", 0);
  PersistedTrial name_mismatch = with_param("x", 1, int03);
  // Replacing the parameter map keeps one parameter and one distribution, so only the name
  // differs.
  name_mismatch.params = {{"y", 1}};

  struct Case {
    const char* name;
    PersistedTrial trial;
    const char* want_error;  // nullptr: valid
  };
  // Non-integral 1.5 inside an Int range and 0.3 off a float step grid both pass. For cardinality
  // 3, 2.9 passes while 3.0 and -0.5 fail. Numbers print in full (1e30 as all its digits), while
  // float bounds print with a trailing .0.
  const Case cases[] = {
      {"nan_value_first", complete(two_params_one_distribution, {1.0, kNaN}), "values should not contain NaN."},
      {"infinite_values_pass", complete(PersistedTrial::make(0, 0, 0), {kInf, -kInf}), nullptr},
      {"pruned_without_values",
       [] {
         // A pruned trial has no values, and validate accepts it because NaN is checked only in
         // complete trials.
         PersistedTrial t = PersistedTrial::make(0, 0, 0);
         t.state = TrialStateValues::pruned();
         return t;
       }(),
       nullptr},
      {"count_mismatch", two_params_one_distribution, "The number of parameters 2 and distributions 1 don't match."},
      {"name_missing", name_mismatch, "Parameter 'y' is not found in distributions."},
      {"int_non_integral_inside", with_param("x", 1.5, int03), nullptr},
      {"int_above", with_param("x", 3.5, int03),
       "The value 3.5 of parameter 'x' isn't contained in the distribution Int { low: 0, high: 3, step: 1, log: "
       "false }."},
      {"float_step_off_grid_passes", with_param("x", 0.3, FloatDistribution{0, 1, 0.5, false}), nullptr},
      {"float_nan", with_param("x", kNaN, FloatDistribution{0, 1, std::nullopt, false}),
       "The value NaN of parameter 'x' isn't contained in the distribution Float { low: 0.0, high: 1.0, step: "
       "None, log: false }."},
      {"categorical_truncated_index", with_param("c", 2.9, cat3), nullptr},
      {"categorical_index_at_cardinality", with_param("c", 3.0, cat3),
       "The value 3 of parameter 'c' isn't contained in the distribution Categorical { cardinality: 3 }."},
      {"categorical_negative", with_param("c", -0.5, cat3),
       "The value -0.5 of parameter 'c' isn't contained in the distribution Categorical { cardinality: 3 }."},
      {"categorical_none", with_param("c", 0.0, CategoricalDistribution{0}),
       "Invalid choices for parameter 'c': choices must not be empty."},
      {"float_range_reversed", with_param("x", 0.5, FloatDistribution{1, 0, std::nullopt, false}),
       "Invalid range for parameter 'x': expected low <= high, got low=1 and high=0."},
      {"int_step_zero", with_param("x", 1, IntDistribution{0, 3, 0, false}),
       "Invalid step for parameter 'x': expected a step above 0, got 0."},
      {"categorical_huge", with_param("c", 1e30, cat3),
       "The value 1000000000000000000000000000000 of parameter 'c' isn't contained in the distribution "
       "Categorical { cardinality: 3 }."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.trial.validate();
    // ASSERT stops the case when validity differs, so the message comparison below runs only on an
    // expected failure.
    ASSERT_EQ(status.ok(), c.want_error == nullptr);
    if (!status) {
      EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
      EXPECT_EQ(status.error().message(), c.want_error);
    }
  }
}

TEST(PersistedTrialTest, Constraints) {
  using Map = std::unordered_map<std::string, double>;
  struct Case {
    const char* name;
    AttrMap attrs;
    std::optional<Map> want;
    const char* want_error;
    // Left empty in cases where constraints succeeds; those compare constraints_or_nan with want
    // instead.
    Map or_nan = {};  // constraints_or_nan() where constraints() fails
  };
  // User attributes and keys without the exact "constraints:" prefix are ignored, "inf" parses to
  // infinity and an empty name is kept. In "unreadable", b still reads as -1 while a becomes NaN.
  const Case cases[] = {
      {"system_only",
       {{AttrKey::system("constraints:c1"), "0.5"}, {AttrKey::user("constraints:c2"), "1"}},
       Map{{"c1", 0.5}},
       nullptr},
      {"empty_name_inf", {{AttrKey::system("constraints:"), "inf"}}, Map{{"", kInf}}, nullptr},
      {"other_prefix_ignored",
       {{AttrKey::system("constraint:x"), "abc"}, {AttrKey::system("c"), "abc"}},
       Map{},
       nullptr},
      {"negative_exponent", {{AttrKey::system("constraints:a"), "-1.5e-3"}}, Map{{"a", -0.0015}}, nullptr},
      // Text that is no float (another program may have written it): an error naming the trial and the
      // constraint, and NaN where trials are ranked.
      {"unreadable",
       {{AttrKey::system("constraints:a"), "abc"}, {AttrKey::system("constraints:b"), "-1"}},
       std::nullopt,
       "Failed to parse constraint as f64 : invalid float literal (constraint 'a' of trial 3 holds \"abc\")",
       Map{{"a", kNaN}, {"b", -1}}},
      {"empty_text",
       {{AttrKey::system("constraints:a"), ""}},
       std::nullopt,
       "Failed to parse constraint as f64 : cannot parse float from empty string (constraint 'a' of trial 3 holds "
       "\"\")",
       Map{{"a", kNaN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Trial number 3 is what the error messages name.
    PersistedTrial trial = PersistedTrial::make(0, 0, 3);
    trial.attrs = c.attrs;
    auto got = trial.constraints();
    ASSERT_EQ(got.ok(), c.want.has_value());
    // On success constraints_or_nan must equal constraints; on failure it must equal the case's
    // or_nan map.
    const Map want_or_nan = got ? *c.want : c.or_nan;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().kind(), ErrorKind::kUnexpected);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    const Map or_nan = trial.constraints_or_nan();
    ASSERT_EQ(or_nan.size(), want_or_nan.size());
    for (const auto& [name, want] : want_or_nan) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(or_nan.contains(name));
      // NaN never compares equal, so expected NaN entries are checked with isnan.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(or_nan.at(name)));
      } else {
        EXPECT_EQ(or_nan.at(name), want);
      }
    }
  }
}

TEST(ValidateTrialsTest, Cases) {
  // Only the state matters to validate_trials, so every trial gets ids and number 0.
  auto trial = [](TrialStateValues state) {
    PersistedTrial t = PersistedTrial::make(0, 0, 0);
    t.state = std::move(state);
    return t;
  };
  using V = std::vector<double>;
  struct Case {
    const char* name;
    std::vector<PersistedTrial> trials;
    std::size_t n_directions;
    const char* want_error;
  };
  // The cases follow the order of the checks. With no complete trial, zero directions pass.
  // Differing sizes are reported before a wrong direction count, and matching sizes then meet that
  // count. NaN is reported last, pruned and waiting trials are skipped, and infinity is a valid
  // value.
  const Case cases[] = {
      {"no_complete_trials_no_directions",
       {trial(TrialStateValues::running()), trial(TrialStateValues::fail())},
       0,
       nullptr},
      {"sizes_differ_before_direction_count",
       {trial(TrialStateValues::complete(V{1, 2})), trial(TrialStateValues::complete(V{1, 2, 3}))},
       1,
       "Some completed trials' values have different sizes."},
      {"size_differs_from_directions",
       {trial(TrialStateValues::complete(V{1, 2})), trial(TrialStateValues::complete(V{3, 4}))},
       1,
       "Some completed trial's values has different size from directions."},
      {"nan_with_right_count",
       {trial(TrialStateValues::pruned()), trial(TrialStateValues::complete(V{1, kNaN}))},
       2,
       "Some trial's values contain f64::NAN."},
      {"valid", {trial(TrialStateValues::complete(V{1, kInf})), trial(TrialStateValues::waiting())}, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const PersistedTrial*> refs;
    // The pointers point into c.trials, which outlives the call.
    for (const PersistedTrial& t : c.trials) refs.push_back(&t);
    Status status = validate_trials(refs, c.n_directions);
    ASSERT_EQ(status.ok(), c.want_error == nullptr);
    if (!status) {
      EXPECT_EQ(status.error().kind(), ErrorKind::kUnexpected);
      EXPECT_EQ(status.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace corvane
