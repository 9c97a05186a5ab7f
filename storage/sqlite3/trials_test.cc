#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"
#include "storage/trial_runs.h"

namespace corvane {
namespace {

using testing_fakes::RawDb;
using testing_fakes::TempDir;
using Rows = std::vector<std::vector<std::string>>;

const Distribution kUnit = FloatDistribution{0, 1, std::nullopt, false};

std::vector<std::uint32_t> numbers_of(const std::vector<PersistedTrial>& trials) {
  std::vector<std::uint32_t> numbers;
  for (const PersistedTrial& t : trials) numbers.push_back(t.number);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

class SQLiteTrialsTest : public ::testing::Test {
 protected:
  SQLiteTrialsTest() : path_(dir_.file("trials.db")), db_(path_) {
    storage_ = testing_fakes::open_set_up(path_);
    study_ = (*storage_->create_new_study("s", {Direction::kMinimize})).study_id;
  }
  std::uint32_t new_trial(std::uint32_t study) {
    auto trial = storage_->create_new_trial(study);
    EXPECT_TRUE(trial) << trial.error().to_string();
    return trial->trial_id;
  }
  std::uint32_t new_trial() { return new_trial(study_); }
  std::string column(const std::string& name, std::uint32_t trial_id) {
    return db_.one("SELECT " + name + " FROM trials WHERE trial_id = " + std::to_string(trial_id));
  }
  Rows dump() {
    return db_.dump({"trials", "trial_params", "trial_values", "trial_intermediate_values", "trial_user_attributes",
                     "trial_system_attributes"});
  }

  TempDir dir_;
  std::string path_;
  RawDb db_;
  std::unique_ptr<SQLite3Storage> storage_;
  std::uint32_t study_ = 0;
};

TEST_F(SQLiteTrialsTest, CreatingTrials) {
  std::uint32_t other = (*storage_->create_new_study("other", {Direction::kMinimize})).study_id;
  new_trial(other);
  const PersistedTrial first = *storage_->create_new_trial(study_);
  EXPECT_EQ(first.number, 0u);
  EXPECT_EQ(first.state, TrialStateValues::running());
  EXPECT_FALSE(first.datetime_complete);
  EXPECT_EQ(first.datetime_start, column("datetime_start", first.trial_id));
  EXPECT_EQ((*storage_->create_new_trial(study_)).number, 1u);
  // A discarded trial keeps its number and still counts.
  ASSERT_TRUE(storage_->discard_trials({first.trial_id}));
  EXPECT_EQ((*storage_->create_new_trial(study_)).number, 2u);
  EXPECT_EQ((*storage_->create_new_trial(other)).number, 1u);

  const Rows before = dump();
  auto missing = storage_->create_new_trial(404);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kStudyNotFound);
  EXPECT_EQ(dump(), before);
}

TEST_F(SQLiteTrialsTest, StateChanges) {
  std::uint32_t id = new_trial();
  EXPECT_EQ(storage_->set_trial_state_values(404, TrialStateValues::fail()).error().kind(), ErrorKind::kTrialNotFound);
  // Complete without values: refused before anything is read, even for an unknown trial.
  Status empty = storage_->set_trial_state_values(404, TrialStateValues::complete({}));
  EXPECT_EQ(empty.error().kind(), ErrorKind::kInvalidObjectiveValues);
  EXPECT_EQ(empty.error().message(), "Cannot complete trial 404 without objective values");

  ASSERT_TRUE(storage_->set_trial_state_values(id, TrialStateValues::complete({0.5, 2.0})));
  EXPECT_EQ(db_.rows("SELECT objective, value, value_type FROM trial_values"),
            (Rows{{"0", "0.5", "FINITE"}, {"1", "2.0", "FINITE"}}));
  EXPECT_EQ(column("state", id), "COMPLETE");
  EXPECT_NE(column("datetime_complete", id), "NULL");
  const Rows finished = dump();
  for (TrialStateValues next : {TrialStateValues::complete({1}), TrialStateValues::pruned(), TrialStateValues::fail(),
                                TrialStateValues::running()}) {
    EXPECT_EQ(storage_->set_trial_state_values(id, next).error().kind(), ErrorKind::kTrialAlreadyFinished);
  }
  EXPECT_EQ(storage_->set_trial_intermediate_values(id, {{0, 1.0}}).error().kind(), ErrorKind::kTrialAlreadyFinished);
  EXPECT_EQ(dump(), finished);
}

// A waiting trial gets its start time when it starts running; a running one keeps its own. One put back to
// waiting keeps its start until it starts again, with a new one: the start a write into its row answers,
// and the run before is over (a write into it is refused, while the trial waits and once it runs again).
TEST_F(SQLiteTrialsTest, RunningStampsTheStart) {
  PersistedTrial waiting = PersistedTrial::make(0, study_, 0);
  waiting.state = TrialStateValues::waiting();
  const PersistedTrial created = *storage_->create_new_trial_from_template(study_, waiting);
  EXPECT_EQ(column("datetime_start", created.trial_id), "NULL");
  EXPECT_EQ(column("datetime_complete", created.trial_id), "NULL");
  ASSERT_TRUE(storage_->set_trial_state_values(created.trial_id, TrialStateValues::running()));
  const std::string started = column("datetime_start", created.trial_id);
  EXPECT_EQ(started.size(), 26u);
  EXPECT_EQ(column("datetime_complete", created.trial_id), "NULL");
  ASSERT_TRUE(storage_->set_trial_state_values(created.trial_id, TrialStateValues::running()));
  EXPECT_EQ(column("datetime_start", created.trial_id), started);
  ASSERT_TRUE(storage_->set_trial_state_values(created.trial_id, TrialStateValues::waiting()));
  EXPECT_EQ(column("state", created.trial_id), "WAITING");
  EXPECT_EQ(column("datetime_start", created.trial_id), started);

  const TrialRow before{created.trial_id, study_, created.number, started};
  auto put_back = storage_->start_trial_into(before);
  ASSERT_FALSE(put_back);
  EXPECT_EQ(put_back.error().message(), run_over(created.trial_id, study_, created.number, false).message());
  TrialRow by_id = before;
  by_id.datetime_start.reset();
  auto again = storage_->start_trial_into(by_id);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NE(*again, started);
  EXPECT_EQ(*again, column("datetime_start", created.trial_id));
  EXPECT_EQ(column("state", created.trial_id), "RUNNING");
  TrialRow now = before;
  now.datetime_start = *again;
  EXPECT_EQ(storage_->start_trial_into(now).value(), *again);
  auto refused = storage_->start_trial_into(before);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), run_over(created.trial_id, study_, created.number, true).message());
}

