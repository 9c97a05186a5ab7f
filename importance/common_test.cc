/*
 * Tests how get_filtered_trials picks usable trials and lays their parameters out as columns, and
 * how normalize_importances scales a result. Studies are built with the test-studies helper, some
 * through raw records that skip the usual checks, so that values from another program can be
 * imitated. Each check reads the storage only after get_filtered_trials has returned, since that
 * call takes the storage lock itself.
 */
#include "importance/common.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "importance/test_studies.h"

namespace corvane {
namespace {

using importance_testing::kUnit;
using importance_testing::Param;
using importance_testing::TestStudy;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns the kept trial ids back into trial numbers under the write guard, so the expectations can
// be written as numbers; each id is assumed to be present.
std::vector<std::uint32_t> numbers_of(const TestStudy& s, const UsableTrials& usable) {
  std::vector<std::uint32_t> numbers;
  auto storage = s.storage()->write();
  for (std::uint32_t id : usable.trial_ids) numbers.push_back(*storage->get_trial_number_from_id(id));
  return numbers;
}

TEST(GetFilteredTrialsTest, KeepsCompleteTrialsWithUsableValues) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<TrialStateValues> trials;  // numbers 0, 1, ...
    std::vector<std::uint32_t> want;
  };
  const auto complete = TrialStateValues::complete;
  // Worked cases: "non_finite" keeps only trial 2, because both infinities are dropped. In
  // "short_row", with two directions, trial 0 has one value, trial 1 none and trial 3 a NaN, so
  // only trial 2 is kept. In "long_row", trial 0 has two values for one direction.
  const Case cases[] = {
      {"states",
       {Direction::kMinimize},
       {complete({1}), TrialStateValues::running(), TrialStateValues::pruned(), TrialStateValues::fail(),
        TrialStateValues::waiting(), complete({2})},
       {0, 5}},
      {"non_finite", {Direction::kMinimize}, {complete({kInf}), complete({-kInf}), complete({0.5})}, {2}},
      // A complete trial stored without values, or with fewer values than directions, is left out.
      {"without_values", {Direction::kMinimize}, {complete({}), complete({3})}, {1}},
      {"short_row",
       {Direction::kMinimize, Direction::kMaximize},
       {complete({1}), complete({}), complete({1, 2}), complete({1, kNaN})},
       {2}},
      // Another program may store a complete trial with more values than directions.
      {"long_row", {Direction::kMinimize}, {complete({1, 2}), complete({3})}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStudy s(c.directions);
    // Every trial gets the same valid parameter, so only the state and the values decide whether a
    // trial is kept.
    for (const TrialStateValues& state : c.trials) s.add_raw(state, {{"x", kUnit, 0.5}});
    Result<UsableTrials> usable = get_filtered_trials(s.study(), nullptr);
    ASSERT_TRUE(usable) << usable.error().to_string();
    EXPECT_EQ(numbers_of(s, *usable), c.want);
    EXPECT_FALSE(usable->by_target);
    // Without a target the width is the number of directions, and rows holds that many values per
    // kept trial.
    EXPECT_EQ(usable->width, c.directions.size());
    EXPECT_EQ(usable->rows.size(), c.want.size() * c.directions.size());
  }
}

TEST(GetFilteredTrialsTest, DiscardedTrialsAreLeftOut) {
  // A storage that applies discards leaves an empty slot.
  auto applying = InMemoryStorage::make_shared(true);
  Study study = *create_study("d", applying, std::make_shared<RandomSampler>(), {Direction::kMinimize});
  for (double v : {1.0, 2.0, 3.0}) {
    PersistedTrial t = PersistedTrial::make(0, 0, 0);
    t.state = TrialStateValues::complete({v});
    ASSERT_TRUE(study.add_trial(t));
  }
  {
    auto storage = applying->write();
    // Discards trial number 1, the one whose value is 2.0.
    ASSERT_TRUE(storage->discard_trials({*storage->get_trial_id_from_study_id_trial_number(study.study_id(), 1)}));
  }
  Result<UsableTrials> usable = get_filtered_trials(study, nullptr);
  ASSERT_TRUE(usable);
  // The empty slot is skipped and the other trials keep their storage order.
  EXPECT_EQ(usable->rows, (std::vector<double>{1.0, 3.0}));
}

TEST(GetFilteredTrialsTest, TargetIsCalledOncePerCompleteTrialInStorageOrder) {
  TestStudy s({Direction::kMinimize, Direction::kMinimize});
  s.add_raw(TrialStateValues::complete({1, 1}));
  s.add_raw(TrialStateValues::running());
  s.add_raw(TrialStateValues::complete({kInf, 1}));  // values that are not finite do not matter to a target
  s.add_raw(TrialStateValues::complete({}));  // without one value per direction: left out before the target
  s.add_raw(TrialStateValues::complete({4, 4}));
  s.add_raw(TrialStateValues::complete({5, 5}));
  std::vector<std::uint32_t> seen;
  // The targets are handed out by call order: trial 0 gets 0.5, trial 2 NaN, trial 4 2.0 and trial
  // 5 -inf. The two non-finite results drop trials 2 and 5, which leaves trials 0 and 4.
  const std::vector<double> targets = {0.5, kNaN, 2.0, -kInf};  // by call
  TargetFunction target = [&](const PersistedTrial& t) {
    seen.push_back(t.number);
    return targets[seen.size() - 1];
  };
  Result<UsableTrials> usable = get_filtered_trials(s.study(), &target);
  ASSERT_TRUE(usable);
  // Trial 1 is running and trial 3 lacks a value per direction, so neither reaches the target;
  // trial 2 does, even though its values are infinite.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(numbers_of(s, *usable), (std::vector<std::uint32_t>{0, 4}));
  EXPECT_TRUE(usable->by_target);
  EXPECT_EQ(usable->width, 1u);
  EXPECT_EQ(usable->rows, (std::vector<double>{0.5, 2.0}));
}

// Columns are sorted byte-wise, so the upper-case "B" comes before "a" and "b".
TEST(GetFilteredTrialsTest, ParametersAsColumnsSortedByName) {
  TestStudy s;
  const Distribution wide = FloatDistribution{0.0, 2.0, std::nullopt, false};
  const Distribution choice = CategoricalDistribution{3};
  // This distribution equals kUnit under Distribution equality, as the expectations for column b
  // below show, so it gets no entry of its own.
  const Distribution negative_zero_low = FloatDistribution{-0.0, 1.0, std::nullopt, false};
  s.add({1}, {{"b", kUnit, 0.25}, {"a", choice, 2}});
  s.add({2}, {{"b", wide, 1.5}});
  s.add({3}, {{"b", negative_zero_low, 0.75}, {"a", choice, 0}, {"B", kUnit, 0.5}});
  Result<UsableTrials> usable = get_filtered_trials(s.study(), nullptr);
  ASSERT_TRUE(usable);
  ASSERT_EQ(usable->params.size(), 3u);
  const std::uint32_t absent = ParamColumn::kAbsent;

  const ParamColumn& upper_b = usable->params[0];
  EXPECT_EQ(upper_b.name, "B");
  EXPECT_EQ(upper_b.distribution_of, (std::vector<std::uint32_t>{absent, absent, 0}));
  EXPECT_EQ(upper_b.values[2], 0.5);

  const ParamColumn& a = usable->params[1];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.distributions, (std::vector<Distribution>{choice}));
  EXPECT_EQ(a.distribution_of, (std::vector<std::uint32_t>{0, absent, 0}));
  EXPECT_EQ(a.values[0], 2.0);
  // A value of 0 here is choice 0, not absence; only distribution_of tells the two apart, since an
  // absent entry also holds 0.
  EXPECT_EQ(a.values[2], 0.0);

