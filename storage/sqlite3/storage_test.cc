// The storage contract over the SQLite backend behind the caching storage; a second storage opened on the
// same file stands for another process.
#include "storage/sqlite3/storage.h"

#include <gtest/gtest.h>

#include "core/storage_contract_test.h"
#include "storage/sqlite3/test_db.h"

namespace corvane {
namespace {

class SQLiteTestStore : public TestStore {
 public:
  explicit SQLiteTestStore(bool apply_discard) : apply_discard_(apply_discard), path_(dir_.file("contract.db")) {
    handle_ = open(true);
  }
  SharedStorage handle() override { return handle_; }
  SharedStorage another_handle() override {
    if (!other_) other_ = open(false);
    return other_;
  }

 private:
  SharedStorage open(bool create_database) {
    auto storage = open_sqlite3_storage(path_, create_database, apply_discard_);
    EXPECT_TRUE(storage) << storage.error().to_string();
    return storage ? *storage : nullptr;
  }

  testing_fakes::TempDir dir_;
  bool apply_discard_;
  std::string path_;
  SharedStorage handle_;
  SharedStorage other_;
};

const StorageFactory kSQLiteStorages[] = {
    {"sqlite3", false, [] { return std::unique_ptr<TestStore>(std::make_unique<SQLiteTestStore>(false)); }},
    {"sqlite3_discarding", true, [] { return std::unique_ptr<TestStore>(std::make_unique<SQLiteTestStore>(true)); }},
};
CORVANE_INSTANTIATE_STORAGE_CONTRACT(SQLite, kSQLiteStorages);

// Callers word each step's failure apart, so the step that failed must be the one reported.
TEST(OpenSQLite3StorageTest, ReportsTheStepThatFailed) {
  struct Case {
    const char* name;
    const char* setup_sql;  // run on the file first; null leaves no file
    bool create_database;
    bool apply_discard;
    SQLite3OpenStep want;
  };
  const Case cases[] = {
      {"missing_directory", nullptr, true, false, SQLite3OpenStep::kOpen},
      {"trials_without_its_columns", "CREATE TABLE trials (x)", true, false, SQLite3OpenStep::kCreateDatabase},
      {"discard_without_the_column", "CREATE TABLE other (x)", false, true, SQLite3OpenStep::kCheckDiscardColumn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir;
    std::string path = c.setup_sql == nullptr ? dir.file("missing/x.db") : dir.file("x.db");
    if (c.setup_sql != nullptr) testing_fakes::RawDb(path).exec(c.setup_sql);
    SQLite3OpenStep step = SQLite3OpenStep::kOpen;
    auto storage = open_sqlite3_storage(path, c.create_database, c.apply_discard, &step);
    ASSERT_FALSE(storage);
    EXPECT_EQ(storage.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(step, c.want);
  }
}

// Rows another program numbered wrongly, met by the read inside a parameter's write: refused with the
// texts a refresh gives (which ask the file more than the write's transaction can), nothing written.
TEST(SQLiteCachedWriteTest, MisnumberedRowsMetByAParameterWrite) {
  struct Case {
    const char* name;
    const char* number;  // of a row another program adds
    const char* error;
  };
  const Case cases[] = {
      {"duplicate", "0", "Trial number 0 of study 's' (study_id=1) is held by two trials: trial_id=1 and trial_id=2"},
      {"past_the_count", "7",
       "Invalid trial number 7 in study 's' (study_id=1): the study has 2 trials, numbered from 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_fakes::TempDir dir;
    const std::string path = dir.file("x.db");
    SharedStorage storage = *open_sqlite3_storage(path, true, false);
    auto locked = storage->write();
    ASSERT_TRUE(locked);
    Storage& s = *locked;
    const std::uint32_t study = (*s.create_new_study("s", {Direction::kMinimize}))->study_id;
    const std::uint32_t trial = (*s.create_new_trial(study))->trial_id;
    testing_fakes::RawDb other(path);
    other.exec(std::string("INSERT INTO trials (number, study_id, state, datetime_start) VALUES (") + c.number + ", " +
               std::to_string(study) + ", 'RUNNING', '2026-01-01 00:00:00')");
    Status status = s.set_trial_param(trial, "x", FloatDistribution{0, 1, std::nullopt, false}, 0.5);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(other.one("SELECT COUNT(*) FROM trial_params"), "0");
  }
}

}  // namespace
}  // namespace corvane
