/*
 * Tests read_study_copy and write_study_copy. FailingStorage wraps InMemoryStorage with switches
 * that make one kind of write fail at a chosen point. The tests check that a read returns the
 * named study whole, and that a copy carries the attributes and present trials with fresh numbers.
 * They also check that each failure point leaves no partial study unless deletion fails too, and
 * that a taken name writes nothing.
 */
#include "core/study_copy.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/in_memory_storage.h"

namespace corvane {
namespace {

// An in-memory storage whose writes can be made to fail, like a database that breaks mid-copy.
class FailingStorage : public InMemoryStorage {
 public:
  std::optional<int> fail_template_at;  // the 0-based call of create_new_trial_from_template that fails
  bool fail_attrs = false;
  bool fail_delete = false;
  int template_calls = 0;

  Result<const PersistedTrial*> create_new_trial_from_template(std::uint32_t study_id,
                                                               const PersistedTrial& trial) override {
    // The counter advances only while fail_template_at is set. With it set to 1, the first call
    // passes and the second fails.
    if (fail_template_at && template_calls++ == *fail_template_at) return Error(ErrorKind::kStorageError, "disk full");
    return InMemoryStorage::create_new_trial_from_template(study_id, trial);
  }
  Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) override {
    if (fail_attrs) return Error(ErrorKind::kStorageError, "disk full");
    return InMemoryStorage::set_study_attrs(study_id, std::move(attrs), reject_overwrite);
  }
  Status delete_study(std::uint32_t study_id) override {
    if (fail_delete) return Error(ErrorKind::kStorageError, "read-only");
    return InMemoryStorage::delete_study(study_id);
  }
};

PersistedTrial complete(double value) {
  PersistedTrial t = PersistedTrial::make(0, 0, 0);
  t.state = TrialStateValues::complete({value});
  return t;
}

// The source: a study with one user attribute and trials 0, 1 (discarded) and 2.
StudyRecords source() {
  PersistedStudy study = PersistedStudy::make(0, "src", {Direction::kMaximize});
  study.attrs.emplace(AttrKey::user("owner"), "me");
  // Slot 1 is an empty slot standing for a discarded trial.
  return {study, {complete(1.0), std::nullopt, complete(3.0)}};
}

TEST(ReadStudyCopyTest, ReadsTheNamedStudyWhole) {
  // With apply_discard, a discarded trial reads back as an empty slot.
  InMemoryStorage storage(/*apply_discard=*/true);
  ASSERT_TRUE(storage.create_new_study("other", {Direction::kMinimize}));
  const std::uint32_t id = (*storage.create_new_study("src", {Direction::kMaximize}))->study_id;
  ASSERT_TRUE(storage.set_study_attrs(id, {{AttrKey::user("owner"), "me"}}, false));
  for (const auto& slot : source().trials) {
    // A placeholder trial fills the discarded slot and is then discarded, so numbers 0 to 2 line
    // up with source().
    auto made = storage.create_new_trial_from_template(id, slot ? *slot : complete(2.0));
    ASSERT_TRUE(made);
    if (!slot) {
      ASSERT_TRUE(storage.discard_trials({(*made)->trial_id}));
    }
  }
  auto read = read_study_copy(storage, "src");
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read);
  const StudyRecords& records = **read;
  EXPECT_EQ(records.study.study_id, id);
  EXPECT_EQ(records.study.directions, std::vector{Direction::kMaximize});
  EXPECT_EQ(records.study.attrs, source().study.attrs);
  ASSERT_EQ(records.trials.size(), 3u);
  EXPECT_EQ(records.trials[0]->state, TrialStateValues::complete({1.0}));
  EXPECT_FALSE(records.trials[1]);
  EXPECT_EQ(records.trials[2]->state, TrialStateValues::complete({3.0}));
  // Names are matched byte for byte, so "SRC" finds nothing and still succeeds.
  auto missing = read_study_copy(storage, "SRC");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(WriteStudyCopyTest, CopiesAttributesAndPresentTrials) {
  FailingStorage dest;
  // The copy comes second, so it gets a different study id than the source records carry.
  ASSERT_TRUE(dest.create_new_study("other", {Direction::kMinimize}));
  ASSERT_TRUE(write_study_copy(dest, "copy", source()));
  const auto& studies = **dest.get_studies();
  ASSERT_EQ(studies.size(), 2u);
  const PersistedStudy& copy = studies[1];
  EXPECT_EQ(copy.study_name, "copy");
  EXPECT_EQ(copy.directions, std::vector<Direction>{Direction::kMaximize});
  EXPECT_EQ(copy.attrs.at(AttrKey::user("owner")), "me");
  const TrialSlots& trials = **dest.get_trials(copy.study_id);
  ASSERT_EQ(trials.size(), 2u);
  EXPECT_EQ(trials[0]->state.values(), std::vector<double>{1.0});
  EXPECT_EQ(trials[1]->state.values(), std::vector<double>{3.0});
  // Source trial 2 lands at number 1 because the empty slot was skipped.
  EXPECT_EQ(trials[1]->number, 1u);
  EXPECT_EQ(trials[1]->study_id, copy.study_id);
}

TEST(WriteStudyCopyTest, FailureLeavesNoPartialCopy) {
  struct Case {
    const char* name;
    bool fail_attrs;
    std::optional<int> fail_template_at;
    bool fail_delete;
    std::size_t studies_left;
    const char* message;
  };
  // In "delete_fails_too" the study stays behind, giving 2 studies, and the message joins both
  // errors.
  const Case cases[] = {
      {"attrs", true, std::nullopt, false, 1, "disk full"},
      {"first_trial", false, 0, false, 1, "disk full"},
      {"second_trial", false, 1, false, 1, "disk full"},
      {"delete_fails_too", false, 1, true, 2,
       "disk full; the partial copy could not be deleted: StorageError: read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingStorage dest;
    ASSERT_TRUE(dest.create_new_study("other", {Direction::kMinimize}));
    dest.fail_attrs = c.fail_attrs;
    dest.fail_template_at = c.fail_template_at;
    dest.fail_delete = c.fail_delete;
    Status status = write_study_copy(dest, "copy", source());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    const std::string& message = status.error().message();
    // Anything from " (at " on is cut before comparing, so only the text before any location part
    // is checked.
    EXPECT_EQ(message.substr(0, message.find(" (at ")), c.message);
    EXPECT_EQ((**dest.get_studies()).size(), c.studies_left);
    // Only when the partial study was deleted is the name free for a retry.
    if (c.studies_left == 1) {
      // The name is free again: a retry that works succeeds.
      dest.fail_attrs = false;
      dest.fail_template_at.reset();
      EXPECT_TRUE(write_study_copy(dest, "copy", source()));
    }
  }
}

TEST(WriteStudyCopyTest, TakenNameWritesNothing) {
  FailingStorage dest;
  ASSERT_TRUE(dest.create_new_study("copy", {Direction::kMinimize}));
  Status status = write_study_copy(dest, "copy", source());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::kDuplicatedStudy);
  EXPECT_EQ((**dest.get_studies()).size(), 1u);
  // The existing study "copy" has id 0 and must still have no trials.
  EXPECT_TRUE((**dest.get_trials(0)).empty());
  EXPECT_EQ(dest.template_calls, 0);
}

}  // namespace
}  // namespace corvane
