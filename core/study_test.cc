/*
 * Tests how a study is created, loaded, told results and given added trials, on the StudyTest
 * fixture. The fixture builds study "s" with study id 0 and one Minimize direction, over a
 * storage, a scripted queue and a fake sampler that records each call. Most tests call the study
 * and then read the storage back through `stored` or `n_trials`, so they check what was persisted
 * and not just what was returned. Table tests run each case under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "core/study.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "core/random_sampler.h"
#include "core/study_test_fixture.h"

namespace corvane {
namespace {

using namespace study_testing;

TEST_F(StudyTest, LoadFindsTheStudyByName) {
  auto other = create_study("t", storage_, sampler_, {Direction::kMaximize, Direction::kMinimize});
  ASSERT_TRUE(other);
  // Loading matches the name and gives back the stored id and directions and the sampler passed
  // in, but the loaded study gets its own trial queue and not the queue of the study that created
  // it.
  auto loaded = load_study("t", storage_, sampler_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->study_id(), other->study_id());
  EXPECT_EQ(loaded->name(), "t");
  EXPECT_EQ(loaded->directions(), other->directions());
  EXPECT_EQ(loaded->sampler(), sampler_);
  EXPECT_NE(loaded->trial_queue(), other->trial_queue());
  // Name lookup is case-sensitive: "T" does not find "t".
  auto missing = load_study("T", storage_, sampler_);
  EXPECT_EQ(error_of(missing).kind(), ErrorKind::kStudyNotFound);
  EXPECT_EQ(error_of(missing).message(), "Study T not found");
}

TEST_F(StudyTest, CreateRefusesNoDirectionsAndDuplicateNames) {
  auto none = create_study("none", storage_, sampler_, {});
  EXPECT_EQ(error_of(none).kind(), ErrorKind::kInvalidObjectiveValues);
  EXPECT_EQ(error_of(none).message(), "A study needs at least one direction.");
  // The refused create stored nothing, so only the fixture's study "s" exists.
  EXPECT_EQ((**storage_->write()->get_studies()).size(), 1u);
  EXPECT_EQ(error_of(create_study("s", storage_, sampler_, kMin)).kind(), ErrorKind::kDuplicatedStudy);

  auto fresh = create_study("t", storage_, sampler_, {Direction::kMaximize, Direction::kMinimize});
  ASSERT_TRUE(fresh);
  // Id 1, because the fixture's "s" already holds id 0.
  EXPECT_EQ(fresh->study_id(), 1u);
  EXPECT_EQ(fresh->name(), "t");
  // Its own new in-memory queue, not the fixture's.
  ASSERT_TRUE(fresh->trial_queue());
  EXPECT_NE(fresh->trial_queue(), queue_handle_);
  EXPECT_EQ(error_of(fresh->trial_queue()->write()->dequeue()).kind(), ErrorKind::kTrialQueueEmpty);
}

TEST_F(StudyTest, CheckStoredDirections) {
  struct Case {
    const char* name;
    std::uint32_t study_id;
    std::vector<Direction> directions;
    std::optional<std::string> want;  // the message
  };
  // Study 0 is stored with [Minimize]. Id 7 has nothing stored, so any directions pass. A mismatch
  // in count or in sense is refused, and the message lists both lists.
  const Case cases[] = {
      {"same", 0, kMin, std::nullopt},
      {"not_stored_yet", 7, {Direction::kMaximize, Direction::kMaximize}, std::nullopt},
      {"two_for_one",
       0,
       {Direction::kMinimize, Direction::kMaximize},
       "Study 0 is stored with the directions [Minimize], not [Minimize, Maximize]."},
      {"other_sense", 0, {Direction::kMaximize}, "Study 0 is stored with the directions [Minimize], not [Maximize]."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = check_stored_directions(*storage_->write(), c.study_id, c.directions);
    // A successful status maps to nullopt, so one comparison covers both the pass cases and the
    // message cases.
    EXPECT_EQ(status ? std::nullopt : std::optional(status.error().message()), c.want);
    if (!status) {
      EXPECT_EQ(status.error().kind(), ErrorKind::kInvalidObjectiveValues);
    }
  }
}

TEST(ToldValuesFaultTest, Cases) {
  struct Case {
    const char* name;
    std::vector<double> values;
    std::size_t n_directions;
    std::optional<std::string> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // -inf is accepted as a value. A NaN is reported instead of a count mismatch ("nan_first": 1
  // value for 2 objectives). Each NaN adds its own message, joined by "; ".
  const Case cases[] = {
      {"fits", {1.0, -inf}, 2, std::nullopt},
      {"too_many", {1.0, 2.0}, 1, "The number of the values 2 did not match the number of the objectives 1"},
      {"none", {}, 1, "The number of the values 0 did not match the number of the objectives 1"},
      {"nan_first", {kNaN}, 2, "The value NaN is not acceptable"},
      {"each_nan", {kNaN, 0.0, kNaN}, 3, "The value NaN is not acceptable; The value NaN is not acceptable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(told_values_fault(c.values, c.n_directions), c.want);
  }
}

TEST_F(StudyTest, Tell) {
  std::uint32_t number = study_.ask()->number();
  // The fixture study has one objective, so {1, 2} fails on count and {NaN} fails on NaN. Either
  // way the sampler's after_trial is never called and the trial stays running.
  for (const auto& values : {std::vector{1.0, 2.0}, std::vector{kNaN}}) {
    SCOPED_TRACE("refused_values");
    auto told = study_.tell(number, TrialStateValues::complete(values));
    EXPECT_EQ(error_of(told).kind(), ErrorKind::kInvalidObjectiveValues);
    EXPECT_EQ(error_of(told).message(), *told_values_fault(values, 1));
    EXPECT_TRUE(sampler_->after_states.empty());
    EXPECT_EQ(stored(0).state, TrialStateValues::running());
  }
  {
    SCOPED_TRACE("unknown_number");
    // An unknown number is refused before the sampler is reached.
    EXPECT_EQ(study_.tell(99, TrialStateValues::fail()).error().kind(), ErrorKind::kTrialNotFound);
    EXPECT_TRUE(sampler_->after_states.empty());
  }
  {
    SCOPED_TRACE("sampler_error_after_the_write");
    // after_trial runs after the state is written. Its error is returned, yet the complete state
    // stays stored.
    sampler_->after_error = Error(ErrorKind::kSamplerError, "after");
    auto told = study_.tell(number, TrialStateValues::complete({4.0}));
    EXPECT_EQ(error_of(told).message(), "after");
    EXPECT_EQ(stored(0).state, TrialStateValues::complete({4.0}));
    EXPECT_EQ(sampler_->after_states, std::vector{TrialStateValues::complete({4.0})});
  }
  {
    SCOPED_TRACE("storage_error_wins");
    // The trial is already complete. after_trial still runs (a second state is recorded), but the
    // storage's kTrialAlreadyFinished is what comes back, not the sampler's "after" error.
    EXPECT_EQ(error_of(study_.tell(number, TrialStateValues::pruned())).kind(), ErrorKind::kTrialAlreadyFinished);
    EXPECT_EQ(sampler_->after_states.size(), 2u);
  }
  {
    SCOPED_TRACE("pruned_carries_no_values");
    // Clearing the sampler error lets this tell succeed. The second asked trial has trial id 1.
    sampler_->after_error.reset();
    std::uint32_t next = study_.ask()->number();
    auto told = study_.tell(next, TrialStateValues::pruned());
    ASSERT_TRUE(told);
    // The stored trial comes back.
    EXPECT_EQ(told->state, TrialState::kPruned);
    EXPECT_EQ(told->number, next);
    EXPECT_EQ(told->study_id, study_.study_id());
    EXPECT_EQ(told->trial_id, stored(1).trial_id);
    EXPECT_EQ(stored(1).state, TrialStateValues::pruned());
  }
}

TEST_F(StudyTest, AddTrial) {
  // Builds a complete trial whose x lies in Float [0, 1] with step 0.3, so the grid is 0, 0.3,
  // 0.6, 0.9.
  auto complete_with_x = [](std::vector<double> values, double x) {
    PersistedTrial trial = PersistedTrial::make(0, 0, 0);
    trial.state = TrialStateValues::complete(std::move(values));
    trial.params = {{"x", x}};
    trial.distributions = {{"x", FloatDistribution{0, 1, 0.3, false}}};
    return trial;
  };
  struct Case {
    const char* name;
    PersistedTrial trial;
    ErrorKind want_kind;
    const char* want_message;
  };
  // The range check and the NaN check come from storage (kStorageError), while the count check
  // comes from the study. In the first message the high bound is aligned down to the last grid
  // point, 3 * 0.3 = 0.8999999999999999 in doubles, so 0.95 lies outside it.
  const Case cases[] = {
      {"outside_the_aligned_range", complete_with_x({1.0}, 0.95), ErrorKind::kStorageError,
       "The value 0.95 of parameter 'x' isn't contained in the distribution Float { low: 0.0, high: "
       "0.8999999999999999, step: Some(0.3), log: false }."},
      {"nan_value", complete_with_x({kNaN}, 0.6), ErrorKind::kStorageError, "values should not contain NaN."},
      {"two_values", complete_with_x({1.0, 2.0}, 0.6), ErrorKind::kInvalidObjectiveValues,
       "The added trial has 2 values, which is different from the number of objectives 1 in the study."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = study_.add_trial(c.trial);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), c.want_kind);
    EXPECT_EQ(status.error().message(), c.want_message);
  }
  // None of the refused trials left anything stored.
  EXPECT_EQ(n_trials(), 0u);

  // Asking first makes trial 0, so the added trial takes number 1. It is stored with the aligned
  // high bound. It is never put in the queue, and the sampler's after_trial is not called for it.
  ASSERT_TRUE(study_.ask());
  ASSERT_TRUE(study_.add_trial(complete_with_x({2.0}, 0.6)));
  PersistedTrial added = stored(1);
  EXPECT_EQ(added.number, 1u);
  EXPECT_EQ(added.state, TrialStateValues::complete({2.0}));
  EXPECT_EQ(added.distributions.at("x"), (Distribution(FloatDistribution{0, 0.8999999999999999, 0.3, false})));
  EXPECT_TRUE(queue_->ids.empty());
  EXPECT_EQ(sampler_->after_states.size(), 0u);
}

// An added trial must read like the study's own: a distribution of another kind for a name, or other
// choices for a categorical one, is refused and nothing is stored; choices the study lacks become its.
TEST_F(StudyTest, AddTrialMustAgreeWithTheStudy) {
  const std::vector<CategoryLabel> ab = {CategoryLabel::from_string("a"), CategoryLabel::from_string("b")};
  {
    // The first trial fixes the study's view: "c" is categorical with choices a, b, and "x" is a
    // linear float on [0, 1].
    auto first = study_.ask();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->suggest_categorical_enum("c", ab));
    ASSERT_TRUE(first->suggest("x", kX01));
    ASSERT_TRUE(study_.tell(first->number(), TrialStateValues::complete({1.0})));
  }
  auto added = [](std::string name, Distribution distribution, double value) {
    PersistedTrial trial = PersistedTrial::make(0, 0, 0);
    trial.state = TrialStateValues::complete({2.0});
    trial.params = {{name, value}};
    trial.distributions = {{name, distribution}};
    return trial;
  };
  struct Case {
    const char* name;
    PersistedTrial trial;
    CategoryChoices choices;
    const char* want;  // the message
  };
  // Each case is refused for a different reason: another distribution kind, another cardinality, a
  // log flag with other bounds, or the same cardinality with the choices reversed.
  const Case cases[] = {
      {"int_for_categorical",
       added("c", IntDistribution{0, 10, 1, false}, 7),
       {},
       "Parameter 'c' is stored as Categorical { cardinality: 2 }; the added trial has Int { low: 0, high: 10, "
       "step: 1, log: false }."},
      {"other_cardinality",
       added("c", CategoricalDistribution{3}, 2),
       {},
       "Parameter 'c' is stored as Categorical { cardinality: 2 }; the added trial has Categorical { cardinality: 3 "
       "}."},
      {"log_for_linear",
       added("x", FloatDistribution{0.5, 1, std::nullopt, true}, 0.7),
       {},
       "Parameter 'x' is stored as Float { low: 0.0, high: 1.0, step: None, log: false }; the added trial has Float "
       "{ low: 0.5, high: 1.0, step: None, log: true }."},
      {"choices_in_other_order",
       added("c", CategoricalDistribution{2}, 0),
       {{"c", {ab[1], ab[0]}}},
       "The choices of parameter 'c' differ from the study's."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = study_.add_trial(c.trial, c.choices);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kIncompatibleDistribution);
    EXPECT_EQ(status.error().message(), c.want);
  }
  // Only the first asked trial is stored. Every refused add left nothing behind.
  EXPECT_EQ(n_trials(), 1u);

  // Compatible, with the study's own choices, and with choices for a name the study has none for.
  const std::vector<CategoryLabel> yes_no = {CategoryLabel::from_bool(true), CategoryLabel::from_bool(false)};
  // Other bounds and step for the same linear float kind are accepted.
  ASSERT_TRUE(study_.add_trial(added("x", FloatDistribution{-5, 5, 0.5, false}, 2.5)));
  ASSERT_TRUE(study_.add_trial(added("c", CategoricalDistribution{2}, 1), {{"c", ab}}));
  // "d" has no stored choices yet, so the choices given here become the study's labels for it, as
  // the next line reads back.
  ASSERT_TRUE(study_.add_trial(added("d", CategoricalDistribution{2}, 1), {{"d", yes_no}}));
  EXPECT_EQ(n_trials(), 4u);
  EXPECT_EQ(**storage_->write()->get_category_labels(study_.study_id(), "d", 2), yes_no);
  // A later suggestion is held to what was added first.
  auto later = study_.ask();
  ASSERT_TRUE(later);
  // After that, a float for "d", or its choices in reversed order, is refused.
  EXPECT_EQ(later->suggest("d", kX01).error().kind(), ErrorKind::kIncompatibleDistribution);
  EXPECT_EQ(later->suggest_categorical_enum("d", {yes_no[1], yes_no[0]}).error().kind(),
            ErrorKind::kIncompatibleDistribution);
}

TEST_F(StudyTest, PoisonedStorageLock) {
  // After a holder of the write side fails, each study entry point reports the guard message
  // instead of throwing. Status has no value, so message_of maps ok to "<ok>" to keep the
  // comparison readable.
  poison(*storage_);
  auto message_of = [](const Status& s) { return s ? std::string("<ok>") : s.error().message(); };
  EXPECT_EQ(error_of(study_.ask()).message(), kStorageGuard);
  EXPECT_EQ(error_of(study_.tell(0, TrialStateValues::fail())).message(), kStorageGuard);
  EXPECT_EQ(error_of(load_study("s", storage_, sampler_)).message(), kStorageGuard);
  EXPECT_EQ(message_of(study_.enqueue_trial({}, std::nullopt)), kStorageGuard);
  EXPECT_EQ(message_of(study_.add_trial(PersistedTrial::make(0, 0, 0))), kStorageGuard);
  EXPECT_EQ(error_of(create_study("late", storage_, sampler_, kMin)).message(), kStorageGuard);
}

}  // namespace
}  // namespace corvane