TEST_F(SQLiteTrialsTest, ParametersIntermediatesAndAttributes) {
  std::uint32_t id = new_trial();
  // A parameter is written only where the file holds the trial under the study given; a categorical one
  // reads the study's labels first.
  const std::uint32_t other = (*storage_->create_new_study("other", {})).study_id;
  struct Refused {
    const char* name;
    std::uint32_t trial;
    std::uint32_t study;
  };
  const Refused refused_params[] = {{"no_such_trial", 404, study_}, {"trial_of_another_study", id, other}};
  for (const Refused& c : refused_params) {
    SCOPED_TRACE(c.name);
    for (const Distribution& distribution : {kUnit, Distribution(CategoricalDistribution{2})}) {
      EXPECT_EQ(storage_->set_trial_param(c.trial, c.study, "x", distribution, 0.5).error().kind(),
                ErrorKind::kTrialNotFound);
    }
  }
  EXPECT_EQ(db_.one("SELECT COUNT(*) FROM trial_params"), "0");
  EXPECT_TRUE(storage_->set_trial_intermediate_values(404, {}));
  EXPECT_EQ(storage_->set_trial_intermediate_values(404, {{0, 1.0}}).error().kind(), ErrorKind::kTrialNotFound);
  ASSERT_TRUE(storage_->set_trial_intermediate_values(id, {{3, 1.0}}));
  ASSERT_TRUE(storage_->set_trial_intermediate_values(id, {{3, std::nan("")}}));
  EXPECT_EQ(db_.rows("SELECT step, intermediate_value, intermediate_value_type FROM trial_intermediate_values"),
            (Rows{{"3", "NULL", "NAN"}}));

  ASSERT_TRUE(storage_->set_trial_attrs(id, {{AttrKey::user("k"), "v"}, {AttrKey::system("k"), "w"}}, false));
  const Rows before = dump();
  Status refused = storage_->set_trial_attrs(id, {{AttrKey::user("new"), "x"}, {AttrKey::user("k"), "y"}}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kAttrOverwriteNotAllowed);
  EXPECT_EQ(dump(), before);
  ASSERT_TRUE(storage_->set_trial_attrs(id, {{AttrKey::user("k"), "{not json"}}, false));
  const PersistedTrial read = *storage_->get_trial(id);
  EXPECT_EQ(read.attrs.at(AttrKey::user("k")), "{not json");
  EXPECT_EQ(read.attrs.at(AttrKey::system("k")), "w");
}

