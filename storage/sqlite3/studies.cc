// The study operations of SQLite3Storage.
#include <algorithm>
#include <functional>
#include <tuple>

#include "storage/sqlite3/encoding.h"
#include "storage/sqlite3/session.h"
#include "storage/sqlite3/statement.h"
#include "storage/sqlite3/storage.h"

namespace corvane {

using sqlite::Connection;
using sqlite::Session;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// Adds the labels of one parameter's document, unless that name and text were seen before. A document
// that cannot be read adds none: reading its trial reports it, while every study of the file (this one
// too) can still be listed and loaded, whatever another program wrote into one of them.
void fold_document(Session& session, sqlite::DerivedLabels& derived, std::string_view name, std::string_view text) {
  // Name and text are joined with a NUL byte, so for example ("ab", "c") and ("a", "bc") give
  // different keys.
  std::string seen_key;
  seen_key.reserve(name.size() + 1 + text.size());
  seen_key.append(name).push_back('\0');
  seen_key.append(text);
  if (derived.seen.contains(seen_key)) return;
  // Parsing goes through the session-wide document cache, which is shared by every study.
  auto document = sqlite::parse_document(session, name, text);
  // The key is recorded even when parsing failed, so an unreadable document is not parsed again in
  // later reads of this study.
  derived.seen.insert(std::move(seen_key));
  if (document && (*document)->second) {
    // Documents whose `second` member is empty add no labels.
    for (const auto& [key, value] : category_labels_to_attrs(name, *(*document)->second)) {
      // try_emplace keeps the label from the first document that gave a key, so later documents
      // with the same key change nothing.
      derived.entries.try_emplace(key, value);
    }
  }
}

// Runs `stmt` and folds the documents of its rows, (name, text) in columns `first` and `first + 1`
// (NULL for a trial without parameters).
Status fold_rows(Session& session, sqlite::DerivedLabels& derived, Statement& stmt, int first,
                 const std::function<Status()>& on_row) {
  // `on_row` runs first for every row, including rows whose parameter columns are NULL.
  return stmt.each_row([&]() -> Status {
    if (auto status = on_row(); !status) return status;
    // Both columns are NULL on a LEFT JOIN row for a trial without parameters, and that row folds
    // nothing.
    if (stmt.is_null(first) && stmt.is_null(first + 1)) return ok_status();
    auto document = stmt.columns<std::string_view, std::string_view>(first);
    if (!document) return document.error();
    const auto& [name, text] = *document;
    fold_document(session, derived, name, text);
    return ok_status();
  });
}

// The first read of a study: its distinct documents, its newest trial, and its unfinished trials.
Status read_all_labels(Session& session, std::uint32_t study_id, sqlite::DerivedLabels& derived) {
  Connection& connection = session.connection;
  const auto id = static_cast<std::int64_t>(study_id);
  {
    auto stmt = Statement::prepare(connection,
                                   "SELECT DISTINCT tp.param_name, tp.distribution_json FROM trial_params AS tp "
                                   "JOIN trials AS t ON t.trial_id = tp.trial_id WHERE t.study_id = ?");
    if (!stmt) return stmt.error();
    stmt->bind(1, id);
    // DISTINCT lets each (name, text) pair reach fold_document once. This query has no per-trial
    // work, so `on_row` does nothing.
    if (auto status = fold_rows(session, derived, *stmt, 0, [] { return ok_status(); }); !status) return status;
  }
  // MAX over no rows is NULL, so a study without trials leaves `through` empty, and the next call
  // does this full read again.
  auto through = sqlite::lookup<std::optional<std::uint32_t>>(
      connection, "SELECT MAX(trial_id) FROM trials WHERE study_id = ?", {id});
  if (!through) return through.error();
  derived.through = *through;
  // Unfinished trials are remembered because they may still gain parameters, and fold_new_labels
  // rereads them.
  auto stmt = Statement::prepare(
      connection, "SELECT trial_id FROM trials WHERE study_id = ? AND state NOT IN ('COMPLETE', 'PRUNED', 'FAIL')");
  if (!stmt) return stmt.error();
  stmt->bind(1, id);
  return stmt->each_row([&]() -> Status {
    auto trial_id = stmt->column_u32(0);
    if (!trial_id) return trial_id.error();
    derived.unfinished.push_back(*trial_id);
    return ok_status();
  });
}

// Folds the labels of the study's trials added since the last read, and of those unfinished then.
Status fold_new_labels(Session& session, std::uint32_t study_id, sqlite::DerivedLabels& derived) {
  Connection& connection = session.connection;
  std::vector<std::uint32_t> unfinished;
  // Precondition: `derived.through` is set, which derived_labels ensures before choosing this
  // path.
  std::uint32_t through = *derived.through;
  // Re-pointed before each fold so note_trial reads the statement currently being stepped.
  Statement* current = nullptr;
  auto note_trial = [&]() -> Status {
    auto row = current->columns<std::uint32_t, std::string_view>();
    if (!row) return row.error();
    const auto& [trial_id, state] = *row;
    // A trial with several parameters yields several rows. The find keeps one entry per trial, and
    // only trials still unfinished are kept.
    if (!sqlite::is_finished_text(state) &&
        std::find(unfinished.begin(), unfinished.end(), trial_id) == unfinished.end()) {
      unfinished.push_back(trial_id);
    }
    // Advances to the largest id seen. For example, `through` 10 with new trials 11 and 12 ends at
    // 12.
    through = std::max(through, trial_id);
    return ok_status();
  };
  {
    // The LEFT JOIN yields a row even for a new trial without parameters, so it still advances
    // `through` and is noted if unfinished.
    auto stmt = Statement::prepare(connection,
                                   "SELECT t.trial_id, t.state, tp.param_name, tp.distribution_json FROM trials AS t "
                                   "LEFT JOIN trial_params AS tp ON tp.trial_id = t.trial_id "
                                   "WHERE t.study_id = ? AND t.trial_id > ?");
    if (!stmt) return stmt.error();
    stmt->bind(1, static_cast<std::int64_t>(study_id)).bind(2, static_cast<std::int64_t>(through));
    current = &*stmt;
    if (auto status = fold_rows(session, derived, *stmt, 2, note_trial); !status) return status;
  }
  // Each trial unfinished at the last read is reread whole. One that has since finished is not
  // carried into the new list.
  for (std::uint32_t trial_id : derived.unfinished) {
    auto stmt = Statement::prepare(connection,
                                   "SELECT t.trial_id, t.state, tp.param_name, tp.distribution_json FROM trials AS t "
                                   "LEFT JOIN trial_params AS tp ON tp.trial_id = t.trial_id WHERE t.trial_id = ?");
    if (!stmt) return stmt.error();
    stmt->bind(1, static_cast<std::int64_t>(trial_id));
    current = &*stmt;
    if (auto status = fold_rows(session, derived, *stmt, 2, note_trial); !status) return status;
  }
  // The state is replaced only after every read succeeded. On a failure, derived_labels discards
  // it all.
  derived.unfinished = std::move(unfinished);
  derived.through = through;
  return ok_status();
}

// Appends a value so that different values never append alike: a tag, then the text with its length or
// the number's bits.
void append_value(std::string& out, std::optional<std::string_view> text) {
  // 't' marks text and 'n' marks NULL. The text follows a 4-byte native-order length, so ("ab",
  // "c") and ("a", "bc") append differently.
  out.push_back(text ? 't' : 'n');
  if (!text) return;
  const auto size = static_cast<std::uint32_t>(text->size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size).append(*text);
}

void append_value(std::string& out, std::optional<double> number) {
  // 'r' marks a number, followed by the double's 8 raw bytes. NULL shares the 'n' tag with text,
  // which is unambiguous because each column position has a fixed type.
  out.push_back(number ? 'r' : 'n');
  if (number) out.append(reinterpret_cast<const char*>(&*number), sizeof *number);
}

// The rows of finished trial `trial_id` of the study, as they compare (the trial's row, its objective values,
// its parameters with their documents), or nullopt when the study holds no such trial, or holds it in
// forms no read takes.
Result<std::optional<std::string>> witness_rows(Connection& connection, std::uint32_t study_id,
                                                std::uint32_t trial_id) {
  using Rows = std::optional<std::string>;
  const auto id = static_cast<std::int64_t>(trial_id);
  std::string out;
  {
    auto stmt = Statement::prepare(connection,
                                   "SELECT number, state, datetime_start, datetime_complete FROM trials WHERE "
                                   "trial_id = ? AND study_id = ? AND state IN ('COMPLETE', 'PRUNED', 'FAIL')");
    if (!stmt) return stmt.error();
    stmt->bind(1, id).bind(2, static_cast<std::int64_t>(study_id));
    auto found = stmt->step();
    if (!found) return found.error();
    if (!*found) return Rows();
    auto row = stmt->columns<std::optional<double>, std::string_view, std::optional<std::string_view>,
                             std::optional<std::string_view>>();
    // A row whose columns cannot be read in these types gives nullopt rather than an error.
    if (!row) return Rows();
    const auto& [number, state, start, complete] = *row;
    append_value(out, number);
    append_value(out, state);
    append_value(out, start);
    append_value(out, complete);
  }
  // Numbers first, then texts, in each row.
  struct Table {
    const char* sql;
    // This is the count of leading numeric columns in `sql`. trial_values has 2 (objective, value)
    // and one text, and trial_params has 1 (param_value) and two texts.
    int numbers;
  };
  bool readable = true;
  for (const Table& rows :
       {Table{"SELECT objective, value, value_type FROM trial_values WHERE trial_id = ? ORDER BY objective", 2},
        Table{"SELECT param_value, param_name, distribution_json FROM trial_params WHERE trial_id = ? "
              "ORDER BY param_name",
              1}}) {
    auto stmt = Statement::prepare(connection, rows.sql);
    if (!stmt) return stmt.error();
    stmt->bind(1, id);
    // A separator before each table keeps rows from shifting between the value part and the
    // parameter part.
    out.push_back('|');
    Status status = stmt->each_row([&]() -> Status {
      // Once a column is unreadable, appending stops. The remaining rows are still stepped, but
      // the result is discarded as nullopt.
      for (int column = 0; column < 3 && readable; ++column) {
        if (column < rows.numbers) {
          append_value(out, stmt->column_number(column));
        } else if (auto text = stmt->columns<std::optional<std::string_view>>(column)) {
          append_value(out, std::get<0>(*text));
        } else {
          readable = false;
        }
      }
      return ok_status();
    });
    if (!status) return status.error();
  }
  if (!readable) return Rows();
  return Rows(std::move(out));
}

// The derived labels of the study, brought up to date. Rows of a study are never taken back except by
// deleting the study, so what was read stays true while the study is the one read; while that cannot be
// told (no trial has finished; the generation of a witness taken later may be of a study made again
// since), everything is read again.
Result<const AttrMap*> derived_labels(Session& session, std::uint32_t study_id, std::string_view study_name) {
  // Reads the data version and the witness first, so a study made again under the id is noticed
  // before any cached labels are used.
  auto generation = sqlite::study_generation(session, study_id);
  if (!generation) return generation.error();
  // The first use of an id creates an empty entry here.
  sqlite::DerivedLabels& derived = session.derived_labels[study_id];
  // Any of these resets the entry. With no finished trial the witness is never set, so every call
  // does a full read. For example, a study whose trials are all running is reread completely each
  // time.
  if (!generation->witnessed || derived.generation != generation->number || derived.study_name != study_name) {
    derived = sqlite::DerivedLabels{};
    derived.study_name = study_name;
    // Only a witnessed generation is stored in the entry.
    if (generation->witnessed) derived.generation = generation->number;
  }
  // `through` is set only by an earlier full read that found at least one trial. Otherwise the
  // full read runs.
  Status folded =
      derived.through ? fold_new_labels(session, study_id, derived) : read_all_labels(session, study_id, derived);
  if (!folded) {
    derived = sqlite::DerivedLabels{};  // read everything again next time
    return folded.error();
  }
  // The pointer points into the session's map and is meant to be used before the next call, which
  // may reset or erase the entry.
  return &derived.entries;
}

Status read_attrs(Connection& connection, const std::string& sql, std::uint32_t study_id, AttrKind kind,
                  AttrMap& attrs) {
  auto stmt = Statement::prepare(connection, sql);
  if (!stmt) return stmt.error();
  stmt->bind(1, static_cast<std::int64_t>(study_id));
  return stmt->each_row([&]() -> Status {
    auto row = stmt->columns<std::string_view, std::string_view>();
    if (!row) return row.error();
    const auto& [key, value] = *row;
    // insert_or_assign lets a later row with the same key replace an earlier one. Keys are
    // interned.
    attrs.insert_or_assign(AttrKey{kind, InternedString::intern(key)}, std::string(value));
    return ok_status();
  });
}

Result<PersistedStudy> study_record(Session& session, std::uint32_t study_id, std::string name) {
  Connection& connection = session.connection;
  PersistedStudy study = PersistedStudy::make(study_id, std::move(name), {});
  {
    auto stmt =
        Statement::prepare(connection, "SELECT direction FROM study_directions WHERE study_id = ? ORDER BY objective");
    if (!stmt) return stmt.error();
    stmt->bind(1, static_cast<std::int64_t>(study_id));
    Status status = stmt->each_row([&]() -> Status {
      auto text = stmt->column_text(0);
      if (!text) return text.error();
      // An unknown direction text is an error that names the study, and it aborts the whole
      // record.
      auto direction = sqlite::direction_from_text(*text);
      if (!direction) {
        return sqlite::unknown_text(sqlite::NamingColumn::kDirection, *text,
                                    "study '" + study.study_name + "' (study_id=" + std::to_string(study_id) + ")");
      }
      study.directions.push_back(*direction);
      return ok_status();
    });
    if (!status) return status.error();
  }
  if (auto status = read_attrs(connection, "SELECT key, value_json FROM study_user_attributes WHERE study_id = ?",
                               study_id, AttrKind::kUser, study.attrs);
      !status) {
    return status.error();
  }
  if (auto status = read_attrs(connection, "SELECT key, value_json FROM study_system_attributes WHERE study_id = ?",
                               study_id, AttrKind::kSystem, study.attrs);
      !status) {
    return status.error();
  }
  auto derived = derived_labels(session, study_id, study.study_name);
  if (!derived) return derived.error();
  // try_emplace leaves attributes the study stores itself untouched, so derived labels only fill
  // keys it lacks.
  for (const auto& [key, value] : **derived) study.attrs.try_emplace(key, value);
  return study;
}

}  // namespace

