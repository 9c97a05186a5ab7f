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

}  // namespace
}  // namespace corvane