TEST_F(SQLiteTrialsTest, TemplateCopies) {
  PersistedTrial done = PersistedTrial::make(0, study_, 0);
  done.state = TrialStateValues::complete({1.25});
  done.params = {{"x", 0.5}, {"c", 1}};
  done.distributions = {{"x", kUnit}, {"c", CategoricalDistribution{2}}};
  done.intermediate_values = {{0, 2.0}};
  done.attrs = {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}};
  done.datetime_start = "2001-02-03 04:05:06.000007";
  done.datetime_complete = "2001-02-03 04:05:07.000000";
  const PersistedTrial copy = *storage_->create_new_trial_from_template(study_, done);
  EXPECT_EQ(copy.number, 0u);
  EXPECT_EQ(copy.state, done.state);
  EXPECT_EQ(copy.params, done.params);
  EXPECT_EQ(copy.distributions, done.distributions);
  EXPECT_EQ(copy.intermediate_values, done.intermediate_values);
  EXPECT_EQ(copy.attrs, done.attrs);
  EXPECT_EQ(copy.datetime_start, done.datetime_start);
  EXPECT_EQ(copy.datetime_complete, done.datetime_complete);

  struct Case {
    const char* name;
    std::function<void(PersistedTrial&)> spoil;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"parameter_without_distribution", [](PersistedTrial& t) { t.params["y"] = 1; }, ErrorKind::kStorageError,
       "Template trial has internal_params['y'] but no matching distribution."},
      {"distribution_without_parameter", [](PersistedTrial& t) { t.distributions.emplace("y", kUnit); },
       ErrorKind::kStorageError, "Template trial has distributions['y'] but no matching internal_params."},
      // Fails at the last step, after every other part was written: nothing of it stays.
      {"complete_without_values", [](PersistedTrial& t) { t.state = TrialStateValues::complete({}); },
       ErrorKind::kInvalidObjectiveValues, "Cannot complete trial 2 without objective values"},
      // The file has no encoding for NaN (it would be stored as NULL).
      {"nan_parameter", [](PersistedTrial& t) { t.params["x"] = std::nan(""); }, ErrorKind::kStorageError,
       "Cannot store the value NaN of parameter 'x' of the template trial: an SQLite file cannot hold it"},
      {"nan_value",
       [](PersistedTrial& t) {
         t.state = TrialStateValues::complete({1, std::nan("")});
       },
       ErrorKind::kInvalidObjectiveValues,
       "Cannot store the value NaN of objective 1 of the template trial: an SQLite file cannot hold it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedTrial spoilt = done;
    c.spoil(spoilt);
    const Rows before = dump();
    auto created = storage_->create_new_trial_from_template(study_, spoilt);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), c.kind);
    EXPECT_EQ(created.error().message(), c.message);
    EXPECT_EQ(dump(), before);
  }
}