  // Distributions equal field by field share an entry; -0.0 equals 0.0.
  const ParamColumn& b = usable->params[2];
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(b.distributions, (std::vector<Distribution>{kUnit, wide}));
  EXPECT_EQ(b.distribution_of, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(b.values, (std::vector<double>{0.25, 1.5, 0.75}));
}

TEST(GetFilteredTrialsTest, ParametersAndDistributionsThatDoNotPair) {
  // Records no storage should hold, written around the checks: a value without a distribution counts as
  // an absent parameter, and a distribution without a value names no parameter.
  TestStudy s;
  // Trial 0 is an ordinary record; trial 1 is written directly through the storage, with a value
  // for p but no distribution for it, and a distribution for d but no value.
  s.add({1}, {{"p", kUnit, 0.25}, {"q", kUnit, 0.5}});
  PersistedTrial odd = PersistedTrial::make(0, s.study().study_id(), 0);
  odd.state = TrialStateValues::complete({2});
  odd.params = {{"p", 0.75}, {"q", 0.125}};
  odd.distributions = {{"q", kUnit}, {"d", kUnit}};
  ASSERT_TRUE(s.storage()->write()->create_new_trial_from_template(s.study().study_id(), odd));
  Result<UsableTrials> usable = get_filtered_trials(s.study(), nullptr);
  ASSERT_TRUE(usable);
  // d holds no value in any trial, so it gets no column.
  ASSERT_EQ(usable->params.size(), 2u);
  EXPECT_EQ(usable->params[0].name, "p");
  EXPECT_EQ(usable->params[0].distribution_of, (std::vector<std::uint32_t>{0, ParamColumn::kAbsent}));
  EXPECT_EQ(usable->params[1].name, "q");
  EXPECT_EQ(usable->params[1].distribution_of, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(usable->params[1].values, (std::vector<double>{0.5, 0.125}));
}

TEST(GetFilteredTrialsTest, ValuesTheirDistributionDoesNotHoldAreAbsent) {
  // Stored by another program into a shared file: the trial stays usable, the value counts as absent, and a
  // name that no trial holds a usable value of is no parameter.
  TestStudy s;
  const Distribution two_choices = CategoricalDistribution{2};
  s.add({1}, {{"x", kUnit, 0.25}, {"c", two_choices, 1}});
  // 5.0 lies outside the unit range, 7 is beyond the two choices, a NaN fits no range and 0.5 for
  // y is the only valid value. In the next trial, NaN and -1 fail the same checks.
  s.add_raw(TrialStateValues::complete({2}),
            {{"x", kUnit, 5.0}, {"c", two_choices, 7.0}, {"n", kUnit, kNaN}, {"y", kUnit, 0.5}});
  s.add_raw(TrialStateValues::complete({3}), {{"x", kUnit, kNaN}, {"c", two_choices, -1.0}});
  Result<UsableTrials> usable = get_filtered_trials(s.study(), nullptr);
  ASSERT_TRUE(usable);
  // Values that are not held make those parameters absent, but the trials stay usable.
  EXPECT_EQ(numbers_of(s, *usable), (std::vector<std::uint32_t>{0, 1, 2}));
  const std::uint32_t absent = ParamColumn::kAbsent;
  // n never has a usable value, so only c, x and y become columns.
  ASSERT_EQ(usable->params.size(), 3u);
  EXPECT_EQ(usable->params[0].name, "c");
  EXPECT_EQ(usable->params[0].distribution_of, (std::vector<std::uint32_t>{0, absent, absent}));
  EXPECT_EQ(usable->params[1].name, "x");
  EXPECT_EQ(usable->params[1].distribution_of, (std::vector<std::uint32_t>{0, absent, absent}));
  EXPECT_EQ(usable->params[2].name, "y");
  EXPECT_EQ(usable->params[2].distribution_of, (std::vector<std::uint32_t>{absent, 0, absent}));
}

TEST(GetFilteredTrialsTest, ManyDistinctDistributionsKeepFirstAppearanceOrder) {
  TestStudy s;
  // The distribution changes from each trial to the next, so the builder's last-distribution
  // shortcut always misses and the per-column hash table assigns the ids. Trials 20 to 39 reuse
  // the first 20 entries.
  for (int i = 0; i < 40; ++i) {
    const Distribution d = FloatDistribution{0.0, 1.0 + (i % 20), std::nullopt, false};
    s.add({static_cast<double>(i)}, {{"x", d, 0.5}, {"y", kUnit, 0.5}});
  }
  Result<UsableTrials> usable = get_filtered_trials(s.study(), nullptr);
  ASSERT_TRUE(usable);
  // The first column is x, since x sorts before y.
  const ParamColumn& x = usable->params[0];
  ASSERT_EQ(x.distributions.size(), 20u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(x.distribution_of[i], static_cast<std::uint32_t>(i % 20));
    EXPECT_EQ(x.distributions[i % 20].as_float()->high, 1.0 + (i % 20));
  }
}

TEST(GetFilteredTrialsTest, Failures) {
  TestStudy s;
  // Once the study is deleted, the storage's get_trials fails, and its error kind is passed
  // through unchanged.
  ASSERT_TRUE(s.storage()->write()->delete_study(s.study().study_id()));
  Result<UsableTrials> gone = get_filtered_trials(s.study(), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::kStudyNotFound);

  // Throwing while the write guard is held poisons the storage lock; the next lock attempt inside
  // get_filtered_trials then reports kUnexpected.
  try {
    auto guard = s.storage()->write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  Result<UsableTrials> poisoned = get_filtered_trials(s.study(), nullptr);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().kind(), ErrorKind::kUnexpected);
  EXPECT_EQ(poisoned.error().message(), "Failed to acquire storage guard: poisoned lock: another task failed inside");
}

TEST(NormalizeImportancesTest, Cases) {
  struct Case {
    const char* name;
    ImportanceMap in;
    ImportanceMap want;
  };
  // In "all_zero" the sum 0.0 + -0.0 compares equal to zero, so each entry gets 1 / 2. In "shares"
  // the sum is 4, which gives 3 / 4 and 1 / 4. An empty map stays empty.
  const Case cases[] = {
      {"empty", {}, {}},
      {"all_zero", {{"a", 0.0}, {"b", -0.0}}, {{"a", 0.5}, {"b", 0.5}}},
      {"shares", {{"a", 3.0}, {"b", 1.0}}, {{"a", 0.75}, {"b", 0.25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_importances(c.in), c.want);
  }
  // The NaN makes the sum NaN, which counts as not zero, so every entry is divided by NaN and
  // becomes NaN.
  ImportanceMap with_nan = normalize_importances({{"a", kNaN}, {"b", 1.0}});
  EXPECT_TRUE(std::isnan(with_nan["a"]));
  EXPECT_TRUE(std::isnan(with_nan["b"]));
}

}  // namespace
}  // namespace corvane