namespace sqlite {

// Gives the number under which this session read the study now under `study_id`. A new number is
// given whenever the study is found to have been replaced. `witnessed` is true only when a
// finished trial backs that judgement.
Result<Generation> study_generation(Session& session, std::uint32_t study_id,
                                    std::optional<std::int64_t> data_version) {
  Connection& connection = session.connection;
  if (!data_version) {
    // SQLite's data_version changes only when another connection commits to the file, so an
    // unchanged value means the witness cannot have changed.
    auto now = lookup<std::int64_t>(connection, "PRAGMA data_version", {});
    if (!now) return now.error();
    data_version = *now;
  }
  // The first sight of an id takes a fresh number from the session-wide counter.
  auto [found, added] = session.identities.try_emplace(study_id);
  StudyIdentity& identity = found->second;
  if (added) identity.generation = session.next_generation++;
  if (identity.witness_trial) {
    // Only another connection's commit can have made another study under the id; this connection's
    // own deletions and creations forget the id.
    if (identity.checked_at == data_version) return Generation{identity.generation, true};
    // The version moved, so the witness trial's rows are compared again byte for byte.
    auto rows = witness_rows(connection, study_id, *identity.witness_trial);
    if (!rows) return rows.error();
    if (*rows && **rows == identity.witness_rows) {
      identity.checked_at = data_version;
      return Generation{identity.generation, true};
    }
    // Another study under the id: whatever was read under it is of the one gone.
    identity = StudyIdentity{session.next_generation++, std::nullopt, {}, std::nullopt};
  }
  // The newest finished trial: a scan from the end of the study's index that stops at the first one.
  auto newest = lookup<std::uint32_t>(connection,
                                      "SELECT trial_id FROM trials WHERE study_id = ? AND state IN ('COMPLETE', "
                                      "'PRUNED', 'FAIL') ORDER BY trial_id DESC LIMIT 1",
                                      {study_id});
  if (!newest) return newest.error();
  // With no finished trial there is no witness, and the caller has to read everything again.
  if (!*newest) return Generation{identity.generation, false};
  auto rows = witness_rows(connection, study_id, **newest);
  if (!rows) return rows.error();
  // A newest finished trial whose rows cannot be read is not used as a witness.
  if (!*rows) return Generation{identity.generation, false};
  identity.witness_trial = **newest;
  identity.witness_rows = std::move(**rows);
  identity.checked_at = data_version;
  return Generation{identity.generation, true};
}

void forget_study(Session& session, std::uint32_t study_id) {
  // Both maps are cleared, so the next study_generation gives the id a fresh number and labels are
  // read from scratch.
  session.derived_labels.erase(study_id);
  session.identities.erase(study_id);
}

}  // namespace sqlite