// SQLite stores a NaN double as NULL, after which no read of the study would succeed: refused before
// anything is written, and the trial stays readable and writable.
TEST_F(SQLiteTrialsTest, NaNIsRefusedBeforeAnythingIsWritten) {
  const double nan = std::nan("");
  std::uint32_t id = new_trial();
  ASSERT_TRUE(storage_->set_trial_param(id, study_, "x", kUnit, 0.5));
  struct Case {
    const char* name;
    std::function<Status()> write;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"parameter", [&] { return storage_->set_trial_param(id, study_, "x", kUnit, nan); }, ErrorKind::kStorageError,
       "Cannot store the value NaN of parameter 'x' of trial " + std::to_string(id) +
           ": an SQLite file cannot hold it"},
      {"objective_value",
       [&] {
         return storage_->set_trial_state_values(id, TrialStateValues::complete({0.5, nan}));
       },
       ErrorKind::kInvalidObjectiveValues,
       "Cannot store the value NaN of objective 1 of trial " + std::to_string(id) + ": an SQLite file cannot hold it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rows before = dump();
    Status refused = c.write();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.kind);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(dump(), before);
    auto read = storage_->get_trials_diff(study_, {}, -1);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->at(0).params.at("x"), 0.5);
  }
  ASSERT_TRUE(storage_->set_trial_state_values(id, TrialStateValues::complete({0.5, 1.5})));
  EXPECT_EQ((*storage_->get_trial(id)).state, TrialStateValues::complete({0.5, 1.5}));
}

TEST_F(SQLiteTrialsTest, TheDifferenceQuery) {
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(new_trial());
  for (int i : {0, 1, 3}) ASSERT_TRUE(storage_->set_trial_state_values(ids[i], TrialStateValues::complete({1.0 * i})));
  struct Case {
    const char* name;
    std::vector<std::uint32_t> unfinished;
    std::int32_t max_finished;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"everything", {2}, -1, {0, 1, 2, 3, 4, 5}},     {"above_the_max", {4, 5}, 3, {4, 5}},
      {"listed_below_the_max", {2}, 3, {2, 4, 5}},     {"listed_twice", {2, 2, 4}, 3, {2, 4, 5}},
      {"listed_without_a_row", {2, 77}, 3, {2, 4, 5}}, {"nothing_new", {}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trials = storage_->get_trials_diff(study_, c.unfinished, c.max_finished);
    ASSERT_TRUE(trials) << trials.error().to_string();
    EXPECT_EQ(numbers_of(*trials), c.want);
  }
  EXPECT_TRUE((*storage_->get_trials_diff(404, {}, -1)).empty());
  EXPECT_EQ(storage_->get_trial(404).error().kind(), ErrorKind::kTrialNotFound);
  const PersistedTrial three = *storage_->get_trial(ids[3]);
  EXPECT_EQ(three.state, TrialStateValues::complete({3.0}));
  EXPECT_EQ(three.study_id, study_);
}

// A versioned read skips only while no other connection has committed; its own commits leave the version.
TEST_F(SQLiteTrialsTest, TheVersionedDifferenceQuery) {
  const std::uint32_t id = new_trial();
  DiffSince since;
  const std::optional<std::uint64_t>& version = since.version;
  auto read = [&] { return numbers_of(*storage_->get_trials_diff_since(study_, {0}, -1, since)); };
  EXPECT_EQ(read(), (std::vector<std::uint32_t>{0}));
  ASSERT_TRUE(version);
  const std::optional<std::uint64_t> first = version;
  EXPECT_TRUE(read().empty());
  ASSERT_TRUE(storage_->set_trial_param(id, study_, "x", kUnit, 0.5));
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(version, first);
  db_.exec("UPDATE trial_params SET param_value = 0.25");
  EXPECT_EQ(read(), (std::vector<std::uint32_t>{0}));
  EXPECT_NE(version, first);
  EXPECT_TRUE(read().empty());
}

