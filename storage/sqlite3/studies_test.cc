/*
 * Tests the SQLite3 study storage: creating, listing and deleting studies, reading and writing
 * attributes, category labels derived from parameter documents, refusals of bad stored rows, trial
 * counts, concurrent creation, deletion as one step, lock waits and a failed connection holder.
 * Each test runs on a fresh database file opened two ways, through the storage under test and
 * through a raw connection. The raw connection plays the part of another program: it writes rows
 * the storage would never write, or reads the tables back directly. Snapshots from dump() taken
 * before and after a refused call prove that the call left every dumped table as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/random_sampler.h"
#include "core/study.h"
#include "core/study_copy.h"
#include "storage/cache.h"
#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"
#include "storage/sqlite3/test_foreign_study.h"

namespace corvane {
namespace {

using testing_fakes::RawDb;
using testing_fakes::TempDir;
using Rows = std::vector<std::vector<std::string>>;

// Drops the value of a Result and keeps only success or its error, so calls with different result
// types can share one list of cases and be checked alike.
template <typename T>
Status status_of(const Result<T>& result) {
  if (result) return ok_status();
  return result.error();
}

class SQLiteStudiesTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not the order written here: dir_ first, then path_
  // from it, then storage_ and db_, which both open that path. Moving path_ below them would open
  // an unset path.
  SQLiteStudiesTest() : path_(dir_.file("studies.db")), storage_(testing_fakes::open_set_up(path_)), db_(path_) {}

  // Directions default to a single minimize; EXPECT rather than ASSERT is used because ASSERT
  // cannot appear in a function that returns a value.
  std::uint32_t new_study(const std::string& name, std::vector<Direction> directions = {Direction::kMinimize}) {
    auto study = storage_->create_new_study(name, directions);
    EXPECT_TRUE(study) << study.error().to_string();
    return study->study_id;
  }
  // Each row of the result comes from one of these tables, so two equal dumps mean none of them
  // gained, lost or changed a row.
  Rows dump() {
    return db_.dump({"studies", "study_directions", "study_user_attributes", "study_system_attributes", "trials",
                     "trial_params", "trial_values"});
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<SQLite3Storage> storage_;
  RawDb db_;
};

TEST_F(SQLiteStudiesTest, CreateListAndDelete) {
  EXPECT_TRUE((*storage_->get_studies()).empty());
  std::uint32_t a = new_study("a", {Direction::kMinimize, Direction::kMaximize});
  // The storage accepts a study with no directions; the refusal of such a study happens only when
  // it is taken into use (see StudyWithoutDirectionsIsRefusedForUse).
  std::uint32_t none = new_study("none", {});
  const Rows before = dump();
  // Same name with different directions: the name alone makes it a duplicate, the error message is
  // empty and no row is written.
  auto duplicate = storage_->create_new_study("a", {Direction::kMaximize});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorKind::kDuplicatedStudy);
  EXPECT_EQ(duplicate.error().message(), "");
  EXPECT_EQ(dump(), before);

  const PersistedStudy study = *storage_->get_study(a);
  EXPECT_EQ(study.study_name, "a");
  EXPECT_EQ(study.directions, (std::vector<Direction>{Direction::kMinimize, Direction::kMaximize}));
  EXPECT_TRUE((*storage_->get_study(none)).directions.empty());
  // 77 is an id no study in this test has.
  EXPECT_EQ(storage_->get_study(77).error().kind(), ErrorKind::kStudyNotFound);

  // Listed by id whatever the order of creation.
  db_.exec("INSERT INTO studies (study_id, study_name) VALUES (9, 'late'), (5, 'early')");
  std::vector<std::uint32_t> ids;
  for (const PersistedStudy& s : *storage_->get_studies()) ids.push_back(s.study_id);
  // a and none were made first and took the lowest ids, so they come before 5 and 9.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{a, none, 5, 9}));

  // Unknown ids delete nothing; the highest id, once deleted, is handed out again.
  const Rows listed = dump();
  EXPECT_EQ(storage_->delete_study(1234).error().kind(), ErrorKind::kStudyNotFound);
  EXPECT_EQ(dump(), listed);
  // With 9 the highest id in the table, this study takes 10; once it is deleted, 9 is the highest
  // again and the next study takes 10 once more.
  std::uint32_t highest = new_study("highest");
  ASSERT_TRUE(storage_->delete_study(highest));
  EXPECT_EQ(new_study("again"), highest);
}

// A direction text that names no direction, as another program may store, is refused naming the study, the
// column and the text.
TEST_F(SQLiteStudiesTest, DirectionTextMustBeExact) {
  // A lower-case name, an unknown word and the empty text; only the exact upper-case names are
  // accepted.
  const char* const texts[] = {"minimize", "SIDEWAYS", ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string name = std::string("s-") + text;
    std::uint32_t study = new_study(name, {Direction::kMaximize, Direction::kMinimize});
    // Only the second objective is spoiled, so the first, still valid, row shows the error is
    // found per row and not per study.
    db_.exec("UPDATE study_directions SET direction = '" + std::string(text) +
             "' WHERE study_id = " + std::to_string(study) + " AND objective = 1");
    const std::string want = "Invalid text \"" + std::string(text) +
                             "\" in column study_directions.direction of study '" + name +
                             "' (study_id=" + std::to_string(study) + "): expected MINIMIZE or MAXIMIZE";
    // Listing all studies and reading the one study must fail the same way, with the same message.
    for (auto status : {status_of(storage_->get_studies()), status_of(storage_->get_study(study))}) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
      EXPECT_EQ(status.error().message(), want);
    }
    // Without this deletion the spoiled study would make get_studies fail in the next round of the
    // loop.
    ASSERT_TRUE(storage_->delete_study(study));
  }
}

TEST_F(SQLiteStudiesTest, Attributes) {
  std::uint32_t study = new_study("s");
  // The last argument is false, so existing keys may be overwritten; true makes a call refuse when
  // any of its keys already exists.
  ASSERT_TRUE(storage_->set_study_attrs(study, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, false));
  EXPECT_EQ(*storage_->get_study_attr(study, AttrKey::user("u")), "1");
  EXPECT_EQ(*storage_->get_study_attr(study, AttrKey::system("s")), "2");
  // User and system keys are kept apart: a system key named "u" is not found even though a user
  // key "u" exists.
  EXPECT_EQ(storage_->get_study_attr(study, AttrKey::system("u")).error().kind(), ErrorKind::kAttrNotFound);
  EXPECT_EQ(storage_->get_study_attr(404, AttrKey::user("u")).error().kind(), ErrorKind::kStudyNotFound);

  // Refusing to overwrite writes none of the call's attributes, new keys included.
  const Rows before = dump();
  Status refused = storage_->set_study_attrs(study, {{AttrKey::user("new"), "x"}, {AttrKey::user("u"), "9"}}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(refused.error().message(), "");
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(storage_->set_study_attrs(study, {{AttrKey::user("new"), "x"}, {AttrKey::user("u"), "9"}}, false));
  // The second write replaced "u" and added "new", each as one row.
  EXPECT_EQ(db_.rows("SELECT key, value_json FROM study_user_attributes ORDER BY key"),
            (Rows{{"new", "x"}, {"u", "9"}}));
  // Values are stored as given, not as JSON.
  ASSERT_TRUE(storage_->set_study_attrs(study, {{AttrKey::user("text"), "not \"json"}}, false));
  EXPECT_EQ((*storage_->get_study(study)).attrs.at(AttrKey::user("text")), "not \"json");

  // An unknown study is refused before anything is written, as the count below confirms.
  EXPECT_EQ(storage_->set_study_attrs(404, {{AttrKey::user("u"), "1"}}, false).error().kind(),
            ErrorKind::kStudyNotFound);
  EXPECT_EQ(db_.one("SELECT COUNT(*) FROM study_user_attributes WHERE study_id = 404"), "0");
}

// The labels that trial parameters carry show as study attributes where the study stores none.
TEST_F(SQLiteStudiesTest, LabelsDerivedFromParameters) {
  std::uint32_t study = new_study("s");
  const AttrKey c0 = AttrKey::system("category_labels:c:0");
  const AttrKey c1 = AttrKey::system("category_labels:c:1");
  const AttrKey c2 = AttrKey::system("category_labels:c:2");
  const AttrKey d1 = AttrKey::system("category_labels:d:1");
  std::uint32_t trial = (*storage_->create_new_trial(study)).trial_id;
  // Written without stored labels: the choices are the indices.
  ASSERT_TRUE(storage_->set_trial_param(trial, study, "d", CategoricalDistribution{2}, 1));
  // Written by hand, this document carries a string, a number and a null as choices, as another
  // program may store them.
  db_.exec("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (" +
           std::to_string(trial) +
           ", 'c', 0, '{\"name\": \"CategoricalDistribution\", \"attributes\": {\"choices\": [\"a\", 1, null]}}')");
  // A stored attribute for choice 1 of c; it must win over the label the document would give.
  db_.exec("INSERT INTO study_system_attributes (study_id, key, value_json) VALUES (" + std::to_string(study) +
           ", 'category_labels:c:1', 'kept')");
  PersistedStudy read = *storage_->get_study(study);
  // String choices gain the prefix "s:", a null becomes "None", and index-only choices written by
  // the storage read as "i:" and the index.
  EXPECT_EQ(read.attrs.at(c0), "s:a");
  EXPECT_EQ(read.attrs.at(c1), "kept");
  EXPECT_EQ(read.attrs.at(c2), "None");
  EXPECT_EQ(read.attrs.at(d1), "i:1");
  // Listing the studies must give the same attributes as reading the one study.
  EXPECT_EQ((*storage_->get_studies()).at(0).attrs, read.attrs);

  // Trials added later, by this connection or another, are picked up; a running trial may gain
  // parameters after it was first read.
  std::uint32_t later = (*storage_->create_new_trial(study)).trial_id;
  // This read happens before the new parameter exists, so the next read must look again and not
  // reuse what it found here.
  ASSERT_TRUE(storage_->get_study(study));
  ASSERT_TRUE(storage_->set_trial_param(later, study, "e", CategoricalDistribution{1}, 0));
  EXPECT_EQ((*storage_->get_study(study)).attrs.at(AttrKey::system("category_labels:e:0")), "i:0");

  // A study deleted and created again elsewhere under the same id starts afresh.
  RawDb other(path_);
  other.exec(
      "DELETE FROM trial_params; DELETE FROM trials; DELETE FROM studies; DELETE FROM study_system_attributes;"
      "INSERT INTO studies (study_id, study_name) VALUES (" +
      std::to_string(study) + ", 'reborn')");
  EXPECT_TRUE((*storage_->get_study(study)).attrs.empty());
}

// Another program deletes a study and makes it again under the same name; SQLite hands the same ids out
// again, to the study and to its trials. The labels derived from the old study's documents must not
// stay: the study made again is read as new, whatever its trials' states and however many there are.
TEST_F(SQLiteStudiesTest, StudyMadeAgainElsewhereUnderItsNameIsReadAsNew) {
  using testing_fakes::ForeignTrial;
  // Each case gives the trials of the study before and after it is made again; the strings are a
  // trial state, a choices document and a time, with an optional last field.
  struct Case {
    const char* name;
    std::vector<ForeignTrial> before;
    std::vector<ForeignTrial> after;
  };
  // The old and new choices differ at indices 0 and 1, so labels c:0 and c:1 show which document
  // was read.
  const char* old_choices = R"(["a", "b", "z"])";
  const char* new_choices = R"(["x", "y", "z"])";
  const Case cases[] = {
      {"complete_trials",
       {{"COMPLETE", old_choices, "2026-01-01 10:00:00.000001", 1}},
       {{"COMPLETE", new_choices, "2026-01-01 11:00:00.000001", 2}}},
      {"running_trials",
       {{"RUNNING", old_choices, "2026-01-01 10:00:00.000001"}},
       {{"RUNNING", new_choices, "2026-01-01 11:00:00.000001"}}},
      {"more_trials_than_before",
       {{"COMPLETE", old_choices, "2026-01-01 10:00:00.000001", 1}, {"PRUNED", old_choices, "2026-01-01 10:00:01"}},
       {{"FAIL", new_choices, "2026-01-01 11:00:00.000001"},
        {"COMPLETE", new_choices, "2026-01-01 11:00:01", 3},
        {"RUNNING", new_choices, "2026-01-01 11:00:02"}}},
      {"fewer_trials_than_before",
       {{"COMPLETE", old_choices, "2026-01-01 10:00:00.000001", 1}, {"FAIL", old_choices, "2026-01-01 10:00:01"}},
       {{"COMPLETE", new_choices, "2026-01-01 11:00:00.000001", 2}}},
  };
  const AttrKey c0 = AttrKey::system("category_labels:c:0");
  const AttrKey c1 = AttrKey::system("category_labels:c:1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawDb other(path_);
    testing_fakes::write_foreign_study(other, "s", c.before);
    const std::uint32_t study = std::stoul(db_.one("SELECT study_id FROM studies WHERE study_name = 's'"));
    // Kept so that the ASSERT after the rewrite can prove the new trials reuse the old ids, which
    // is the case under test.
    const std::string first_trial = db_.one("SELECT MIN(trial_id) FROM trials");
    PersistedStudy read = *storage_->get_study(study);
    EXPECT_EQ(read.attrs.at(c0), "s:a");
    // Listing is checked as well as the single read, since each may hold labels derived before.
    EXPECT_EQ((*storage_->get_studies()).at(0).attrs.at(c1), "s:b");

    testing_fakes::delete_foreign_study(other, "s");
    testing_fakes::write_foreign_study(other, "s", c.after);
    // If SQLite handed out fresh ids, the case would no longer test a collision, so the test stops
    // here rather than passing by chance.
    ASSERT_EQ(db_.one("SELECT study_id FROM studies WHERE study_name = 's'"), std::to_string(study));
    ASSERT_EQ(db_.one("SELECT MIN(trial_id) FROM trials"), first_trial);
    read = *storage_->get_study(study);
    EXPECT_EQ(read.attrs.at(c0), "s:x");
    EXPECT_EQ(read.attrs.at(c1), "s:y");
    EXPECT_EQ((*storage_->get_studies()).at(0).attrs, read.attrs);
    // Leaves the file with no study named s, so the next case writes into an empty study table
    // again.
    testing_fakes::delete_foreign_study(other, "s");
  }
}

// A document that cannot be read, written into one study by another program, is reported by the reads of
// its trial; it keeps no study of the file from being listed, this one included.
TEST_F(SQLiteStudiesTest, UnreadableDocumentLeavesEveryStudyListed) {
  struct Case {
    const char* name;
    const char* document;
    const char* error;
  };
  // Two documents that cannot be read back: a negative size and a size above the limit, each with
  // the exact message a trial read must give.
  const Case cases[] = {
      {"negative_size", R"({"name":"CategoricalDistribution","attributes":{"size":-1}})",
       "JSON serialization failed: invalid 'size' or 'choices'"},
      {"size_above_the_limit", R"({"name":"CategoricalDistribution","attributes":{"size":4294967295}})",
       "JSON serialization failed: 'size' 4294967295 of parameter 'c' is above the limit of 1048576 choices"},
  };
  // Made before the loop, this study is always first in the list and has a readable parameter
  // whose label must still appear.
  std::uint32_t other = new_study("other");
  std::uint32_t other_trial = (*storage_->create_new_trial(other)).trial_id;
  ASSERT_TRUE(storage_->set_trial_param(other_trial, other, "c", CategoricalDistribution{2}, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t study = new_study(c.name);
    std::uint32_t trial = (*storage_->create_new_trial(study)).trial_id;
    // Written directly, since the storage would not write such a document.
    db_.exec("INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (" +
             std::to_string(trial) + ", 'c', 0, '" + c.document + "')");
    // Listing must succeed with the unreadable document in the file; the newest study is last.
    auto studies = storage_->get_studies();
    ASSERT_TRUE(studies) << studies.error().to_string();
    EXPECT_EQ(studies->back().study_name, c.name);
    EXPECT_EQ(studies->front().attrs.at(AttrKey::system("category_labels:c:1")), "i:1");
    // Reading the study itself also succeeds; only reading the trial that holds the document
    // fails, and the other study's trial still reads.
    ASSERT_TRUE(storage_->get_study(study));
    auto read = storage_->get_trial(trial);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
    EXPECT_TRUE(storage_->get_trial(other_trial));
  }
}

// Only another program stores a study without directions. Listed as stored, it is refused wherever it
// would be taken into use, and the other studies of the file are not.
TEST_F(SQLiteStudiesTest, StudyWithoutDirectionsIsRefusedForUse) {
  new_study("kept");
  std::uint32_t bare = new_study("bare", {Direction::kMinimize, Direction::kMaximize});
  // Removes the directions by hand, since the storage writes at least the rows it was given and
  // another program may write none.
  db_.exec("DELETE FROM study_directions WHERE study_id = " + std::to_string(bare));
  EXPECT_TRUE((*storage_->get_study(bare)).directions.empty());

  // A second, cached storage on the same file, used by the helpers that take a study into use.
  SharedStorage shared = CachedStorage::make_shared(testing_fakes::open_set_up(path_));
  const std::string refused = "Study bare has no directions; a study needs at least one to be used";
  struct Case {
    const char* name;
    std::function<Status()> use;
  };
  const Case cases[] = {
      {"load", [&] { return status_of(load_study("bare", shared, RandomSampler::seed_from_u64(1))); }},
      {"copy", [&] { return status_of(read_study_copy(*shared->write(), "bare")); }},
      {"handle_without_directions", [&] { return check_stored_directions(*shared->write(), bare, {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.use();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(), refused);
  }
  // The refusal is limited to the bare study: the other study still loads and copies.
  EXPECT_TRUE(load_study("kept", shared, RandomSampler::seed_from_u64(1)));
  EXPECT_TRUE(read_study_copy(*shared->write(), "kept"));
}

TEST_F(SQLiteStudiesTest, TrialCounts) {
  std::uint32_t study = new_study("s");
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back((*storage_->create_new_trial(study)).trial_id);
  // Trial 0 fails, trial 1 is discarded and trial 2 stays running.
  ASSERT_TRUE(storage_->set_trial_state_values(ids[0], TrialStateValues::fail()));
  ASSERT_TRUE(storage_->discard_trials({ids[1]}));
  struct Case {
    const char* name;
    std::optional<std::vector<TrialState>> states;
    std::uint32_t want;
  };
  // Worked counts: no filter counts all 3, discarded trial included; running counts the discarded
  // trial 1 and trial 2, giving 2; fail listed twice still counts trial 0 once; fail and running
  // together give 3.
  const Case cases[] = {
      {"all_discarded_included", std::nullopt, 3},
      {"none", std::vector<TrialState>{}, 0},
      {"running", std::vector<TrialState>{TrialState::kRunning}, 2},
      {"twice_counts_once", std::vector<TrialState>{TrialState::kFail, TrialState::kFail}, 1},
      {"two_states", std::vector<TrialState>{TrialState::kFail, TrialState::kRunning}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*storage_->get_n_trials(study, c.states), c.want);
  }
  // An unknown study is reported as not found even when the filter is empty and the count would be
  // 0.
  EXPECT_EQ(storage_->get_n_trials(404, std::vector<TrialState>{}).error().kind(), ErrorKind::kStudyNotFound);
}

// Processes that create or load one study at the same moment: one creates it whole, the others learn
// that it exists.
TEST_F(SQLiteStudiesTest, ConcurrentCreationOfOneName) {
  constexpr int kThreads = 8;
  std::atomic<int> ready = 0;
  std::vector<Status> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread opens its own connection, as separate processes would.
      auto storage = SQLite3Storage::new_with_option(path_, false);
      ASSERT_TRUE(storage);
      // Every thread waits here until all have connected, so the creations start as close together
      // as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread writes only its own slot, and join() comes before the slots are read, so no
      // lock is needed.
      outcomes[i] = status_of((*storage)->create_new_study("shared", {Direction::kMinimize, Direction::kMaximize}));
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (const Status& s : outcomes) {
    if (s) {
      ++created;
    } else {
      EXPECT_EQ(s.error().kind(), ErrorKind::kDuplicatedStudy) << s.error().to_string();
    }
  }
  // One study with its two direction rows shows the winner wrote the study whole and no loser
  // wrote a part of it.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(db_.one("SELECT COUNT(*) FROM studies"), "1");
  EXPECT_EQ(db_.one("SELECT COUNT(*) FROM study_directions"), "2");
}

// A deletion that fails part-way deletes nothing.
TEST_F(SQLiteStudiesTest, DeletionIsWhole) {
  std::uint32_t study = new_study("s");
  std::uint32_t trial = (*storage_->create_new_trial(study)).trial_id;
  ASSERT_TRUE(storage_->set_trial_state_values(trial, TrialStateValues::complete({1.5})));
  // The trigger aborts the delete from studies, so a deletion that removes the trial rows first
  // must undo them as well.
  db_.exec("CREATE TRIGGER refuse BEFORE DELETE ON studies BEGIN SELECT RAISE(ABORT, 'kept'); END");
  const Rows before = dump();
  Status status = storage_->delete_study(study);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Database query failed: kept");
  EXPECT_EQ(dump(), before);
  db_.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(storage_->delete_study(study));
  // With the trigger gone, deletion removes the study's trial and value rows too, so dump yields
  // no rows.
  EXPECT_EQ(dump(), Rows{});
}

// A database that stays locked by another connection is no refusal to overwrite: only a key that is
// already there is.
TEST_F(SQLiteStudiesTest, BusyIsNotAnOverwrite) {
  std::uint32_t study = new_study("s");
  std::uint32_t trial = (*storage_->create_new_trial(study)).trial_id;
  // Busy-wait settings under which the writes below give up while the other connection holds the
  // lock.
  storage_->test_set_busy_wait(20, 200);
  RawDb holder(path_);
  // BEGIN IMMEDIATE takes the write lock on the file and keeps it until the rollback below.
  holder.exec("BEGIN IMMEDIATE");
  // The key k is new for both the study and the trial, so a refusal to overwrite would be wrong;
  // the failure must be a storage error.
  for (Status status : {storage_->set_study_attrs(study, {{AttrKey::user("k"), "v"}}, true),
                        storage_->set_trial_attrs(trial, {{AttrKey::user("k"), "v"}}, true)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(), "Database query failed");
  }
  // Released within the time an operation keeps trying: the write goes through.
  storage_->test_set_busy_wait(20, 30'000);
  testing_fakes::BusyGate gate(*storage_);
  // The lock is released only after the gate reports that the write has reached its wait, so the
  // write must wait and then succeed.
  std::thread release([&] {
    EXPECT_TRUE(gate.reached()) << "the write never waited for the lock";
    holder.exec("ROLLBACK");
    gate.open();
  });
  EXPECT_TRUE(storage_->set_study_attrs(study, {{AttrKey::user("k"), "v"}}, true));
  // Marks the write finished before the releasing thread is joined.
  gate.done();
  release.join();
}

// After a holder failed inside the connection mutex, every operation refuses with an empty message.
TEST_F(SQLiteStudiesTest, FailedHolderStopsEveryOperation) {
  std::uint32_t study = new_study("s");
  std::uint32_t trial = (*storage_->create_new_trial(study)).trial_id;
  // Puts the storage in the state left by a holder that failed inside the connection mutex.
  storage_->test_fail_inside_connection();
  SQLite3Storage& s = *storage_;
  // Covers the storage's calls, reads and writes alike; each must refuse rather than reach the
  // database.
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"create_database", [&] { return s.create_database(); }},
      {"validate_study_id", [&] { return s.validate_study_id(study); }},
      {"create_new_study", [&] { return status_of(s.create_new_study("t", {})); }},
      {"delete_study", [&] { return s.delete_study(study); }},
      {"create_new_trial", [&] { return status_of(s.create_new_trial(study)); }},
      {"create_new_trial_from_template",
       [&] { return status_of(s.create_new_trial_from_template(study, PersistedTrial::make(0, study, 0))); }},
      {"set_trial_param", [&] { return s.set_trial_param(trial, study, "x", CategoricalDistribution{1}, 0); }},
      {"set_trial_state_values", [&] { return s.set_trial_state_values(trial, TrialStateValues::fail()); }},
      {"set_trial_intermediate_values",
       [&] {
         return s.set_trial_intermediate_values(trial, {{0, 1.0}});
       }},
      {"get_studies", [&] { return status_of(s.get_studies()); }},
      {"get_study", [&] { return status_of(s.get_study(study)); }},
      {"get_trial", [&] { return status_of(s.get_trial(trial)); }},
      {"get_study_attr", [&] { return status_of(s.get_study_attr(study, AttrKey::user("k"))); }},
      {"set_study_attrs", [&] { return s.set_study_attrs(study, {}, false); }},
      {"set_trial_attrs", [&] { return s.set_trial_attrs(trial, {}, false); }},
      {"discard_trials", [&] { return s.discard_trials({trial}); }},
      {"get_discarded_trials_diff", [&] { return status_of(s.get_discarded_trials_diff(study, std::nullopt)); }},
      {"get_trials_diff", [&] { return status_of(s.get_trials_diff(study, {}, -1)); }},
      {"get_n_trials", [&] { return status_of(s.get_n_trials(study, std::nullopt)); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    Status status = call();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(), "");
  }
  // The failed state also reports no discarded-at column.
  EXPECT_FALSE(s.has_discarded_at_column());
}

}  // namespace
}  // namespace corvane
