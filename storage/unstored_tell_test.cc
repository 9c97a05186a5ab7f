// A tell that meets a storage lock that another process holds past the wait, in its write or in its read
// before it: on both file storages the error says which computed values were not stored, the trial stays
// running, and the same tell goes through once the lock is let go. An error that is no storage's failure
// passes unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/random_sampler.h"
#include "core/study.h"
#include "storage/journal/file_backend.h"
#include "storage/journal/file_lock.h"
#include "storage/journal/storage.h"
#include "storage/sqlite3/test_db.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using test_processes::PipedChild;
using testing_fakes::TempDir;

// How long a write here waits for a lock held elsewhere.
constexpr auto kWait = std::chrono::milliseconds(300);

// The two file storages, each waiting kWait for its lock, and how another process holds that lock: the
// holder takes it on the command 'l', answers 'h' (or 'x' when it could not), and keeps it until its
// commands end.
struct FileStorage {
  const char* name;
  const char* file;
  std::function<SharedStorage(const std::string& path)> open;
  std::function<bool(const std::string& path)> hold;
  const char* lock_text;  // the start of the storage's own error, kept in front of what tell adds
};

SharedStorage open_sqlite(const std::string& path) {
  std::unique_ptr<SQLite3Storage> backend = testing_fakes::open_set_up(path);
  if (!backend) return nullptr;
  backend->test_set_busy_wait(20, kWait.count());
  return CachedStorage::make_shared(std::move(backend));
}

