/*
 * Tests the Study queries over studies whose trials study_with writes straight into
 * InMemoryStorage. Covered are state filtering, best-trial choice with ties, NaN values and odd
 * value counts, and the Pareto front. DiscardingStorage checks that answers come from one read
 * while trials are being discarded. SharedFileStorage checks user-attribute lookup and name
 * interning. Also tested are the error kinds for deleted studies and poisoned locks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "core/in_memory_storage.h"
#include "core/study.h"
#include "core/test_fakes.h"

namespace corvane {
namespace {

using testing_fakes::FakeSampler;
using testing_fakes::poison;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<Direction> kMin = {Direction::kMinimize};
const std::vector<Direction> kMinMin = {Direction::kMinimize, Direction::kMinimize};
// The message expected whenever a query meets a poisoned storage lock.
const std::string kStorageGuard = "Failed to acquire a storage guard: poisoned lock: another task failed inside";

// Records a test failure if r succeeded, and returns a placeholder error so callers can still read
// a kind and message.
template <typename T>
const Error& error_of(const Result<T>& r) {
  EXPECT_FALSE(r.ok());
  static const Error kNone(ErrorKind::kUnexpected, "<no error>");
  return r ? kNone : r.error();
}

TrialStateValues done(std::vector<double> values) { return TrialStateValues::complete(std::move(values)); }

// A storage shared with another process that discards trials: every read of the trial list first brings
// in that process's next discard, of the lowest trial still present.
class DiscardingStorage : public InMemoryStorage {
 public:
  DiscardingStorage() : InMemoryStorage(/*apply_discard=*/true) {}
  bool discarding = false;
  Result<const TrialSlots*> get_trials(std::uint32_t study_id) override {
    auto slots = InMemoryStorage::get_trials(study_id);
    if (!slots || !discarding) return slots;
    // Discards the first present trial and stops, so each read removes exactly one trial.
    for (const auto& slot : **slots) {
      if (!slot) continue;
      if (auto status = discard_trials({slot->trial_id}); !status) return status.error();
      break;
    }
    return slots;
  }
};

// A study whose trials are written straight into the storage, bypassing every check of the loop.
class QueriesTest : public ::testing::Test {
 protected:
  // Trials get numbers 0, 1, ... in the order of states. discarded lists numbers, which index ids
  // to find the trial ids.
  Study study_with(std::vector<Direction> directions, const std::vector<TrialStateValues>& states,
                   const std::vector<std::uint32_t>& discarded = {},
                   SharedStorage storage = InMemoryStorage::make_shared(/*apply_discard=*/true)) {
    auto study = create_study("s", storage, std::make_shared<FakeSampler>(), std::move(directions));
    EXPECT_TRUE(study);
    auto guard = storage->write();
    std::vector<std::uint32_t> ids;
    for (const TrialStateValues& state : states) {
      PersistedTrial trial = PersistedTrial::make(0, 0, 0);
      trial.state = state;
      ids.push_back((*guard->create_new_trial_from_template(study->study_id(), trial))->trial_id);
    }
    for (std::uint32_t number : discarded) EXPECT_TRUE(guard->discard_trials({ids[number]}));
    return std::move(*study);
  }
};

using Numbers = std::vector<std::uint32_t>;

// The numbers of the trials a query found, or an empty list after a failure reported to the test.
Numbers numbers_of(const Result<std::vector<TrialRef>>& found) {
  EXPECT_TRUE(found) << found.error().to_string();
  Numbers numbers;
  if (found) {
    for (const TrialRef& ref : *found) numbers.push_back(ref.number);
  }
  return numbers;
}