// The read, the check and the parameter's write are one transaction: no other connection writes between
// them, a failed check writes nothing, and the check sees nothing when nothing changed.
TEST_F(SQLiteTrialsTest, ParameterWrittenAfterItsRefresh) {
  const std::uint32_t id = new_trial();
  DiffSince since;
  std::vector<std::string> seen;
  auto write = [&](const std::string& name, std::function<Status()> during) {
    return storage_->set_trial_param_after_refresh(
        TrialRow{id, study_, 0, {}}, name, kUnit, 0.5, {0}, -1, since,
        [&](std::optional<std::vector<PersistedTrial>> trials) {
          seen.push_back(trials ? std::to_string(trials->size()) + " read" : "unchanged");
          return during();
        });
  };
  RawDb other(path_);
  sqlite3_busy_timeout(other.handle(), 0);
  ASSERT_TRUE(write("a", [&] {
    // Another program finishing the trial now finds the file locked.
    EXPECT_EQ(sqlite3_exec(other.handle(), "UPDATE trials SET state = 'FAIL'", nullptr, nullptr, nullptr), SQLITE_BUSY);
    return ok_status();
  }));
  EXPECT_EQ(column("state", id), "RUNNING");
  EXPECT_FALSE(write("b", [] { return Status(Error(ErrorKind::kIncompatibleDistribution)); }));
  ASSERT_TRUE(write("c", [] { return ok_status(); }));
  db_.exec("UPDATE trials SET state = 'FAIL'");
  ASSERT_TRUE(write("d", [] { return ok_status(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1 read", "unchanged", "unchanged", "1 read"}));
  EXPECT_EQ(db_.rows("SELECT param_name FROM trial_params ORDER BY param_name"), (Rows{{"a"}, {"c"}, {"d"}}));
}

// A write into a row goes only into the trial of that row: one whose id now names another trial (another
// number or study) is refused as gone and writes nothing; a run (a row with a start) whose trial runs under
// another start, or waits, is refused as over; a row without a start means the trial by id and is written;
// an id without a row is not found. (A parameter written right after a refresh is judged by the caller's
// check on the row as that transaction reads it, which the caching storage's tests cover.)
TEST_F(SQLiteTrialsTest, WritesIntoARow) {
  struct Write {
    const char* name;
    std::function<Status(SQLite3Storage&, const TrialRow&)> run;
  };
  const Write writes[] = {
      {"param", [](SQLite3Storage& s, const TrialRow& row) { return s.set_trial_param_into(row, "x", kUnit, 0.5); }},
      {"state",
       [](SQLite3Storage& s, const TrialRow& row) {
         return s.set_trial_state_values_into(row, TrialStateValues::complete({1}));
       }},
      {"intermediate_values",
       [](SQLite3Storage& s, const TrialRow& row) {
         return s.set_trial_intermediate_values_into(row, {{1, 0.5}});
       }},
      {"attrs",
       [](SQLite3Storage& s, const TrialRow& row) {
         return s.set_trial_attrs_into(row, {{AttrKey::user("u"), "1"}, {AttrKey::system("s"), "2"}}, true);
       }},
  };
  const std::uint32_t other_study = (*storage_->create_new_study("other", {Direction::kMinimize})).study_id;
  enum Outcome { kWritten, kGone, kStartedAgain, kPutBack, kNoRow };
  struct Case {
    const char* name;
    std::function<TrialRow(TrialRow)> row;  // from the row as the trial was made
    Outcome outcome;
    bool waiting = false;  // the trial put back to waiting before the write
  };
  const Case cases[] = {
      {"as_made", [](TrialRow r) { return r; }, kWritten},
      {"held_without_a_start",
       [](TrialRow r) {
         r.datetime_start.reset();
         return r;
       },
       kWritten},
      {"another_start",
       [](TrialRow r) {
         r.datetime_start = "2000-01-01 00:00:00.000001";
         return r;
       },
       kStartedAgain},
      {"put_back", [](TrialRow r) { return r; }, kPutBack, true},
      {"waiting_by_id",
       [](TrialRow r) {
         r.datetime_start.reset();
         return r;
       },
       kWritten, true},
      {"another_number",
       [](TrialRow r) {
         ++r.number;
         return r;
       },
       kGone},
      {"another_study",
       [&](TrialRow r) {
         r.study_id = other_study;
         return r;
       },
       kGone},
      {"no_row",
       [](TrialRow r) {
         r.trial_id = 404;
         return r;
       },
       kNoRow},
  };
  for (const Write& w : writes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(w.name) + " " + c.name);
      const TrialRow row = c.row(TrialRow::of(*storage_->create_new_trial(study_)));
      if (c.waiting) db_.exec("UPDATE trials SET state = 'WAITING' WHERE trial_id = " + std::to_string(row.trial_id));
      const Rows before = dump();
      Status written = w.run(*storage_, row);
      if (c.outcome == kWritten) {
        EXPECT_TRUE(written) << written.error().to_string();
        EXPECT_NE(dump(), before);
        continue;
      }
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), ErrorKind::kTrialNotFound);
      const std::string expected =
          c.outcome == kGone ? trial_row_gone(row).message()
          : c.outcome == kNoRow
              ? ""
              : run_over(row.trial_id, row.study_id, row.number, c.outcome == kStartedAgain).message();
      EXPECT_EQ(written.error().message(), expected);
      EXPECT_EQ(dump(), before);
    }
  }
  // A start another program stamped in a form of its own is compared as read.
  db_.exec("INSERT INTO trials (number, study_id, state, datetime_start) VALUES (99, " + std::to_string(study_) +
           ", 'RUNNING', '2026-01-01T10:00:00Z')");
  const std::uint32_t foreign = std::stoul(db_.one("SELECT MAX(trial_id) FROM trials"));
  for (std::size_t k : {0, 2, 3, 1}) {  // the state last, or the others would find the trial finished
    SCOPED_TRACE(std::string(writes[k].name) + " into a row of another program");
    EXPECT_TRUE(writes[k].run(*storage_, TrialRow::of(*storage_->get_trial(foreign))));
  }
}