Result<PersistedStudy> SQLite3Storage::create_new_study(std::string_view study_name,
                                                        const std::vector<Direction>& directions) {
  return sqlite::with_session(*session_, [&](Session& session) -> Result<PersistedStudy> {
    Connection& connection = session.connection;
    // One immediate transaction: two processes creating one name find each other's study, and no reader
    // sees a study without its directions.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    auto taken =
        sqlite::lookup<std::int64_t>(connection, "SELECT study_id FROM studies WHERE study_name = ?", {study_name});
    if (!taken) return taken.error();
    // A name already taken ends here, and the transaction is not committed.
    if (*taken) return Error(ErrorKind::kDuplicatedStudy);
    {
      auto stmt = Statement::prepare(connection, "INSERT INTO studies (study_name) VALUES (?)");
      if (!stmt) return stmt.error();
      stmt->bind(1, study_name);
      if (auto status = stmt->run(); !status) {
        // A UNIQUE failure on the insert itself is reported the same way as the lookup above.
        if (connection.last_failure() == SQLITE_CONSTRAINT_UNIQUE) return Error(ErrorKind::kDuplicatedStudy);
        return status.error();
      }
    }
    // Read before the direction inserts, which would change the connection's last inserted rowid.
    auto study_id = sqlite::inserted_id(connection);
    if (!study_id) return study_id.error();
    // Each direction's objective index is its position in `directions`, starting at 0.
    for (std::size_t i = 0; i < directions.size(); ++i) {
      auto stmt = Statement::prepare(connection,
                                     "INSERT INTO study_directions (direction, study_id, objective) VALUES (?, ?, ?)");
      if (!stmt) return stmt.error();
      stmt->bind(1, sqlite::direction_text(directions[i]))
          .bind(2, static_cast<std::int64_t>(*study_id))
          .bind(3, static_cast<std::int64_t>(i));
      if (auto status = stmt->run(); !status) return status.error();
    }
    if (auto status = transaction->commit(); !status) return status.error();
    // Cleared only after the commit succeeded, so a failed creation leaves the session state as it
    // was.
    sqlite::forget_study(session, *study_id);  // the id may be a deleted study's
    return PersistedStudy::make(*study_id, std::string(study_name), directions);
  });
}

