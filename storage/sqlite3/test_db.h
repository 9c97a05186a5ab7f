// What the SQLite tests share: a temporary directory per test, and a connection of their own to the file
// for what another program (or another process) does to it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite3/storage.h"

namespace corvane::testing_fakes {

// A new directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A plain connection, as another program has it. Rows come back as text ("NULL" for NULL).
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  sqlite3* handle() { return db_; }

  // Runs statements; a failure fails the test.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "");
    }
    sqlite3_free(message);
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.emplace_back(text ? text : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // Every row of each table, its name in front, to see that a failed operation changed nothing.
  std::vector<std::vector<std::string>> dump(std::initializer_list<const char*> tables) {
    std::vector<std::vector<std::string>> all;
    for (const char* table : tables) {
      for (auto& row : rows(std::string("SELECT * FROM ") + table)) {
        row.insert(row.begin(), table);
        all.push_back(std::move(row));
      }
    }
    return all;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<no row>" : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// The SQLite backend on the file, set up.
inline std::unique_ptr<SQLite3Storage> open_set_up(const std::string& path, bool apply_discard = false) {
  auto storage = SQLite3Storage::new_with_option(path, apply_discard);
  EXPECT_TRUE(storage) << storage.error().to_string();
  if (!storage) return nullptr;
  EXPECT_TRUE((*storage)->create_database());
  return std::move(*storage);
}

// Stops an operation of `storage` where it first finds the database locked by another connection, before it
// waits, until the test opens the gate: the test then knows the operation is waiting for the lock, however
// slow the machine, and may act (commit, read, let go of the lock) while it certainly still waits.
class BusyGate {
 public:
  explicit BusyGate(SQLite3Storage& storage) : storage_(storage) {
    storage_.test_set_on_busy([this] {
      settle(kBusy);
      opened_.wait(false);
    });
  }
  ~BusyGate() {
    open();
    storage_.test_set_on_busy(nullptr);
  }
  BusyGate(const BusyGate&) = delete;
  BusyGate& operator=(const BusyGate&) = delete;

  // For the thread running the operation, once it returned: reached() returns also when it never waited.
  void done() { settle(kDone); }
  // Blocks until the operation stands at the gate (true) or returned without waiting (false).
  bool reached() {
    state_.wait(kNone);
    return state_.load() == kBusy;
  }
  // Lets the operation wait for the lock and go on.
  void open() {
    opened_.store(true);
    opened_.notify_all();
  }

 private:
  enum State { kNone, kBusy, kDone };
  void settle(State state) {
    State none = kNone;
    if (state_.compare_exchange_strong(none, state)) state_.notify_all();
  }

  SQLite3Storage& storage_;
  std::atomic<State> state_{kNone};
  std::atomic<bool> opened_{false};
};

}  // namespace corvane::testing_fakes
