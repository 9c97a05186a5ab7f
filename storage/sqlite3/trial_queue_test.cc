/*
 * Tests the SQLite trial queue, each case on a file queue.db in its own temporary directory. The
 * fixture opens queues on that file by namespace, and drain dequeues until a failure, expecting
 * that failure to be kTrialQueueEmpty. A RawDb on the same file acts as another program: it reads
 * the table directly, writes bad rows, or holds locks. The cases cover order, clock steps, ids out
 * of range, a failed commit, a failed lock holder, opening failures and several processes draining
 * at once.
 */
#include "storage/sqlite3/trial_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "storage/sqlite3/test_db.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using test_processes::run_processes;
using testing_fakes::RawDb;
using testing_fakes::TempDir;
using Rows = std::vector<std::vector<std::string>>;

class SQLiteQueueTest : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so the directory exists when the file path is built from it.
  SQLiteQueueTest() : path_(dir_.file("queue.db")) {}

  std::unique_ptr<SQLite3TrialQueue> open(const std::string& name = "ns") {
    auto queue = SQLite3TrialQueue::open(path_, name);
    EXPECT_TRUE(queue) << queue.error().to_string();
    return std::move(*queue);
  }
  std::vector<std::uint32_t> drain(SQLite3TrialQueue& queue) {
    std::vector<std::uint32_t> ids;
    for (;;) {
      auto id = queue.dequeue();
      if (!id) {
        EXPECT_EQ(id.error().kind(), ErrorKind::kTrialQueueEmpty) << id.error().to_string();
        return ids;
      }
      ids.push_back(*id);
    }
  }

  TempDir dir_;
  std::string path_;
};

// The row in "other" leaves "ns" empty, showing namespaces are separate; the duplicate 5 comes out
// twice.
TEST_F(SQLiteQueueTest, FirstInFirstOut) {
  auto queue = open();
  auto other = open("other");
  ASSERT_TRUE(other->enqueue(99));
  auto empty = queue->dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::kTrialQueueEmpty);
  EXPECT_EQ(empty.error().message(), "");
  for (std::uint32_t id : {5u, 3u, 5u, 4u}) ASSERT_TRUE(queue->enqueue(id));
  EXPECT_EQ(drain(*queue), (std::vector<std::uint32_t>{5, 3, 5, 4}));
  EXPECT_EQ(drain(*other), (std::vector<std::uint32_t>{99}));
}

// With a fixed clock both rows share one time, so sequence decides; stepping the clock back to
// 1000000 puts id 3 ahead of them.
TEST_F(SQLiteQueueTest, OrderFollowsTheClock) {
  auto queue = open();
  RawDb db(path_);
  queue->test_set_clock(2'000'000);
  ASSERT_TRUE(queue->enqueue(1));
  ASSERT_TRUE(queue->enqueue(2));
  EXPECT_EQ(db.rows("SELECT trial_id, enqueued_at, sequence FROM trial_queue ORDER BY rowid"),
            (Rows{{"1", "2000000", "0"}, {"2", "2000000", "1"}}));
  // After the clock stepped back, a later id comes out first.
  queue->test_set_clock(1'000'000);
  ASSERT_TRUE(queue->enqueue(3));
  EXPECT_EQ(drain(*queue), (std::vector<std::uint32_t>{3, 1, 2}));
  // Row ids are never handed out again.
  ASSERT_TRUE(queue->enqueue(4));
  // Three rows were removed, yet the new row gets rowid 4, because of AUTOINCREMENT.
  EXPECT_EQ(db.one("SELECT rowid FROM trial_queue"), "4");
}

// -1 and 4294967296 lie just outside the unsigned 32-bit range; each dequeue fails, the row count
// stays 1, and the row is cleared before the next value.
TEST_F(SQLiteQueueTest, RowOutsideTheIdRangeStays) {
  auto queue = open();
  RawDb db(path_);
  for (const char* bad : {"-1", "4294967296"}) {
    SCOPED_TRACE(bad);
    db.exec(std::string("INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) VALUES ('ns', ") + bad +
            ", 0, 0)");
    auto id = queue->dequeue();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), ErrorKind::kStorageError);
    EXPECT_TRUE(id.error().message().starts_with("Failed to dequeue trial: ")) << id.error().message();
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM trial_queue"), "1");
    db.exec("DELETE FROM trial_queue");
  }
}

// A commit that another connection's read keeps from going through is rolled back: the id stays queued,
// the write lock is given up, and the next dequeue starts afresh.
TEST_F(SQLiteQueueTest, FailedCommitRollsBack) {
  auto queue = open();
  ASSERT_TRUE(queue->enqueue(7));
  // Short limits, so the commit blocked by the open read fails quickly instead of waiting.
  queue->test_set_busy_wait(20, 100);
  RawDb reader(path_);
  sqlite3_stmt* open_read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader.handle(), "SELECT trial_id FROM trial_queue", -1, &open_read, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(open_read), SQLITE_ROW);  // holds the file's shared lock until reset
  auto failed = queue->dequeue();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Failed to commit transaction: database is locked (database "))
      << failed.error().message();
  RawDb writer(path_);
  // BEGIN IMMEDIATE succeeds only once no other connection holds the write lock; otherwise it
  // fails after RawDb's 5-second busy wait.
  writer.exec("BEGIN IMMEDIATE; ROLLBACK");  // the lock was given up
  // Ending the read releases the shared lock, so the next dequeue can commit.
  sqlite3_finalize(open_read);
  EXPECT_EQ(drain(*queue), (std::vector<std::uint32_t>{7}));
}

TEST_F(SQLiteQueueTest, FailedHolder) {
  auto queue = open();
  queue->test_fail_inside_connection();
  // Both operations report the same lock error once the mutex is left failed.
  for (Status status : {queue->enqueue(1), Status(queue->dequeue().error())}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kStorageError);
    EXPECT_EQ(status.error().message(),
              "Failed to acquire SQLite connection: poisoned lock: another task failed inside");
  }
}

TEST_F(SQLiteQueueTest, OpeningFailures) {
  // The directory does not exist, so opening the connection fails.
  auto missing = SQLite3TrialQueue::open(dir_.file("no/such/dir.db"), "ns");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to open SQLite database: unable to open database file");
  RawDb db(path_);
  // CREATE TABLE IF NOT EXISTS skips this existing table, and creating the index on its missing
  // columns fails.
  db.exec("CREATE TABLE trial_queue (x)");
  auto broken = SQLite3TrialQueue::open(path_, "ns");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Failed to create trial_queue table: ")) << broken.error().message();
}

// Processes share the queue: ids enqueued by one come out of the others in order, each exactly once.
TEST_F(SQLiteQueueTest, DrainsInSeveralProcesses) {
  const std::string worker = CORVANE_SQLITE_WORKER;
  // One process is expected to enqueue ids 1 to 1000 into "ns".
  auto enqueued = run_processes({{worker, "enqueue", path_, "ns", "1", "1000"}});
  ASSERT_EQ(enqueued[0].exit_code, 0) << enqueued[0].err;
  // Four processes drain the same namespace at the same time.
  auto drains = run_processes(std::vector<std::vector<std::string>>(4, {worker, "drain", path_, "ns"}));
  std::vector<std::uint32_t> all;
  for (const auto& run : drains) {
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id; lines >> id;) ids.push_back(id);
    // Each process takes rows oldest first, so its own ids rise.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(all.end(), ids.begin(), ids.end());
  }
  // Sorted together, the ids must be exactly 1 to 1000: none lost, none taken twice.
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> want(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) want[i] = i + 1;
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace corvane