// The write lock, as a writer in another program holds it.
bool hold_sqlite(const std::string& path) {
  sqlite3* db = nullptr;
  return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
         sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The whole database, as a process stopped in its commit, VACUUM or a shell's BEGIN EXCLUSIVE holds it: the
// tell cannot even read the trial.
bool hold_sqlite_exclusive(const std::string& path) {
  sqlite3* db = nullptr;
  return sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
         sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
}

SharedStorage open_journal(const std::string& path) {
  auto backend = JournalFileBackend::open(
      path, std::make_unique<JournalFileSymlinkLock>(path, JournalFileSymlinkLock::kDefaultStaleAfter, kWait));
  if (!backend) return nullptr;
  auto storage = JournalStorage::new_with_options(std::move(*backend), false);
  if (!storage) return nullptr;
  return std::make_shared<RwLock<Storage>>(std::move(*storage));
}

// The lock on the journal file, as an appender holds it in the middle of its append.
bool hold_journal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st = {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  auto locked = lock_journal_file(fd, path, st);
  return locked && *locked;
}

const FileStorage kStorages[] = {
    {"sqlite", "study.db", open_sqlite, hold_sqlite, "Database query failed: "},
    {"sqlite_exclusive", "study.db", open_sqlite, hold_sqlite_exclusive, "Database query failed: "},
    {"journal", "study.log", open_journal, hold_journal, "The journal "},
};

// What each tell asks to store, and the clause its failed write ends with ("" when none is added: no
// computed value is lost with a failed or pruned trial).
struct Told {
  const char* name;
  std::vector<Direction> directions;
  TrialStateValues state;
  const char* clause;
};

TEST(UnstoredTellTest, TheErrorNamesTheValuesThatWereNotStored) {
  const Told tolds[] = {
      {"one_value",
       {Direction::kMinimize},
       TrialStateValues::complete({0.25}),
       "; the value 0.25 of trial 1 was not stored"},
      {"two_values",
       {Direction::kMinimize, Direction::kMaximize},
       TrialStateValues::complete({-3.0, 1e-7}),
       "; the values [-3.0, 1e-7] of trial 1 were not stored"},
      {"failed", {Direction::kMinimize}, TrialStateValues::fail(), ""},
      {"pruned", {Direction::kMinimize}, TrialStateValues::pruned(), ""},
  };
  for (const FileStorage& s : kStorages) {
    for (const Told& t : tolds) {
      SCOPED_TRACE(std::string(s.name) + "/" + t.name);
      TempDir dir;
      const std::string path = dir.file(s.file);
      // Forked before this process opens the file.
      PipedChild holder([&](int commands, int replies) {
        char byte = 0;
        if (::read(commands, &byte, 1) != 1) return 1;
        byte = s.hold(path) ? 'h' : 'x';
        if (::write(replies, &byte, 1) != 1) return 1;
        while (::read(commands, &byte, 1) == 1) {
        }
        return 0;
      });

      SharedStorage storage = s.open(path);
      ASSERT_TRUE(storage);
      auto study = create_study("s", storage, RandomSampler::seed_from_u64(1), t.directions);
      ASSERT_TRUE(study) << study.error().to_string();
      // Trial 0 is told before the lock is taken; trial 1 meets it.
      auto first = study->ask();
      ASSERT_TRUE(first);
      ASSERT_TRUE(study->tell(first->number(), TrialStateValues::fail()));
      auto trial = study->ask();
      ASSERT_TRUE(trial);
      ASSERT_EQ(trial->number(), 1U);
      ASSERT_TRUE(trial->suggest("x", FloatDistribution{0, 1, std::nullopt, false}));

      ASSERT_TRUE(holder.send('l'));
      ASSERT_EQ(holder.receive(), 'h');
      Result<TrialRef> told = study->tell(1, t.state);
      ASSERT_FALSE(told) << "the tell passed a lock held elsewhere";
      const Error& error = told.error();
      EXPECT_EQ(error.kind(), ErrorKind::kStorageError);
      EXPECT_TRUE(error.message().starts_with(s.lock_text)) << error.message();
      EXPECT_TRUE(error.message().ends_with(t.clause)) << error.message();
      if (*t.clause == '\0') {
        EXPECT_EQ(error.message().find("not stored"), std::string::npos) << error.message();
      }

      holder.kill();
      {
        auto reader = s.open(path);
        ASSERT_TRUE(reader);
        auto locked = reader->write();
        auto stored = locked->get_trial(trial->trial_id());
        ASSERT_TRUE(stored) << stored.error().to_string();
        EXPECT_EQ((*stored)->state.state(), TrialState::kRunning);
      }
      auto again = study->tell(1, t.state);
      ASSERT_TRUE(again) << again.error().to_string();
      auto locked = storage->write();
      auto stored = locked->get_trial(trial->trial_id());
      ASSERT_TRUE(stored);
      EXPECT_EQ((*stored)->state, t.state);
    }
  }
}

// A tell refused for what it asks, not for a storage's failure, fails with the storage's own error unchanged:
// no value of a trial that is finished already, or of one never asked, is said to be lost. Each refusal is
// met once in the tell's read of the trial and once in its write.
TEST(UnstoredTellTest, AnErrorThatIsNoStoragesFailurePassesUnchanged) {
  struct Refused {
    const char* name;
    bool finished;  // the trial was told before: the write refuses; else its number was never asked: the read
  };
  const Refused refusals[] = {{"finished", true}, {"never_asked", false}};
  for (const FileStorage& s : kStorages) {
    if (std::string(s.name) == "sqlite_exclusive") continue;  // the same storage as "sqlite"
    for (const Refused& r : refusals) {
      SCOPED_TRACE(std::string(s.name) + "/" + r.name);
      TempDir dir;
      SharedStorage storage = s.open(dir.file(s.file));
      ASSERT_TRUE(storage);
      auto study = create_study("s", storage, RandomSampler::seed_from_u64(1), {Direction::kMinimize});
      ASSERT_TRUE(study) << study.error().to_string();
      auto trial = study->ask();
      ASSERT_TRUE(trial);
      ASSERT_TRUE(study->tell(trial->number(), TrialStateValues::complete({0.25})));
      const std::uint32_t number = r.finished ? trial->number() : trial->number() + 7;

      // What the storage itself answers, for the step that refuses.
      Error own = [&] {
        auto locked = storage->write();
        if (r.finished)
          return locked->set_trial_state_values(trial->trial_id(), TrialStateValues::complete({0.5})).error();
        return locked->get_trial_id_from_study_id_trial_number(study->study_id(), number).error();
      }();
      ASSERT_NE(own.kind(), ErrorKind::kStorageError) << own.to_string();

      Result<TrialRef> told = study->tell(number, TrialStateValues::complete({0.5}));
      ASSERT_FALSE(told);
      EXPECT_EQ(told.error().kind(), own.kind());
      EXPECT_EQ(told.error().message(), own.message());
    }
  }
}

}  // namespace
}  // namespace corvane