Status SQLite3Storage::delete_study(std::uint32_t study_id) {
  // Child tables come first. Each trial-table delete finds its rows through `trials`, so it must
  // run before `trials` itself is emptied.
  static const char* const kDeletes[] = {
      "DELETE FROM trial_values WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_intermediate_values WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_params WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_system_attributes WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_user_attributes WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trial_heartbeats WHERE trial_id IN (SELECT trial_id FROM trials WHERE study_id = ?)",
      "DELETE FROM trials WHERE study_id = ?",
      "DELETE FROM study_system_attributes WHERE study_id = ?",
      "DELETE FROM study_user_attributes WHERE study_id = ?",
      "DELETE FROM study_directions WHERE study_id = ?",
      "DELETE FROM studies WHERE study_id = ?",
  };
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    Connection& connection = session.connection;
    // All or nothing: other processes must not read complete trials whose values are gone.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    // Deleting a study that is not there is a failure like any other lookup of it, not a success.
    if (auto status = sqlite::check_study(connection, study_id); !status) return status;
    for (const char* sql : kDeletes) {
      auto stmt = Statement::prepare(connection, sql);
      if (!stmt) return stmt.error();
      stmt->bind(1, static_cast<std::int64_t>(study_id));
      if (auto status = stmt->run(); !status) return status;
    }
    if (auto status = transaction->commit(); !status) return status;
    // Cleared only once the deletion is committed.
    sqlite::forget_study(session, study_id);
    return ok_status();
  });
}

