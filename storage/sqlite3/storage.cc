/*
 * Holds the SQLite backend's shared helpers and the path that opens it. Parsed parameter documents
 * are cached per session, keyed on their text. Row ids are checked against the 32-bit range. A
 * "held row" condition, meaning same study, same number and, when a start is given, still running
 * under that start, is built into attribute inserts so that the write and the check happen in one
 * statement. When such a write changes nothing, the trial is reread to say why. Opening runs in
 * order: new_with_option opens the connection into a mutex-guarded session and probes the discard
 * column, an optional schema set-up follows, then the discard-column check, and the result is
 * wrapped as a caching storage.
 */
#include "storage/sqlite3/storage.h"

#include <array>
#include <stdexcept>

#include "storage/sqlite3/encoding.h"
#include "storage/sqlite3/session.h"
#include "storage/sqlite3/setup.h"
#include "storage/sqlite3/statement.h"

namespace corvane {

namespace sqlite {

// A hit is keyed on the text alone, so `param_name` is only passed to the parser on a miss. The
// returned pointer points into `session.documents`.
Result<const Document*> parse_document(Session& session, std::string_view param_name, std::string_view text) {
  if (auto found = session.documents.find(text); found != session.documents.end()) return &found->second;
  auto parsed = json_to_distribution(text, param_name);
  // A text that fails to parse is returned as an error and is not cached, so it is parsed again on
  // the next call.
  if (!parsed) return parsed.error();
  // Texts are few; a file that holds very many distinct ones must not make this grow without bound.
  if (session.documents.size() >= 4096) session.documents.clear();
  // The lookup above missed, so this emplace always inserts. After a clear, the map holds only
  // this entry, and pointers handed out by earlier calls no longer point into it.
  return &session.documents.emplace(std::string(text), std::move(*parsed)).first->second;
}

Result<std::uint32_t> inserted_id(Connection& connection) {
  // SQLite reports the rowid of this connection's most recent successful INSERT, so this must be
  // called straight after the insert whose id is wanted.
  const sqlite3_int64 id = sqlite3_last_insert_rowid(connection.handle());
  // For example, a rowid of 4294967296 is one past the largest `std::uint32_t` and is refused
  // rather than truncated to 0.
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
    return Error(ErrorKind::kStorageError,
                 std::string(kQueryFailed) + "row id " + std::to_string(id) + " is outside the unsigned 32-bit range");
  }
  return static_cast<std::uint32_t>(id);
}

Status check_study(Connection& connection, std::uint32_t study_id) {
  // The outer Result carries a query failure, and an empty inner value means no study row has the
  // id.
  auto found = lookup<std::int64_t>(connection, "SELECT study_id FROM studies WHERE study_id = ?", {study_id});
  if (!found) return found.error();
  if (!*found) return Error(ErrorKind::kStudyNotFound);
  return ok_status();
}

// Placeholders are numbered from `first`. For example, `first` = 4 gives ?4 for the study, ?5 for
// the number and ?6 for the start, while ?1 is taken to be the trial id the enclosing statement
// already binds.
std::string held_row_source(int first) {
  const std::string study = "?" + std::to_string(first);
  const std::string number = "?" + std::to_string(first + 1);
  const std::string start = "?" + std::to_string(first + 2);
  // The start is compared as the text it is (a start stored otherwise fails every read, so no row held
  // has one): compared with the column as it stands, the column's numeric affinity would have SQLite try
  // the bound text as a number first.
  // A run (a start given) is written only while the trial runs under it.
  return "FROM trials WHERE trial_id = ?1 AND study_id = " + study + " AND number = " + number + " AND (" + start +
         " IS NULL OR (+datetime_start = " + start + " AND state = 'RUNNING'))";
}

void bind_held_row(Statement& stmt, int first, const TrialRow& into) {
  // Must be called with the same `first` passed to held_row_source so the values land on the
  // placeholders it wrote.
  stmt.bind(first, static_cast<std::int64_t>(into.study_id)).bind(first + 1, static_cast<std::int64_t>(into.number));
  if (into.datetime_start) {
    stmt.bind(first + 2, *into.datetime_start);
  } else {
    // A NULL start makes the `IS NULL` branch true, so the row is then held in any state.
    stmt.bind_null(first + 2);
  }
}

// Called after a held-row write changed nothing. It rereads the trial by id and picks the most
// specific error: no trial, a row that differs from the caller's, a finished trial, or otherwise a
// row gone.
Error not_held(Connection& connection, const TrialRow& row, std::source_location location) {
  auto stmt =
      Statement::prepare(connection, "SELECT study_id, number, datetime_start, state FROM trials WHERE trial_id = ?");
  if (!stmt) return stmt.error();
  stmt->bind(1, static_cast<std::int64_t>(row.trial_id));
  auto found = stmt->step();
  if (!found) return found.error();
  if (!*found) return Error(ErrorKind::kTrialNotFound, {}, location);
  auto columns = stmt->columns<std::uint32_t, std::uint32_t, std::optional<std::string>, std::string>();
  if (!columns) return columns.error();
  auto& [study_id, number, start, state] = *columns;
  // Rebuilt in TrialRow form so refuse_row can compare it field by field with the caller's row. A
  // NULL start becomes a default TrialTime.
  const TrialRow stored{row.trial_id, study_id, number, start ? TrialTime(*start) : TrialTime()};
  if (auto refused = refuse_row(row, stored, state == "WAITING", location)) return std::move(*refused);
  // The row is this run's, yet the write found none to go into: the trial finished in between.
  if (is_finished_text(state)) return Error(ErrorKind::kTrialAlreadyFinished, {}, location);
  return trial_row_gone(row, location);
}

namespace {

// The insert of one attribute of `owner` and `kind`, into a row or not, replacing or not; each text made
// once, as the statement cache keys on it.
const std::string& attr_insert(AttrOwner owner, AttrKind kind, bool into, bool reject_overwrite) {
  static const std::array<std::string, 16> texts = [] {
    std::array<std::string, 16> made;
    for (int i = 0; i < 16; ++i) {
      // Each bit of `i` picks one choice. For example, study owner, user kind, not into a row, and
      // rejecting overwrites is 1|2|8 = 11. That gives a plain `VALUES` insert into
      // study_user_attributes with no `ON CONFLICT`, so an existing key fails the UNIQUE
      // constraint.
      const bool study = i & 1, user = i & 2, held = i & 4, reject = i & 8;
      const std::string owner_column = study ? "study_id" : "trial_id";
      // The into-a-row form uses held_row_source(4), so its ?4 to ?6 follow the three value
      // placeholders and ?1 doubles as the trial id.
      const std::string table =
          std::string(study ? "study" : "trial") + (user ? "_user_attributes" : "_system_attributes");
      // Into a row: the insert looks the row up itself, at no cost of a statement of its own.
      made[i] = "INSERT INTO " + table + " (" + owner_column + ", key, value_json) " +
                (held ? "SELECT ?1, ?2, ?3 " + held_row_source(4) : std::string("VALUES (?1, ?2, ?3)")) +
                (reject ? "" : " ON CONFLICT(" + owner_column + ", key) DO UPDATE SET value_json=excluded.value_json");
    }
    return made;
  }();
  // Must use the same bit assignment as the loop above. The reference stays valid for the
  // program's lifetime.
  return texts[(owner == AttrOwner::kStudy ? 1 : 0) | (kind == AttrKind::kUser ? 2 : 0) | (into ? 4 : 0) |
               (reject_overwrite ? 8 : 0)];
}

}  // namespace

// Writes every entry, user kind first and then system, with one insert per entry. It runs inside
// whatever transaction the caller opened. With `into` set, each insert succeeds only while the
// held row still matches.
Status write_attrs(Connection& connection, AttrOwner owner, std::uint32_t id, const AttrMap& attrs,
                   bool reject_overwrite, const TrialRow* into) {
  // Only a key already there refuses an overwrite; a busy database is no such refusal, and is run again.
  auto refused = [&] {
    if (reject_overwrite && connection.last_failure() == SQLITE_CONSTRAINT_UNIQUE) {
      return Error(ErrorKind::kAttrOverwriteNotAllowed);
    }
    // Any other failure, a failed prepare included, becomes this generic message.
    return Error(ErrorKind::kStorageError, "Database query failed");
  };
  for (AttrKind kind : {AttrKind::kUser, AttrKind::kSystem}) {
    // The statement text is chosen once per kind and reused for every entry of that kind.
    const std::string& sql = attr_insert(owner, kind, into != nullptr, reject_overwrite);
    for (const auto& [key, value] : attrs) {
      // The map is walked once per kind, and entries of the other kind are written in the other
      // pass.
      if (key.kind != kind) continue;
      auto stmt = Statement::prepare(connection, sql);
      if (!stmt) return refused();
      stmt->bind(1, static_cast<std::int64_t>(id)).bind(2, key.name.as_str()).bind(3, value);
      if (into != nullptr) bind_held_row(*stmt, 4, *into);
      if (!stmt->run()) return refused();
      // With the `INSERT … SELECT` form, zero changed rows means the held-row condition matched
      // nothing. Entries written earlier in this call stay in the caller's transaction.
      if (into != nullptr && sqlite3_changes(connection.handle()) == 0) return not_held(connection, *into);
    }
  }
  return ok_status();
}

}  // namespace sqlite

