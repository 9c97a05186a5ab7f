// Discarding trials in SQLite3Storage, and the difference of discards that other processes pick up.
//
// A discard stamps trials.discarded_at with the time it was written; readers keep the largest stamp they
// have seen as their cursor and ask for the stamps at or after it. Stamps are therefore taken under the
// write lock, and never below the largest stamp already in the study: a stamp taken while waiting for
// the lock, or on a clock behind another process's, could fall below a cursor and never be reported.
#include <algorithm>

#include "core/datetime.h"
#include "storage/sqlite3/session.h"
#include "storage/sqlite3/statement.h"
#include "storage/sqlite3/storage.h"

namespace corvane {

using sqlite::Connection;
using sqlite::Session;
using sqlite::Statement;
using sqlite::Transaction;

Status SQLite3Storage::discard_trials(const std::vector<std::uint32_t>& trial_ids) {
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    if (!session.has_discarded_at_column) {
      return Error(ErrorKind::kStorageError,
                   "Cannot discard trials: the trials table has no `discarded_at` column. Open the database with "
                   "create_database enabled to add it.");
    }
    if (trial_ids.empty()) return ok_status();
    Connection& connection = session.connection;
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    for (std::uint32_t trial_id : trial_ids) {
      std::uint32_t study_id = 0;
      {
        auto stmt = Statement::prepare(connection, "SELECT study_id, discarded_at FROM trials WHERE trial_id = ?");
        if (!stmt) return stmt.error();
        stmt->bind(1, static_cast<std::int64_t>(trial_id));
        auto row = stmt->step();
        if (!row) return row.error();
        if (!*row) return Error(ErrorKind::kTrialNotFound);
        if (!stmt->is_null(1)) continue;  // discarded before: it keeps its first stamp
        auto id = stmt->column_u32(0);
        if (!id) return id.error();
        study_id = *id;
      }
      std::string stamp = now_naive_utc();
      auto latest = sqlite::lookup<std::optional<std::string>>(
          connection, "SELECT MAX(discarded_at) FROM trials WHERE study_id = ?", {study_id});
      if (!latest) return latest.error();
      if (*latest && **latest > stamp) stamp = std::move(**latest);
      auto stmt = Statement::prepare(connection, "UPDATE trials SET discarded_at = ? WHERE trial_id = ?");
      if (!stmt) return stmt.error();
      stmt->bind(1, stamp).bind(2, static_cast<std::int64_t>(trial_id));
      if (auto status = stmt->run(); !status) return status;
    }
    return transaction->commit();
  });
}

Result<DiscardedTrialsDiff> SQLite3Storage::get_discarded_trials_diff(std::uint32_t study_id,
                                                                      const std::optional<std::string>& cursor) {
  return sqlite::with_session(*session_, [&](Session& session) -> Result<DiscardedTrialsDiff> {
    if (!session.has_discarded_at_column) return DiscardedTrialsDiff{};
    Connection& connection = session.connection;
    auto stmt = Statement::prepare(connection,
                                   "SELECT number, discarded_at FROM trials "
                                   "WHERE study_id = ? AND discarded_at IS NOT NULL AND discarded_at >= ?");
    if (!stmt) return stmt.error();
    stmt->bind(1, static_cast<std::int64_t>(study_id)).bind(2, cursor ? std::string_view(*cursor) : "");
    DiscardedTrialsDiff diff;
    Status status = stmt->each_row([&]() -> Status {
      auto row = stmt->columns<std::uint32_t, std::string_view>();
      if (!row) return row.error();
      const auto& [number, stamp] = *row;
      diff.numbers.push_back(number);
      if (!diff.cursor || *diff.cursor < stamp) diff.cursor = std::string(stamp);
      return ok_status();
    });
    if (!status) return status.error();
    return diff;
  });
}

}  // namespace corvane