Result<std::vector<PersistedStudy>> SQLite3Storage::get_studies() {
  return sqlite::with_session(*session_, [&](Session& session) -> Result<std::vector<PersistedStudy>> {
    Connection& connection = session.connection;
    // One read transaction: every study comes from one state of the file.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kDeferred);
    if (!transaction) return transaction.error();
    std::vector<std::tuple<std::uint32_t, std::string>> rows;
    {
      // Every row is gathered before any study_record call, so this statement is fully stepped
      // before the per-study reads run.
      auto stmt = Statement::prepare(connection, "SELECT study_id, study_name FROM studies ORDER BY study_id");
      if (!stmt) return stmt.error();
      Status status = stmt->each_row([&]() -> Status {
        auto row = stmt->columns<std::uint32_t, std::string>();
        if (!row) return row.error();
        rows.push_back(std::move(*row));
        return ok_status();
      });
      if (!status) return status.error();
    }
    std::vector<PersistedStudy> studies;
    studies.reserve(rows.size());
    for (auto& [id, name] : rows) {
      // A query failure for any study fails the whole list. Unreadable parameter documents do not,
      // since fold_document skips them.
      auto study = study_record(session, id, std::move(name));
      if (!study) return study.error();
      studies.push_back(std::move(*study));
    }
    if (auto status = transaction->commit(); !status) return status.error();
    return studies;
  });
}