// Unfinished numbers past what one statement may hold are read in pieces.
TEST_F(SQLiteTrialsTest, LongUnfinishedListWithinTheParameterLimit) {
  std::vector<std::uint32_t> unfinished;
  for (std::uint32_t i = 0; i < 50; ++i) unfinished.push_back((*storage_->create_new_trial(study_)).number);
  std::uint32_t last = new_trial();
  ASSERT_TRUE(storage_->set_trial_state_values(last, TrialStateValues::fail()));
  storage_->test_set_max_variables(8);
  auto trials = storage_->get_trials_diff(study_, unfinished, 50);
  ASSERT_TRUE(trials) << trials.error().to_string();
  EXPECT_EQ(numbers_of(*trials), unfinished);
}

// What other programs may have stored, read alike by both reads.
TEST_F(SQLiteTrialsTest, StoredForms) {
  struct Case {
    const char* name;
    const char* sql;  // "@" stands for the trial id
    std::function<void(const PersistedTrial&)> check;
    const char* error;  // message prefix when the read fails ("" for an empty message); "@" and "$" stand
                        // for the trial and study ids
  };
  const Case cases[] = {
      {"null_times", "UPDATE trials SET datetime_start = NULL WHERE trial_id = @",
       [](const PersistedTrial& t) { EXPECT_FALSE(t.datetime_start); }, nullptr},
      {"times_as_stored", "UPDATE trials SET datetime_start = 'whenever' WHERE trial_id = @",
       [](const PersistedTrial& t) { EXPECT_EQ(t.datetime_start, "whenever"); }, nullptr},
      {"integer_parameter", "UPDATE trial_params SET param_value = 1 WHERE trial_id = @",
       [](const PersistedTrial& t) { EXPECT_EQ(t.params.at("x"), 1.0); }, nullptr},
      // No number, as SQLite stores a NaN or another program wrote: NaN, which no distribution holds.
      {"null_parameter", "UPDATE trial_params SET param_value = NULL WHERE trial_id = @",
       [](const PersistedTrial& t) { EXPECT_TRUE(std::isnan(t.params.at("x"))); }, nullptr},
      {"text_parameter", "UPDATE trial_params SET param_value = 'abc' WHERE trial_id = @",
       [](const PersistedTrial& t) { EXPECT_TRUE(std::isnan(t.params.at("x"))); }, nullptr},
      // A state text that names no state names the row, the column and the text.
      {"state_in_lower_case", "UPDATE trials SET state = 'running' WHERE trial_id = @", nullptr,
       "Invalid text \"running\" in column trials.state of study 'state_in_lower_case' (study_id=$, trial_id=@): "
       "expected RUNNING, COMPLETE, PRUNED, WAITING or FAIL"},
      {"unknown_state", "UPDATE trials SET state = 'BOGUS' WHERE trial_id = @", nullptr,
       "Invalid text \"BOGUS\" in column trials.state of study 'unknown_state' (study_id=$, trial_id=@)"},
      {"long_state_is_cut",
       "UPDATE trials SET state = 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAZ' WHERE trial_id = @", nullptr,
       "Invalid text \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"... in column trials.state"},
      {"size_above_the_limit",
       R"(UPDATE trial_params SET distribution_json = '{"name":"CategoricalDistribution","attributes":)"
       R"({"size":4294967295}}' WHERE trial_id = @)",
       nullptr, "JSON serialization failed: 'size' 4294967295 of parameter 'x' is above the limit of 1048576 choices"},
      // Rows that a selection by number would pass over unseen.
      {"null_number", "UPDATE trials SET number = NULL WHERE trial_id = @", nullptr,
       "Invalid trial number NULL in study 'null_number' (study_id=$, trial_id=@): expected an integer from 0 to "
       "4294967295"},
      {"negative_number", "UPDATE trials SET number = -1 WHERE trial_id = @", nullptr,
       "Invalid trial number -1 in study 'negative_number' (study_id=$, trial_id=@)"},
      {"fractional_number", "UPDATE trials SET number = 0.5 WHERE trial_id = @", nullptr,
       "Invalid trial number 0.5 in study 'fractional_number' (study_id=$, trial_id=@)"},
      {"number_beyond_32_bits", "UPDATE trials SET number = 4294967296 WHERE trial_id = @", nullptr,
       "Invalid trial number 4294967296 in study 'number_beyond_32_bits' (study_id=$, trial_id=@)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t study = (*storage_->create_new_study(c.name, {})).study_id;
    std::uint32_t id = new_trial(study);
    ASSERT_TRUE(storage_->set_trial_param(id, study, "x", kUnit, 0.5));
    auto fill = [&](std::string text) {
      for (auto [mark, value] : {std::pair{'@', id}, std::pair{'$', study}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 1, std::to_string(value));
      }
      return text;
    };
    db_.exec(fill(c.sql));
    for (auto read : {storage_->get_trial(id), [&]() -> Result<PersistedTrial> {
                        auto all = storage_->get_trials_diff(study, {}, -1);
                        if (!all) return all.error();
                        return all->at(0);
                      }()}) {
      if (c.error) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), ErrorKind::kStorageError);
        EXPECT_TRUE(read.error().message().starts_with(fill(c.error))) << read.error().message();
        if (!*c.error) {
          EXPECT_EQ(read.error().message(), "");
        }
      } else {
        ASSERT_TRUE(read) << read.error().to_string();
        c.check(*read);
      }
    }
  }
}

