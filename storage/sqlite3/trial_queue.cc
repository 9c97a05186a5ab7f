/*
 * Keeps a first-in-first-out queue of trial ids as rows of one SQLite table, split by namespace,
 * behind a connection held in a mutex. open creates the table and its index before the queue
 * object exists, and the queue then owns the guarded connection. enqueue stamps each row with the
 * clock (or a fixed test time) and a sequence that breaks ties within one microsecond. dequeue
 * deletes and returns the oldest row of the namespace inside an immediate transaction. Each
 * operation first locks the connection mutex, then runs its body under retry_while_busy, so a busy
 * database is waited for and the whole body run again.
 */
#include "storage/sqlite3/trial_queue.h"

#include <chrono>
#include <stdexcept>

#include "storage/sqlite3/connection.h"
#include "storage/sqlite3/statement.h"

namespace corvane {

using sqlite::Statement;
using sqlite::Transaction;

namespace {

// The index follows dequeue's filter and order (namespace, then enqueued_at, then sequence), so
// the oldest row is found without a sort; AUTOINCREMENT keeps SQLite from handing out a deleted
// row's id again.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS trial_queue ("
    "rowid INTEGER PRIMARY KEY AUTOINCREMENT, "
    "namespace TEXT NOT NULL, "
    "trial_id INTEGER NOT NULL, "
    "enqueued_at INTEGER NOT NULL, "
    "sequence INTEGER NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_trial_queue_namespace_order "
    "ON trial_queue(namespace, enqueued_at, sequence);";

// Returned when the connection mutex cannot be locked, as after a holder threw while holding it.
Error lock_error() {
  return Error(ErrorKind::kStorageError, "Failed to acquire SQLite connection: " + std::string(kPoisonedLockText));
}

// Microseconds since the epoch, truncated; a clock before the epoch gives a negative time, which still
// orders the rows as the clock read.
std::int64_t now_microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Private: only open builds a queue, and only after the table and index exist.
SQLite3TrialQueue::SQLite3TrialQueue(std::string namespace_name, std::unique_ptr<Mutex<sqlite::Connection>> connection)
    : namespace_(std::move(namespace_name)), connection_(std::move(connection)) {}

SQLite3TrialQueue::~SQLite3TrialQueue() = default;

Result<std::unique_ptr<SQLite3TrialQueue>> SQLite3TrialQueue::open(std::string_view db_path,
                                                                   std::string namespace_name) {
  auto connection = sqlite::Connection::open(db_path);
  if (!connection) {
    return Error(ErrorKind::kStorageError, "Failed to open SQLite database: " + connection.error().message());
  }
  auto guarded = std::make_unique<Mutex<sqlite::Connection>>(std::move(*connection));
  {
    auto held = guarded->lock();
    sqlite::Connection& c = *held;
    // Creating the table is retried like the other operations, so opening while another process
    // holds the write lock waits instead of failing.
    Status created = sqlite::retry_while_busy(c, [&]() -> Status {
      if (int rc = sqlite3_exec(c.handle(), kCreateTable, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
        return sqlite::failure(c, rc, "Failed to create trial_queue table: ");
      }
      return ok_status();
    });
    if (!created) return created.error();
  }
  return std::unique_ptr<SQLite3TrialQueue>(new SQLite3TrialQueue(std::move(namespace_name), std::move(guarded)));
}

Status SQLite3TrialQueue::enqueue(std::uint32_t trial_id) {
  auto connection = connection_->lock();
  if (!connection) return lock_error();
  sqlite::Connection& c = *connection;
  return sqlite::retry_while_busy(c, [&]() -> Status {
    // Read inside the retried body, so each attempt takes the time afresh; a fixed test clock wins
    // over the system clock.
    const std::int64_t enqueued_at = fixed_clock_ ? *fixed_clock_ : now_microseconds();
    std::int64_t sequence = 0;
    {
      static constexpr std::string_view kPrefix = "Failed to determine trial queue sequence: ";
      // One more than the largest sequence for this namespace and microsecond, or 0 when there is
      // none: two enqueues at 2000000 get sequences 0 and 1.
      auto stmt = Statement::prepare(c,
                                     "SELECT COALESCE(MAX(sequence), -1) + 1 FROM trial_queue "
                                     "WHERE namespace = ? AND enqueued_at = ?",
                                     kPrefix);
      if (!stmt) return stmt.error();
      stmt->bind(1, std::string_view(namespace_)).bind(2, enqueued_at);
      auto row = stmt->step();
      if (!row) return row.error();
      auto value = stmt->column_i64(0);
      if (!value) return value.error();
      sequence = *value;
    }
    auto stmt = Statement::prepare(
        c, "INSERT INTO trial_queue (namespace, trial_id, enqueued_at, sequence) VALUES (?, ?, ?, ?)",
        "Failed to enqueue trial: ");
    if (!stmt) return stmt.error();
    stmt->bind(1, std::string_view(namespace_))
        .bind(2, static_cast<std::int64_t>(trial_id))
        .bind(3, enqueued_at)
        .bind(4, sequence);
    return stmt->run();
  });
}

Result<std::uint32_t> SQLite3TrialQueue::dequeue() {
  auto connection = connection_->lock();
  if (!connection) return lock_error();
  sqlite::Connection& c = *connection;
  return sqlite::retry_while_busy(c, [&]() -> Result<std::uint32_t> {
    // An immediate transaction takes SQLite's write lock before the DELETE reads the table, so two
    // processes cannot both pick the same oldest row.
    auto transaction = Transaction::begin(c, Transaction::Kind::kImmediate, "Failed to begin transaction: ");
    if (!transaction) return transaction.error();
    std::optional<std::uint32_t> trial_id;
    {
      static constexpr std::string_view kPrefix = "Failed to dequeue trial: ";
      // The subquery finds the single oldest rowid of the namespace; RETURNING hands back that
      // row's trial_id in the same statement.
      auto stmt = Statement::prepare(c,
                                     "DELETE FROM trial_queue WHERE rowid = (SELECT rowid FROM trial_queue "
                                     "WHERE namespace = ? ORDER BY enqueued_at ASC, sequence ASC LIMIT 1) "
                                     "RETURNING trial_id",
                                     kPrefix);
      if (!stmt) return stmt.error();
      stmt->bind(1, std::string_view(namespace_));
      auto row = stmt->step();
      if (!row) return row.error();  // rolled back with the transaction: the id stays queued
      if (*row) {
        // Fails for a stored id outside 0 to 4294967295, such as -1 or 4294967296; the error
        // return rolls back, so the row stays.
        auto id = stmt->column_u32(0);
        if (!id) return id.error();
        trial_id = *id;
        // Finish the statement: a DELETE ... RETURNING completes its change only when stepped to the end.
        auto done = stmt->step();
        if (!done) return done.error();
      }
    }
    // No row matched: the transaction is rolled back before kTrialQueueEmpty is returned, with an
    // empty message.
    if (!trial_id) {
      if (auto status = sqlite::execute(c, "ROLLBACK", "Failed to roll back empty dequeue transaction: "); !status) {
        return status.error();
      }
      return Error(ErrorKind::kTrialQueueEmpty);
    }
    // A failed commit (a busy database) is rolled back: the id stays queued, and the lock is given up.
    if (auto status = transaction->commit("Failed to commit transaction: "); !status) return status.error();
    return *trial_id;
  });
}

// Throws while the lock is held, leaving the mutex as a failed holder does; later enqueue and
// dequeue then return lock_error.
void SQLite3TrialQueue::test_fail_inside_connection() {
  try {
    auto connection = connection_->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// Sets both limits on the connection, under its lock; the tests use 20 ms and 100 ms so a blocked
// commit gives up quickly.
void SQLite3TrialQueue::test_set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms) {
  connection_->lock()->set_busy_wait(timeout_ms, retry_budget_ms);
}

// Stays in force for every later enqueue until it is set again.
void SQLite3TrialQueue::test_set_clock(std::int64_t microseconds) { fixed_clock_ = microseconds; }

}  // namespace corvane