Result<PersistedStudy> SQLite3Storage::get_study(std::uint32_t study_id) {
  return sqlite::with_session(*session_, [&](Session& session) -> Result<PersistedStudy> {
    Connection& connection = session.connection;
    auto transaction = Transaction::begin(connection, Transaction::Kind::kDeferred);
    if (!transaction) return transaction.error();
    auto name =
        sqlite::lookup<std::string>(connection, "SELECT study_name FROM studies WHERE study_id = ?", {study_id});
    if (!name) return name.error();
    // A missing study ends the read with an empty-message error, and the transaction is not
    // committed.
    if (!*name) return Error(ErrorKind::kStudyNotFound);
    auto study = study_record(session, study_id, std::move(**name));
    if (!study) return study.error();
    if (auto status = transaction->commit(); !status) return status.error();
    return study;
  });
}

Result<std::string> SQLite3Storage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  const std::string sql = key.kind == AttrKind::kSystem
                              ? "SELECT value_json FROM study_system_attributes WHERE study_id = ? AND key = ?"
                              : "SELECT value_json FROM study_user_attributes WHERE study_id = ? AND key = ?";
  return sqlite::with_session(*session_, [&](Session& session) -> Result<std::string> {
    Connection& connection = session.connection;
    // The value is tried first, so a hit costs one query. The existence check runs only on a miss.
    auto value = sqlite::lookup<std::string>(connection, sql, {study_id, key.name.as_str()});
    if (!value) return value.error();
    if (*value) return std::move(**value);
    // A study that is not there is reported as such, as every storage does.
    if (auto status = sqlite::check_study(connection, study_id); !status) return status.error();
    return Error(ErrorKind::kAttrNotFound);
  });
}

Status SQLite3Storage::set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) {
  // Validation takes and releases the lock in its own call, and the write then locks again.
  if (auto status = validate_study_id(study_id); !status) return status;
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    Connection& connection = session.connection;
    // The transaction groups every insert, so the attributes land together or not at all.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kDeferred);
    if (!transaction) return transaction.error();
    if (auto status = sqlite::write_attrs(connection, sqlite::AttrOwner::kStudy, study_id, attrs, reject_overwrite);
        !status) {
      return status;
    }
    return transaction->commit();
  });
}

Result<std::uint32_t> SQLite3Storage::get_n_trials(std::uint32_t study_id,
                                                   const std::optional<std::vector<TrialState>>& states) {
  if (auto status = validate_study_id(study_id); !status) return status.error();
  std::vector<TrialState> wanted;
  if (states) {
    // An explicitly empty list counts nothing and skips the query, after the study has been
    // validated.
    if (states->empty()) return 0u;
    for (TrialState state : *states) {
      // Duplicates are dropped. For example, {COMPLETE, FAIL, COMPLETE} gives `state IN (?, ?)`,
      // bound at 2 and 3.
      if (std::find(wanted.begin(), wanted.end(), state) == wanted.end()) wanted.push_back(state);
    }
  }
  std::string sql = "SELECT COUNT(*) FROM trials WHERE study_id = ?";
  if (states) {
    sql += " AND state IN (?";
    for (std::size_t i = 1; i < wanted.size(); ++i) sql += ", ?";
    sql += ")";
  }
  return sqlite::with_session(*session_, [&](Session& session) -> Result<std::uint32_t> {
    Connection& connection = session.connection;
    auto stmt = Statement::prepare(connection, sql);
    if (!stmt) return stmt.error();
    stmt->bind(1, static_cast<std::int64_t>(study_id));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      stmt->bind(static_cast<int>(i) + 2, sqlite::state_text(wanted[i]));
    }
    auto row = stmt->step();
    if (!row) return row.error();
    // COUNT(*) always yields one row, so the step result needs no check for absence.
    return stmt->column_u32(0);
  });
}

}  // namespace corvane