TEST_F(SQLiteTrialsTest, Discards) {
  auto without_column = [&] {
    TempDir other;
    RawDb raw(other.file("old.db"));
    raw.exec("CREATE TABLE trials (trial_id INTEGER PRIMARY KEY, number INTEGER, study_id INTEGER, state TEXT)");
    return std::move(*SQLite3Storage::new_with_option(other.file("old.db"), true));
  }();
  for (const std::vector<std::uint32_t>& ids : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{1}}) {
    Status refused = without_column->discard_trials(ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Cannot discard trials: the trials table has no `discarded_at` column. Open the database with "
              "create_database enabled to add it.");
  }
  const DiscardedTrialsDiff none = *without_column->get_discarded_trials_diff(1, std::nullopt);
  EXPECT_TRUE(none.numbers.empty());
  EXPECT_FALSE(none.cursor);

  std::uint32_t a = new_trial(), b = new_trial(), c = new_trial();
  std::uint32_t elsewhere = new_trial((*storage_->create_new_study("other", {})).study_id);
  ASSERT_TRUE(storage_->discard_trials({}));
  EXPECT_EQ(storage_->discard_trials({a, 404}).error().kind(), ErrorKind::kTrialNotFound);
  EXPECT_EQ(db_.one("SELECT COUNT(*) FROM trials WHERE discarded_at IS NOT NULL"), "0");
  ASSERT_TRUE(storage_->discard_trials({a, a, elsewhere}));
  const std::string first_stamp = column("discarded_at", a);
  ASSERT_TRUE(storage_->discard_trials({a, b}));
  EXPECT_EQ(column("discarded_at", a), first_stamp);
  EXPECT_GE(column("discarded_at", b), first_stamp);

  const DiscardedTrialsDiff all = *storage_->get_discarded_trials_diff(study_, std::nullopt);
  EXPECT_EQ(std::set<std::uint32_t>(all.numbers.begin(), all.numbers.end()), (std::set<std::uint32_t>{0, 1}));
  EXPECT_EQ(all.cursor, column("discarded_at", b));
  // The trials stamped at exactly the cursor come again; the cursor stays.
  const DiscardedTrialsDiff again = *storage_->get_discarded_trials_diff(study_, all.cursor);
  EXPECT_EQ(again.cursor, all.cursor);
  EXPECT_FALSE(again.numbers.empty());
  const DiscardedTrialsDiff later = *storage_->get_discarded_trials_diff(study_, "9999-12-31 23:59:59.999999");
  EXPECT_TRUE(later.numbers.empty());
  EXPECT_FALSE(later.cursor);

  // Reads hide discarded trials only with apply_discard; get_trial returns them all the same.
  EXPECT_EQ(numbers_of(*storage_->get_trials_diff(study_, {}, -1)), (std::vector<std::uint32_t>{0, 1, 2}));
  auto hiding = testing_fakes::open_set_up(path_, true);
  EXPECT_EQ(numbers_of(*hiding->get_trials_diff(study_, {0, 1, 2}, 1)), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ((*hiding->get_trial(a)).number, 0u);
  (void)c;
}

