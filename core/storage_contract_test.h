// The storage contract of core/storage.h as an executable GoogleTest suite, run over a table of storage
// factories: every storage runs the same cases, so that whatever a study, a sampler or the Python layer
// relies on holds for all of them alike.
//
// How a storage joins. Its own test file (for example storage/journal/storage_test.cc) defines a factory
// row for each configuration worth running and instantiates the suite over them:
//
//   #include "core/storage_contract_test.h"
//
//   class JournalTestStore : public TestStore { ... };  // owns a temporary journal file
//
//   const StorageFactory kJournalStorages[] = {
//       {"journal", false, [] { return std::unique_ptr<TestStore>(new JournalTestStore(false)); }},
//       {"journal_discarding", true, [] { return std::unique_ptr<TestStore>(new JournalTestStore(true)); }},
//   };
//   CORVANE_INSTANTIATE_STORAGE_CONTRACT(Journal, kJournalStorages);
//
// and its CMake test target links the suite's object library next to its own:
//
//   corvane_add_test(journal/storage_test.cc LIBS corvane_storage corvane_storage_contract)
//
// Nothing in this file or in storage_contract_test.cc changes for a new storage. What the suite checks is
// the common contract only: error kinds, never messages; no ids, no id reuse rules; nothing a storage's
// own documentation leaves to it (how get_trial_id_from_study_id_trial_number answers for a discarded
// trial, what discard_trials does with unknown ids when discards are off, how get_category_labels
// answers for a cardinality other than the stored one). Those stay in the storage's own tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/storage.h"

namespace corvane {

// One store under test. Destroying it removes everything it made (temporary files, directories).
class TestStore {
 public:
  virtual ~TestStore() = default;
  // The handle through which the suite works. Always the same handle.
  virtual SharedStorage handle() = 0;
  // A further handle on the same store, as another process would open it: its own object and lock over
  // the same file or database. A store that no other process can open (the in-memory storage) returns
  // handle() itself. The suite never holds the locks of two handles at once.
  virtual SharedStorage another_handle() = 0;
};

// One row of the table the suite runs over.
struct StorageFactory {
  // The row's name in test names (letters, digits and underscores), for example "in_memory_discarding".
  const char* name;
  // Whether the storages it makes apply discard_trials (may_omit_trials after a discard); it chooses which
  // of the cases about discards run over the row.
  bool applies_discards;
  // A new, empty store.
  std::unique_ptr<TestStore> (*make)();
};

// The parameter-name generator for INSTANTIATE_TEST_SUITE_P: the row's name.
std::string storage_factory_name(const ::testing::TestParamInfo<StorageFactory>& info);

// How GoogleTest shows a row and an error kind in its messages: by name.
void PrintTo(const StorageFactory& factory, std::ostream* os);
inline void PrintTo(ErrorKind kind, std::ostream* os) { *os << error_kind_name(kind); }

// The suite. Each case gets a new store from the row's factory.
class StorageContractTest : public ::testing::TestWithParam<StorageFactory> {
 protected:
  void SetUp() override;

  // The store's main handle, and the same with its write lock taken for the caller's scope.
  const SharedStorage& storage() const { return storage_; }
  RwLock<Storage>::WriteGuard lock() const;

  std::unique_ptr<TestStore> store_;
  SharedStorage storage_;
};

// The cases about discards, each run over the rows it concerns only, so that no case skips a row: the
// rows that apply discards, and the rows that keep discarded trials.
class DiscardingStorageContractTest : public StorageContractTest {};
class KeepingStorageContractTest : public StorageContractTest {};

// The rows of `rows` whose applies_discards is `applies`, in table order.
std::vector<StorageFactory> rows_applying_discards(std::span<const StorageFactory> rows, bool applies);

// Instantiates the suite over a table of rows, under the name `prefix`: every common case over every row,
// and each case about discards over the rows it concerns.
#define CORVANE_INSTANTIATE_STORAGE_CONTRACT(prefix, rows)                                                           \
  INSTANTIATE_TEST_SUITE_P(prefix, StorageContractTest, ::testing::ValuesIn(rows), ::corvane::storage_factory_name); \
  INSTANTIATE_TEST_SUITE_P(prefix, DiscardingStorageContractTest,                                                    \
                           ::testing::ValuesIn(::corvane::rows_applying_discards(rows, true)),                       \
                           ::corvane::storage_factory_name);                                                         \
  INSTANTIATE_TEST_SUITE_P(prefix, KeepingStorageContractTest,                                                       \
                           ::testing::ValuesIn(::corvane::rows_applying_discards(rows, false)),                      \
                           ::corvane::storage_factory_name)

}  // namespace corvane
