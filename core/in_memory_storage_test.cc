/*
 * Runs the shared storage contract suite against the in-memory storage with discarding off and on,
 * then checks behaviour the contract leaves open. Those checks use a fixture whose storage
 * discards. Its helpers create studies and trials and return their ids, and kind_of turns a result
 * into an error kind for comparison. The tests cover id assignment, lookups after delete and
 * discard, the dry-run parameter check, timestamp rules, category label lookup, the no-discard
 * mode and insertion under given ids.
 */
#include "core/in_memory_storage.h"

#include <gtest/gtest.h>

#include "core/storage_contract_test.h"

namespace corvane {
namespace {

// The in-memory storage runs the storage contract suite; no other process can open it, so every handle
// is the same object.
class InMemoryTestStore : public TestStore {
 public:
  // Both handles return the same shared storage, so a write through one is seen through the other
  // at once.
  explicit InMemoryTestStore(bool apply_discard) : storage_(InMemoryStorage::make_shared(apply_discard)) {}
  SharedStorage handle() override { return storage_; }
  SharedStorage another_handle() override { return storage_; }

 private:
  SharedStorage storage_;
};

// One factory per discard mode; the second entry builds a discarding store.
const StorageFactory kInMemoryStorages[] = {
    {"in_memory", false, [] { return std::unique_ptr<TestStore>(std::make_unique<InMemoryTestStore>(false)); }},
    {"in_memory_discarding", true,
     [] { return std::unique_ptr<TestStore>(std::make_unique<InMemoryTestStore>(true)); }},
};
CORVANE_INSTANTIATE_STORAGE_CONTRACT(InMemory, kInMemoryStorages);

// What the contract leaves to each storage, as the in-memory storage does it.

const Distribution kLinear01 = FloatDistribution{0, 1, std::nullopt, false};
const std::vector<Direction> kMin = {Direction::kMinimize};

// A success maps to kUnexpected, so a call that should fail but succeeds fails the comparison.
template <typename T>
ErrorKind kind_of(const Result<T>& r) {
  return r ? ErrorKind::kUnexpected : r.error().kind();  // callers expect a failure
}

class InMemoryStorageTest : public ::testing::Test {
 protected:
  std::uint32_t new_study(const char* name) {
    auto study = storage_.create_new_study(name, kMin);
    EXPECT_TRUE(study);
    return (*study)->study_id;
  }
  std::uint32_t new_trial(std::uint32_t study_id) {
    auto trial = storage_.create_new_trial(study_id);
    EXPECT_TRUE(trial);
    return (*trial)->trial_id;
  }