TEST_F(QueriesTest, TrialsListsThePresentTrialsInTheAskedStates) {
  using States = std::optional<std::vector<TrialState>>;
  struct Case {
    const char* name;
    States states;
    std::vector<std::uint32_t> want;
  };
  // Trial 1 is discarded, so it never appears. Trial 2 fails, 3 waits, and 0 and 4 are complete.
  const Case cases[] = {
      {"every_state", std::nullopt, {0, 2, 3, 4}},
      {"complete", States({TrialState::kComplete}), {0, 4}},
      {"two_states", States({TrialState::kFail, TrialState::kWaiting}), {2, 3}},
      {"no_state", States(std::vector<TrialState>{}), {}},
  };
  // Trial 1 is discarded.
  Study study =
      study_with(kMin, {done({1}), done({2}), TrialStateValues::fail(), TrialStateValues::waiting(), done({0})}, {1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = study.trials(c.states);
    EXPECT_EQ(numbers_of(listed), c.want);
    // Each entry names its trial as stored.
    for (const TrialRef& ref : *listed) {
      auto storage = study.storage()->write();
      const PersistedTrial& stored = **storage->get_trial(ref.trial_id);
      EXPECT_EQ(std::tuple(ref.state, ref.study_id, ref.number),
                std::tuple(stored.state.state(), study.study_id(), stored.number));
    }
  }
}

TEST_F(QueriesTest, BestTrial) {
  const std::vector<Direction> kMax = {Direction::kMaximize};
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<TrialStateValues> trials;
    std::vector<std::uint32_t> discarded;
    std::optional<std::uint32_t> want;  // nullopt: NoCompletedTrial
  };
  // "nan_never_replaces" keeps trial 0 (value 2) over NaN and 3. In "other_value_counts_skipped",
  // trial 1 has two values for one direction, so trial 2 (value 2) beats trial 0 (value 5).
  const Case cases[] = {
      {"ties_go_to_the_lowest_number", kMin, {done({3}), done({1}), done({1})}, {}, 1},
      // A NaN value (another program may have stored one) compares with nothing and is left out.
      {"nan_first_left_out", kMin, {done({kNaN}), done({1}), done({0})}, {}, 2},
      {"nan_left_out_when_maximizing", kMax, {done({kNaN}), done({1}), done({0})}, {}, 1},
      {"nan_never_replaces", kMin, {done({2}), done({kNaN}), done({3})}, {}, 0},
      {"only_nan", kMin, {done({kNaN}), TrialStateValues::running()}, {}, std::nullopt},
      {"maximize", kMax, {done({5}), done({7}), done({7})}, {}, 1},
      {"unfinished_and_empty_skipped",
       kMin,
       {TrialStateValues::running(), TrialStateValues::pruned(), done({}), done({9})},
       {},
       3},
      {"discarded_skipped", kMin, {done({1}), done({2})}, {0}, 1},
      // Stored by another program: a complete trial with more values than the study has directions.
      {"other_value_counts_skipped", kMin, {done({5}), done({1, 0}), done({2})}, {}, 2},
      {"no_complete_trial",
       kMin,
       {TrialStateValues::running(), TrialStateValues::pruned(), TrialStateValues::fail()},
       {},
       std::nullopt},
      {"nothing_left_after_discard", kMax, {done({1})}, {0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study study = study_with(c.directions, c.trials, c.discarded);
    auto best = study.best_trial();
    auto number = get_best_trial(study);
    if (c.want) {
      ASSERT_TRUE(best) << best.error().to_string();
      ASSERT_TRUE(number) << number.error().to_string();
      EXPECT_EQ(std::tuple(best->number, best->state, best->study_id),
                std::tuple(*c.want, TrialState::kComplete, study.study_id()));
      EXPECT_EQ(*number, *c.want);
    } else {
      // Both the method and the free function must fail with an empty-message kNoCompletedTrial.
      for (const Error& error : {error_of(best), error_of(number)}) {
        EXPECT_EQ(error.kind(), ErrorKind::kNoCompletedTrial);
        EXPECT_EQ(error.message(), "");
      }
    }
  }
}

TEST_F(QueriesTest, BestTrials) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<TrialStateValues> trials;
    std::vector<std::uint32_t> discarded;
    Numbers want;
  };
  // "two_minimised": (2,2) is dominated by (1,2), while both copies of (1,2) and (2,1) stay.
  // "mixed_directions" in minimised form is (1,-1), (1,-2), (0,0), so (1,-2) beats (1,-1). In the
  // three-objective case, -0.0 equals 0 and row 0 is dominated by row 1.
  const Case cases[] = {
      {"two_minimised", kMinMin, {done({1, 2}), done({2, 1}), done({2, 2}), done({1, 2})}, {}, {0, 1, 3}},
      {"one_maximised", {Direction::kMaximize}, {done({5}), done({7}), done({7})}, {}, {1, 2}},
      {"mixed_directions",
       {Direction::kMinimize, Direction::kMaximize},
       {done({1, 1}), done({1, 2}), done({0, 0})},
       {},
       {1, 2}},
      {"other_states_ignored", kMinMin, {TrialStateValues::running(), done({3, 3}), TrialStateValues::fail()}, {}, {1}},
      {"no_complete_trial", kMinMin, {TrialStateValues::running(), TrialStateValues::pruned()}, {}, {}},
      {"discarded_dominator", kMinMin, {done({0, 0}), done({1, 1})}, {0}, {1}},
      {"three_objectives_equal_rows_stay",
       {Direction::kMinimize, Direction::kMinimize, Direction::kMaximize},
       {done({1, 2, 3}), done({1, 2, 4}), done({0, 5, 0}), done({-0.0, 5, 0})},
       {},
       {1, 2, 3}},
      // Complete trials another program stored without one value per direction, or with a NaN one, cannot
      // be compared and are left out.
      {"nan_left_out", kMinMin, {done({1, 2}), done({kNaN, 0})}, {}, {0}},
      {"fewer_values_than_directions_left_out", kMinMin, {done({1}), done({2})}, {}, {}},
      {"other_value_counts_left_out", kMinMin, {done({1, 2}), done({0}), done({0, 0, 0}), done({2, 1})}, {}, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study study = study_with(c.directions, c.trials, c.discarded);
    auto front = study.best_trials();
    EXPECT_EQ(numbers_of(front), c.want);
    for (const TrialRef& ref : *front) EXPECT_EQ(ref.state, TrialState::kComplete);
    auto numbers = get_pareto_front(study);
    ASSERT_TRUE(numbers) << numbers.error().to_string();
    EXPECT_EQ(*numbers, c.want);
  }
}

// Another process discards a trial before every read of the trial list. Each query reads the list once,
// so its answer is that of the trials present at one moment: never a trial found by one read and missing
// from the next.
TEST_F(QueriesTest, QueriesAnswerFromOneReadWhileTrialsAreDiscarded) {
  struct Case {
    const char* name;
    std::vector<Direction> directions;
    std::vector<TrialStateValues> trials;  // trial 0, the best, is discarded by the query's read
    std::function<Numbers(const Study&)> query;
    Numbers want;
  };
  // Every case's trial 0 would win, but it is discarded by the query's own read. What remains is,
  // for "trials", {1,2}; for "best_trial", trial 2 with value 1; and for "best_trials", (1,2) and
  // (2,1), since (3,3) is dominated.
  const Case cases[] = {
      {"trials",
       kMin,
       {done({0}), done({1}), done({2})},
       [](const Study& s) { return numbers_of(s.trials(std::nullopt)); },
       {1, 2}},
      {"best_trial",
       kMin,
       {done({0}), done({2}), done({1})},
       [](const Study& s) {
         auto best = s.best_trial();
         return best ? Numbers{best->number} : Numbers{};
       },
       {2}},
      {"best_trials",
       kMinMin,
       {done({0, 0}), done({1, 2}), done({2, 1}), done({3, 3})},
       [](const Study& s) { return numbers_of(s.best_trials()); },
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw pointer lets the test switch discarding on only after setup, so setup's writes and
    // reads discard nothing.
    auto owned = std::make_unique<DiscardingStorage>();
    DiscardingStorage* discarding = owned.get();
    Study study = study_with(c.directions, c.trials, {}, std::make_shared<RwLock<Storage>>(std::move(owned)));
    discarding->discarding = true;
    EXPECT_EQ(c.query(study), c.want);
  }
}

TEST_F(QueriesTest, UserAttrs) {
  Study study = study_with(kMin, {});
  {
    auto storage = study.storage()->write();
    // The system attribute "a" shares its name with a user one and must not show up.
    AttrMap attrs{{AttrKey::user("b"), "2"}, {AttrKey::user("a"), "1"}, {AttrKey::system("a"), "system"}};
    ASSERT_TRUE(storage->set_study_attrs(study.study_id(), std::move(attrs), false));
  }
  auto attrs = study.user_attrs();
  ASSERT_TRUE(attrs) << attrs.error().to_string();
  // The map orders keys by name, whatever the insertion order.
  EXPECT_EQ(*attrs, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// A storage shared with another process, which stored the user attribute kForeignName: a read of the
// study brings it in, interning its name.
constexpr std::string_view kForeignName = "stored by another process";
class SharedFileStorage : public InMemoryStorage {
 public:
  // Every read of the study first stores the foreign attribute, much as a reload of a shared file
  // brings in another process's writes.
  Result<const PersistedStudy*> get_study(std::uint32_t study_id) override {
    if (auto status = set_study_attrs(study_id, {{AttrKey::user(kForeignName), "foreign"}}, false); !status) {
      return status.error();
    }
    return InMemoryStorage::get_study(study_id);
  }
};

TEST(UserAttrTest, FindsStoredNamesAndInternsNoOther) {
  const std::string kNeverStored = "a user attribute no one stored";
  auto storage = std::make_shared<RwLock<Storage>>(std::make_unique<SharedFileStorage>());
  auto created = create_study("s", storage, std::make_shared<FakeSampler>(), kMin);
  ASSERT_TRUE(created);
  const Study& study = *created;
  {
    auto guard = storage->write();
    AttrMap attrs{{AttrKey::user("n"), "42"}, {AttrKey::system("system only"), "x"}};
    ASSERT_TRUE(guard->set_study_attrs(study.study_id(), std::move(attrs), false));
  }
  // The name must not be interned yet, so the third case exercises user_attr's path of re-reading
  // the study.
  ASSERT_FALSE(InternedString::find(kForeignName)) << "another test interned the name";
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> want;
  };
  // "system only" exists only as a system attribute, so the user lookup finds nothing.
  const Case cases[] = {
      {"stored", "n", "42"},
      {"system_attribute_of_the_name", "system only", std::nullopt},
      {"stored_by_another_process", std::string(kForeignName), "foreign"},
      {"never_stored", kNeverStored, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = study.user_attr(c.key);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(*value, c.want);
  }
  // Looking up a key nobody stored must not intern it.
  EXPECT_FALSE(InternedString::find(kNeverStored));
}

TEST_F(QueriesTest, QueryErrors) {
  struct Case {
    const char* name;
    std::function<Status(const Study&)> query;
  };
  // Turns any query's result into a Status, so one table can hold queries of different result
  // types.
  auto status_of = [](const auto& result) { return result ? ok_status() : Status(result.error()); };
  const Case cases[] = {
      {"trials", [&](const Study& s) { return status_of(s.trials(std::nullopt)); }},
      {"best_trial", [&](const Study& s) { return status_of(s.best_trial()); }},
      {"best_trials", [&](const Study& s) { return status_of(s.best_trials()); }},
      {"user_attrs", [&](const Study& s) { return status_of(s.user_attrs()); }},
      {"user_attr", [&](const Study& s) { return status_of(s.user_attr("n")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study deleted = study_with(kMin, {done({1})});
    // A deleted study makes every query fail with kStudyNotFound.
    ASSERT_TRUE(deleted.storage()->write()->delete_study(deleted.study_id()));
    EXPECT_EQ(error_of(c.query(deleted)).kind(), ErrorKind::kStudyNotFound);

    Study poisoned = study_with(kMin, {done({1})});
    poison(*poisoned.storage());
    EXPECT_EQ(error_of(c.query(poisoned)).kind(), ErrorKind::kStorageError);
    // A second call on the poisoned lock still fails with the same guard message.
    EXPECT_EQ(error_of(c.query(poisoned)).message(), kStorageGuard);
  }
}

TEST_F(QueriesTest, BestTrialNeedsOneObjectiveBeforeTheStorage) {
  Study two = study_with(kMinMin, {done({1, 2})});
  // The lock is poisoned, yet the multi-objective refusal comes first, since best_trial checks
  // directions before locking.
  poison(*two.storage());
  auto multi = two.best_trial();
  EXPECT_EQ(error_of(multi).kind(), ErrorKind::kUnsupportedMultiObjective);
  EXPECT_EQ(error_of(multi).message(),
            "The best trial is not defined for a multi-objective study; use best_trials instead.");
}

}  // namespace
}  // namespace corvane