// A discard that waits for the write lock is stamped once it holds it, and never below a stamp already in
// the study: a reader that took its cursor meanwhile still sees it.
TEST_F(SQLiteTrialsTest, DiscardWaitingForTheLockIsNotMissed) {
  std::uint32_t a = new_trial(), b = new_trial();
  auto reader = testing_fakes::open_set_up(path_, false);
  RawDb writer(path_);
  writer.exec("BEGIN IMMEDIATE");
  testing_fakes::BusyGate gate(*storage_);
  std::thread discard([&] {
    EXPECT_TRUE(storage_->discard_trials({a}));
    gate.done();
  });
  EXPECT_TRUE(gate.reached()) << "the discard never waited for the lock";
  // While it waits, another process commits a discard stamped later than the waiting one's clock reads, and
  // a reader takes its cursor from that stamp.
  writer.exec("UPDATE trials SET discarded_at = '2999-01-01 00:00:00.000000' WHERE trial_id = " + std::to_string(b) +
              "; COMMIT");
  const DiscardedTrialsDiff first = *reader->get_discarded_trials_diff(study_, std::nullopt);
  EXPECT_EQ(first.numbers, std::vector<std::uint32_t>{1});
  gate.open();
  discard.join();
  const DiscardedTrialsDiff next = *reader->get_discarded_trials_diff(study_, first.cursor);
  std::set<std::uint32_t> seen(first.numbers.begin(), first.numbers.end());
  seen.insert(next.numbers.begin(), next.numbers.end());
  EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace corvane