  // Discarding is on, so discard_trials really empties slots in these tests.
  InMemoryStorage storage_{/*apply_discard=*/true};
};

TEST_F(InMemoryStorageTest, IdsCountUpAcrossStudiesAndAreNeverReused) {
  std::uint32_t a = new_study("a");
  EXPECT_EQ(a, 0u);
  // A refused name uses up no id.
  auto dup = storage_.create_new_study("a", kMin);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "");  // every error of this storage has an empty message
  std::uint32_t b = new_study("b");
  EXPECT_EQ(b, 1u);
  struct Step {
    std::uint32_t study, want_id;
  };
  // Trial ids count across studies: alternating a and b gives 0, 1, 2, 3. After b is deleted, the
  // new study takes id 2 and the next trial takes 4.
  const Step steps[] = {{a, 0}, {b, 1}, {a, 2}, {b, 3}};
  for (const Step& s : steps) EXPECT_EQ(new_trial(s.study), s.want_id);
  ASSERT_TRUE(storage_.delete_study(b));
  EXPECT_EQ(new_study("b"), 2u);
  EXPECT_EQ(new_trial(a), 4u);
}

TEST_F(InMemoryStorageTest, LookupsByNumberAfterDeleteAndDiscard) {
  std::uint32_t study = new_study("s");
  std::uint32_t id = new_trial(study);
  // Only trial number 0 exists, so number 1 is unknown.
  EXPECT_EQ(kind_of(storage_.get_trial_id_from_study_id_trial_number(study, 1)), ErrorKind::kTrialNotFound);
  // A discarded trial still answers the lookups between its id and its number.
  ASSERT_TRUE(storage_.discard_trials({id}));
  EXPECT_EQ(*storage_.get_trial_id_from_study_id_trial_number(study, 0), id);
  ASSERT_TRUE(storage_.delete_study(study));
  EXPECT_EQ(kind_of(storage_.get_trial_id_from_study_id_trial_number(study, 0)), ErrorKind::kTrialNotFound);
}

TEST_F(InMemoryStorageTest, ParameterValuesAreNotCheckedAgainstTheirBounds) {
  std::uint32_t id = new_trial(new_study("s"));
  // 4.0 lies outside the distribution's 0 to 1 range and is stored anyway.
  ASSERT_TRUE(storage_.set_trial_param(id, "x", kLinear01, 4.0));
  EXPECT_EQ((**storage_.get_trial(id)).params.at("x"), 4.0);
}

// The dry run answers as the write would, and writes nothing.
TEST_F(InMemoryStorageTest, CheckTrialParamAnswersAsTheWriteWould) {
  std::uint32_t study = new_study("s");
  std::uint32_t running = new_trial(study);
  std::uint32_t done = new_trial(study);
  ASSERT_TRUE(storage_.set_trial_param(done, "x", kLinear01, 0.5));
  ASSERT_TRUE(storage_.set_trial_state_values(done, TrialStateValues::complete({1.0})));
  struct Case {
    const char* name;
    std::uint32_t trial_id;
    const char* param;
    Distribution distribution;
    std::optional<ErrorKind> want;
  };
  // The recorded distribution for x is the float 0 to 1 from the finished trial. A float 0 to 5
  // passes, an int is refused, and a new name needs no earlier record.
  const Case cases[] = {
      {"compatible", running, "x", FloatDistribution{0, 5, std::nullopt, false}, std::nullopt},
      {"new_name", running, "n", IntDistribution{0, 3, 1, false}, std::nullopt},
      {"incompatible", running, "x", IntDistribution{0, 1, 1, false}, ErrorKind::kIncompatibleDistribution},
      {"finished", done, "x", kLinear01, ErrorKind::kTrialAlreadyFinished},
      {"unknown", 999, "x", kLinear01, ErrorKind::kTrialNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = storage_.check_trial_param(c.trial_id, c.param, c.distribution);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().kind()), c.want);
  }
  // None of the checks wrote to the running trial.
  EXPECT_TRUE((**storage_.get_trial(running)).params.empty());
}

TEST_F(InMemoryStorageTest, WaitingClearsCompletionAndOnlyTimestampsChangeAfterwards) {
  std::uint32_t study = new_study("s");
  // The template carries a completion time, which the copy keeps until its state changes.
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.datetime_complete = "2000-01-01 00:00:00.000000";
  std::uint32_t id = (*storage_.create_new_trial_from_template(study, waiting))->trial_id;
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::waiting()));
  EXPECT_FALSE((**storage_.get_trial(id)).datetime_complete);
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::fail()));
  // Once failed, the trial is finished, so only set_trial_datetimes can still change it. It
  // replaces both stamps, which clears the start.
  ASSERT_TRUE(storage_.set_trial_datetimes(id, std::nullopt, "x"));
  EXPECT_FALSE((**storage_.get_trial(id)).datetime_start);
  EXPECT_EQ((**storage_.get_trial(id)).datetime_complete, "x");
}

