// A trial queue kept as rows of the table trial_queue in an SQLite file, shared by every process that
// opens the file. Each queue object works in one namespace, first in, first out by enqueue time; one
// file holds any number of namespaces, beside a storage's tables or alone.
//
// Thread safety: calls on one object are serialised by its connection mutex (callers also hold the
// queue lock). Between processes, a dequeue takes SQLite's write lock before it looks at the table, so two
// processes never take the same row. A database that is only busy is waited for, and the operation run
// again, as the SQLite storage does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rw_lock.h"
#include "core/trial_queue.h"

namespace corvane {

namespace sqlite {
class Connection;
}

class SQLite3TrialQueue : public TrialQueue {
 public:
  // Opens (creating) the file and creates the table and its index when missing. kStorageError
  // "Failed to open SQLite database: {}" or "Failed to create trial_queue table: {}".
  static Result<std::unique_ptr<SQLite3TrialQueue>> open(std::string_view db_path, std::string namespace_name);
  ~SQLite3TrialQueue() override;

  Status enqueue(std::uint32_t trial_id) override;
  // The oldest id of the namespace, removed; kTrialQueueEmpty when it holds none. A row whose id is not
  // an unsigned 32-bit integer fails and stays.
  Result<std::uint32_t> dequeue() override;

  // Leaves the connection mutex as a holder failing inside it does.
  void test_fail_inside_connection();
  // Shortens the wait for a lock held elsewhere and the time a busy operation is run again.
  void test_set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms);
  // Makes every enqueue read this time (microseconds since the epoch) from its clock.
  void test_set_clock(std::int64_t microseconds);

 private:
  SQLite3TrialQueue(std::string namespace_name, std::unique_ptr<Mutex<sqlite::Connection>> connection);

  const std::string namespace_;
  std::unique_ptr<Mutex<sqlite::Connection>> connection_;
  std::optional<std::int64_t> fixed_clock_;
};

}  // namespace corvane