using sqlite::Session;

SQLite3Storage::SQLite3Storage(std::unique_ptr<Mutex<Session>> session, bool apply_discard)
    : session_(std::move(session)), apply_discard_(apply_discard) {}

SQLite3Storage::~SQLite3Storage() = default;

Result<std::unique_ptr<SQLite3Storage>> SQLite3Storage::new_with_option(std::string_view path, bool apply_discard) {
  auto connection = sqlite::Connection::open(path);
  if (!connection) {
    return Error(ErrorKind::kStorageError, "Failed to open " + std::string(path) + ": " + connection.error().message());
  }
  // The probe runs under a lock released at the end of this block, before the storage takes
  // ownership of the session.
  auto session = std::make_unique<Mutex<Session>>(std::move(*connection));
  {
    auto held = session->lock();
    auto has_column =
        sqlite::retry_while_busy(held->connection, [&] { return sqlite::probe_discarded_at_column(held->connection); });
    if (!has_column) return has_column.error();
    // Cached so that has_discarded_at_column needs no query.
    held->has_discarded_at_column = *has_column;
  }
  return std::unique_ptr<SQLite3Storage>(new SQLite3Storage(std::move(session), apply_discard));
}

Status SQLite3Storage::create_database() {
  auto session = session_->lock();
  // The lock tests false when an earlier holder failed inside the mutex, and no schema work is
  // attempted then.
  if (!session) return Error(ErrorKind::kStorageError);
  sqlite::Connection& connection = session->connection;
  if (auto status = sqlite::retry_while_busy(connection, [&] { return sqlite::set_up_schema(connection); }); !status) {
    return status;
  }
  // Probed again after the set-up, since the set-up may have just added the column that
  // open_sqlite3_storage then checks.
  auto has_column = sqlite::retry_while_busy(connection, [&] { return sqlite::probe_discarded_at_column(connection); });
  if (!has_column) return has_column.error();
  session->has_discarded_at_column = *has_column;
  return ok_status();
}