// A waiting trial gets its start time when it is set running; a running one keeps the one it has.
TEST_F(InMemoryStorageTest, RunningStampsTheStart) {
  std::uint32_t study = new_study("s");
  PersistedTrial waiting = PersistedTrial::make(0, study, 0);
  waiting.state = TrialStateValues::waiting();
  std::uint32_t id = (**storage_.create_new_trial_from_template(study, waiting)).trial_id;
  ASSERT_FALSE((**storage_.get_trial(id)).datetime_start);
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::running()));
  const TrialTime started = (**storage_.get_trial(id)).datetime_start;
  ASSERT_TRUE(started);
  // The stamp is 26 characters, the same length as the fixed stamp used below.
  EXPECT_EQ((*started).size(), 26u);

  // A start time set by hand on a running trial survives a second change to running.
  ASSERT_TRUE(storage_.set_trial_datetimes(id, "2000-01-01 00:00:00.000000", std::nullopt));
  ASSERT_TRUE(storage_.set_trial_state_values(id, TrialStateValues::running()));
  EXPECT_EQ((**storage_.get_trial(id)).datetime_start, "2000-01-01 00:00:00.000000");
}

TEST_F(InMemoryStorageTest, CategoryLabelsForAnotherCardinalityAreUnknown) {
  std::uint32_t study = new_study("s");
  const std::vector<CategoryLabel> labels = {CategoryLabel::from_int(1), CategoryLabel::none()};
  ASSERT_TRUE(storage_.set_category_labels(study, "c", labels));
  // Two labels were stored; asking for three gives none, and asking for one gives only the first.
  EXPECT_EQ(*storage_.get_category_labels(study, "c", 3), std::nullopt);
  EXPECT_EQ(*storage_.get_category_labels(study, "c", 1), std::vector{labels[0]});
}

TEST(InMemoryStorageNoDiscardTest, DiscardDoesNothingAtAll) {
  InMemoryStorage storage;
  std::uint32_t study = (*storage.create_new_study("s", kMin))->study_id;
  std::uint32_t id = (*storage.create_new_trial(study))->trial_id;
  // Not even an unknown id is looked at.
  ASSERT_TRUE(storage.discard_trials({id, 12345}));
  // The trial is untouched by the no-op.
  EXPECT_TRUE(storage.get_trial(id));
}

TEST_F(InMemoryStorageTest, InsertWithGivenIds) {
  auto study = storage_.insert_study_with_id(4, "mirrored", kMin);
  ASSERT_TRUE(study);
  EXPECT_EQ((*study)->study_id, 4u);
  // The same id and name return the same study pointer, even with no directions passed.
  EXPECT_EQ(*storage_.insert_study_with_id(4, "mirrored", {}), *study);
  EXPECT_EQ(kind_of(storage_.insert_study_with_id(4, "renamed", kMin)), ErrorKind::kStorageError);
  EXPECT_EQ(kind_of(storage_.insert_study_with_id(5, "mirrored", kMin)), ErrorKind::kDuplicatedStudy);
  // The counter moved past 4, so the next created study is 5.
  EXPECT_EQ(new_study("next"), 5u);

  // Number 2 on an empty list would leave a gap.
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 7, 2)), ErrorKind::kStorageError);
  auto first = storage_.insert_trial_with_id(4, 7, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)->datetime_start);
  // The same id at the same number returns the same trial, while another id at a taken number, or
  // a taken id at a new number, is refused.
  EXPECT_EQ(*storage_.insert_trial_with_id(4, 7, 0), *first);
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 6, 0)), ErrorKind::kStorageError);
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 7, 1)), ErrorKind::kStorageError);
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(9, 8, 0)), ErrorKind::kStudyNotFound);
  // Inserting id 7 moved the counter, so the next created trial gets 8.
  EXPECT_EQ(new_trial(4), 8u);
  ASSERT_TRUE(storage_.discard_trials({7}));
  // The slot is empty after the discard, so a repeated insert reports the discard.
  EXPECT_EQ(kind_of(storage_.insert_trial_with_id(4, 7, 0)), ErrorKind::kTrialDiscarded);
}

}  // namespace
}  // namespace corvane
