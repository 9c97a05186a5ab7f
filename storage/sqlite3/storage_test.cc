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
INSTANTIATE_TEST_SUITE_P(SQLite, StorageContractTest, ::testing::ValuesIn(kSQLiteStorages), storage_factory_name);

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

}  // namespace
}  // namespace corvane