bool SQLite3Storage::has_discarded_at_column() {
  auto session = session_->lock();
  // False both when the column is absent and when the lock reports an earlier holder's failure.
  return session && session->has_discarded_at_column;
}

Status SQLite3Storage::validate_study_id(std::uint32_t study_id) {
  return sqlite::with_session(*session_,
                              [&](Session& session) { return sqlite::check_study(session.connection, study_id); });
}

void SQLite3Storage::test_fail_inside_connection() {
  try {
    auto session = session_->lock();
    // The lock guard is destroyed during unwinding from this throw, and the exception is swallowed
    // here.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void SQLite3Storage::test_set_max_variables(int n) {
  auto session = session_->lock();
  // Lets tests reach SQLite's host-parameter limit with small inputs, such as get_n_trials, which
  // binds one parameter per distinct state.
  sqlite3_limit(session->connection.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, n);
}

void SQLite3Storage::test_set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms) {
  auto session = session_->lock();
  session->connection.set_busy_wait(timeout_ms, retry_budget_ms);
}

void SQLite3Storage::test_set_on_busy(std::function<void()> hook) {
  auto session = session_->lock();
  session->connection.test_set_on_busy(std::move(hook));
}

Result<SharedStorage> open_sqlite3_storage(std::string_view path, bool create_database, bool apply_discard,
                                           SQLite3OpenStep* failed_step) {
  // Records the step only when the caller passed a place for it, and hands back the error
  // unchanged.
  auto fail_at = [&](SQLite3OpenStep step, Error error) {
    if (failed_step != nullptr) *failed_step = step;
    return error;
  };
  auto backend = SQLite3Storage::new_with_option(path, apply_discard);
  // On every failure return, `backend` is destroyed, which releases the connection.
  if (!backend) return fail_at(SQLite3OpenStep::kOpen, backend.error());
  if (create_database) {
    if (auto status = (*backend)->create_database(); !status) {
      return fail_at(SQLite3OpenStep::kCreateDatabase, status.error());
    }
  }
  // Checked after the optional set-up, so asking for create_database can add the column first.
  // Without it, a file lacking the column fails at this step.
  if (apply_discard && !(*backend)->has_discarded_at_column()) {
    return fail_at(
        SQLite3OpenStep::kCheckDiscardColumn,
        Error(ErrorKind::kStorageError,
              "apply_discard requires the Corvane-specific `discarded_at` column on the trials table. Open the "
              "database with create_database enabled to add it."));
  }
  return CachedStorage::make_shared(std::move(*backend));
}

}  // namespace corvane
