// The trial writes of SQLite3Storage: creating trials (new, or copied from a template), parameters,
// states with their values, intermediate values and attributes.
#include <charconv>
#include <cmath>
#include <limits>

#include "core/datetime.h"
#include "storage/distribution_json.h"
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

// The labels the study stores for a categorical parameter of `cardinality` choices: every one of
// "category_labels:{name}:0" to ":{cardinality - 1}" present and readable, else none.
Result<std::optional<std::vector<CategoryLabel>>> stored_labels(Connection& connection, std::uint32_t study_id,
                                                                std::string_view name, std::size_t cardinality) {
  using Labels = std::optional<std::vector<CategoryLabel>>;
  const std::string prefix = "category_labels:" + std::string(name) + ":";
  std::string end = prefix;
  end.back() = ';';  // the keys with the prefix sort between the two
  auto stmt = Statement::prepare(connection,
                                 "SELECT key, value_json FROM study_system_attributes "
                                 "WHERE study_id = ? AND key >= ? AND key < ?");
  if (!stmt) return stmt.error();
  stmt->bind(1, static_cast<std::int64_t>(study_id)).bind(2, prefix).bind(3, end);
  std::vector<std::optional<CategoryLabel>> found(cardinality);
  Status status = stmt->each_row([&]() -> Status {
    auto row = stmt->columns<std::string_view, std::string_view>();
    if (!row) return row.error();
    const auto& [key, value] = *row;
    // Only the exact keys count: decimal without leading zeros, below the cardinality.
    std::string_view index = key.substr(prefix.size());
    std::size_t i = 0;
    auto [end_ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), i);
    if (ec != std::errc() || end_ptr != index.data() + index.size() || (index.size() > 1 && index[0] == '0')) {
      return ok_status();
    }
    if (i < cardinality) found[i] = CategoryLabel::deserialize(value);
    return ok_status();
  });
  if (!status) return status.error();
  std::vector<CategoryLabel> labels;
  labels.reserve(cardinality);
  for (auto& label : found) {
    if (!label) return Labels();
    labels.push_back(std::move(*label));
  }
  return Labels(std::move(labels));
}

// How write_param finds that the trial may take the row. kById: the file holds trial `trial_id` of study
// `study_id`; kIntoRow: the row under the id is `into` (sqlite::not_held); kChecked: the caller judged the
// trial's row as this transaction reads it, so the insert looks at nothing more.
enum class ParamTarget { kById, kIntoRow, kChecked };

// One parameter row, with the study's labels in the document when it stores them all; kTrialNotFound,
// writing nothing, when the trial is not the one `target` asks for.
Status write_param(Connection& connection, std::uint32_t trial_id, std::uint32_t study_id, std::string_view name,
                   const Distribution& distribution, double value, ParamTarget target = ParamTarget::kById,
                   const TrialRow* into = nullptr) {
  std::optional<std::vector<CategoryLabel>> labels;
  if (const auto* categorical = distribution.as_categorical(); categorical && categorical->cardinality > 0) {
    auto stored = stored_labels(connection, study_id, name, categorical->cardinality);
    if (!stored) return stored.error();
    labels = std::move(*stored);
  }
  const std::string document = write_distribution_json(distribution, labels ? &*labels : nullptr);
  // The trial's row is looked up by the insert itself: one statement, and no moment between a check and the
  // write for another process to delete the study in.
  static const std::string kInsert =
      "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) SELECT ?1, ?2, ?3, ?4 ";
  static const std::string kConflict =
      " ON CONFLICT(trial_id, param_name) DO UPDATE SET "
      "param_value=excluded.param_value, distribution_json=excluded.distribution_json";
  static const std::string kById =
      kInsert + "WHERE EXISTS (SELECT 1 FROM trials WHERE trial_id = ?1 AND study_id = ?5)" + kConflict;
  static const std::string kIntoRow = kInsert + sqlite::held_row_source(5) + kConflict;
  static const std::string kChecked =
      "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (?1, ?2, ?3, ?4)" +
      kConflict;
  auto stmt = Statement::prepare(connection, target == ParamTarget::kIntoRow   ? kIntoRow
                                             : target == ParamTarget::kChecked ? kChecked
                                                                               : kById);
  if (!stmt) return stmt.error();
  stmt->bind(1, static_cast<std::int64_t>(trial_id)).bind(2, name).bind(3, value).bind(4, document);
  if (target == ParamTarget::kIntoRow) {
    sqlite::bind_held_row(*stmt, 5, *into);
  } else if (target == ParamTarget::kById) {
    stmt->bind(5, static_cast<std::int64_t>(study_id));
  }
  if (auto status = stmt->run(); !status) return status;
  if (sqlite3_changes(connection.handle()) == 0) {
    return target == ParamTarget::kIntoRow ? sqlite::not_held(connection, *into) : Error(ErrorKind::kTrialNotFound);
  }
  return ok_status();
}

Status write_intermediate_values(Connection& connection, std::uint32_t trial_id,
                                 const std::unordered_map<std::uint32_t, double>& values) {
  for (const auto& [step, value] : values) {
    auto stmt = Statement::prepare(
        connection,
        "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, intermediate_value_type) "
        "VALUES (?, ?, ?, ?) ON CONFLICT(trial_id, step) DO UPDATE SET "
        "intermediate_value=excluded.intermediate_value, intermediate_value_type=excluded.intermediate_value_type");
    if (!stmt) return stmt.error();
    auto [stored, type] = sqlite::intermediate_value_row(value);
    stmt->bind(1, static_cast<std::int64_t>(trial_id)).bind(2, static_cast<std::int64_t>(step)).bind(4, type);
    if (stored) {
      stmt->bind(3, *stored);
    } else {
      stmt->bind_null(3);
    }
    if (auto status = stmt->run(); !status) return status;
  }
  return ok_status();
}

// The objective values as "FINITE" rows (infinities included), replacing those at the same positions.
Status write_values(Connection& connection, std::uint32_t trial_id, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto stmt = Statement::prepare(connection,
                                   "INSERT INTO trial_values (trial_id, objective, value, value_type) "
                                   "VALUES (?, ?, ?, 'FINITE') ON CONFLICT(trial_id, objective) DO UPDATE SET "
                                   "value=excluded.value, value_type=excluded.value_type");
    if (!stmt) return stmt.error();
    stmt->bind(1, static_cast<std::int64_t>(trial_id)).bind(2, static_cast<std::int64_t>(i)).bind(3, values[i]);
    if (auto status = stmt->run(); !status) return status;
  }
  return ok_status();
}

Error no_values(std::uint32_t trial_id) {
  return Error(ErrorKind::kInvalidObjectiveValues,
               "Cannot complete trial " + std::to_string(trial_id) + " without objective values");
}

// SQLite stores a NaN double as NULL, which no read takes back as a value: every later read of the study
// would fail. So a NaN parameter or objective value is refused before anything is written; `trial` names
// the trial ("trial 3", "the template trial"). Intermediate values have a row type for NaN.
Status check_param_storable(const std::string& trial, std::string_view name, double value) {
  if (!std::isnan(value)) return ok_status();
  return Error(ErrorKind::kStorageError, "Cannot store the value NaN of parameter '" + std::string(name) + "' of " +
                                             trial + ": an SQLite file cannot hold it");
}

Status check_values_storable(const std::string& trial, const std::vector<double>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) {
      return Error(ErrorKind::kInvalidObjectiveValues, "Cannot store the value NaN of objective " + std::to_string(i) +
                                                           " of " + trial + ": an SQLite file cannot hold it");
    }
  }
  return ok_status();
}

// The row under a trial id, as a write finds it first.
struct StoredRow {
  std::string state;
  TrialTime start;
};

// The stored state and start, or kTrialNotFound; with `into`, refuse_row's error when the write may not go
// into the row under the id. The one look at the row that a write makes first.
Result<StoredRow> stored_row(Connection& connection, std::uint32_t trial_id, const TrialRow* into) {
  auto stmt =
      Statement::prepare(connection, "SELECT state, study_id, number, datetime_start FROM trials WHERE trial_id = ?");
  if (!stmt) return stmt.error();
  stmt->bind(1, static_cast<std::int64_t>(trial_id));
  auto found = stmt->step();
  if (!found) return found.error();
  if (!*found) return Error(ErrorKind::kTrialNotFound);
  auto row = stmt->columns<std::string, std::uint32_t, std::uint32_t, std::optional<std::string_view>>();
  if (!row) return row.error();
  auto& [state, study_id, number, start] = *row;
  StoredRow stored{std::move(state), start ? TrialTime(*start) : TrialTime()};
  if (into != nullptr) {
    if (auto refused = refuse_row(*into, TrialRow{trial_id, study_id, number, stored.start}, stored.state == "WAITING");
        refused) {
      return std::move(*refused);
    }
  }
  return stored;
}

// The study's next trial number. Numbers are dense from 0, so the largest plus one is the count of the
// study's trials, found through the (study_id, number) index instead of counting every row.
Result<std::uint32_t> next_number(Connection& connection, std::uint32_t study_id) {
  // A bare MAX, so that SQLite reads it from the end of the index instead of walking the study.
  auto largest = sqlite::lookup<std::optional<std::uint32_t>>(
      connection, "SELECT MAX(number) FROM trials WHERE study_id = ?", {study_id});
  if (!largest) return largest.error();
  if (!*largest) return 0u;
  if (**largest == std::numeric_limits<std::uint32_t>::max()) {
    return Error(ErrorKind::kStorageError, std::string(sqlite::kQueryFailed) + "no trial number is left");
  }
  return **largest + 1;
}

struct NewRow {
  std::uint32_t trial_id;
  std::uint32_t number;
};

// The row of a new trial of the study, numbered next. The caller holds an immediate transaction, so that
// no other process numbers a trial in between.
Result<NewRow> insert_trial_row(Connection& connection, std::uint32_t study_id, TrialState state,
                                const std::optional<std::string>& start, const std::optional<std::string>& complete) {
  if (auto status = sqlite::check_study(connection, study_id); !status) return status.error();
  auto number = next_number(connection, study_id);
  if (!number) return number.error();
  auto stmt = Statement::prepare(connection,
                                 "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) "
                                 "VALUES (?, ?, ?, ?, ?)");
  if (!stmt) return stmt.error();
  stmt->bind(1, static_cast<std::int64_t>(*number))
      .bind(2, static_cast<std::int64_t>(study_id))
      .bind(3, sqlite::state_text(state));
  for (auto [index, text] : {std::pair{4, &start}, std::pair{5, &complete}}) {
    if (*text) {
      stmt->bind(index, **text);
    } else {
      stmt->bind_null(index);
    }
  }
  if (auto status = stmt->run(); !status) return status.error();
  auto trial_id = sqlite::inserted_id(connection);
  if (!trial_id) return trial_id.error();
  return NewRow{*trial_id, *number};
}

}  // namespace

Result<PersistedTrial> SQLite3Storage::create_new_trial(std::uint32_t study_id) {
  return sqlite::with_session(*session_, [&](Session& session) -> Result<PersistedTrial> {
    Connection& connection = session.connection;
    // Immediate: two processes creating trials in one study never number them alike.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    std::string start = now_naive_utc();
    auto row = insert_trial_row(connection, study_id, TrialState::kRunning, start, std::nullopt);
    if (!row) return row.error();
    if (auto status = transaction->commit(); !status) return status.error();
    PersistedTrial trial = PersistedTrial::make(row->trial_id, study_id, row->number);
    trial.datetime_start = std::move(start);
    return trial;
  });
}

Result<PersistedTrial> SQLite3Storage::create_new_trial_from_template(std::uint32_t study_id,
                                                                      const PersistedTrial& template_trial) {
  for (const auto& [name, value] : template_trial.params) {
    if (!template_trial.distributions.contains(name)) {
      return Error(ErrorKind::kStorageError,
                   "Template trial has internal_params['" + name + "'] but no matching distribution.");
    }
  }
  for (const auto& [name, distribution] : template_trial.distributions) {
    if (!template_trial.params.contains(name)) {
      return Error(ErrorKind::kStorageError,
                   "Template trial has distributions['" + name + "'] but no matching internal_params.");
    }
    if (auto status = check_param_storable("the template trial", name, template_trial.params.at(name)); !status) {
      return status.error();
    }
  }
  if (template_trial.state.is_complete()) {
    if (auto status = check_values_storable("the template trial", template_trial.state.values()); !status) {
      return status.error();
    }
  }
  return sqlite::with_session(*session_, [&](Session& session) -> Result<PersistedTrial> {
    Connection& connection = session.connection;
    // The copy appears whole or not at all: a failure part-way must not leave a trial nobody finishes.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    auto row = insert_trial_row(connection, study_id, template_trial.state.state(),
                                template_trial.datetime_start.text(), template_trial.datetime_complete.text());
    if (!row) return row.error();
    const std::uint32_t trial_id = row->trial_id;
    for (const auto& [name, distribution] : template_trial.distributions) {
      if (auto status = write_param(connection, trial_id, study_id, name, distribution, template_trial.params.at(name));
          !status) {
        return status.error();
      }
    }
    if (auto status = sqlite::write_attrs(connection, sqlite::AttrOwner::kTrial, trial_id, template_trial.attrs, false);
        !status) {
      return status.error();
    }
    if (auto status = write_intermediate_values(connection, trial_id, template_trial.intermediate_values); !status) {
      return status.error();
    }
    if (template_trial.state.is_complete()) {
      if (template_trial.state.values().empty()) return no_values(trial_id);
      if (auto status = write_values(connection, trial_id, template_trial.state.values()); !status) {
        return status.error();
      }
    }
    std::vector<PersistedTrial> read;
    if (auto status = sqlite::read_trials(session, {"t.trial_id = ?", {trial_id}}, false, read); !status) {
      return status.error();
    }
    if (read.size() != 1) return Error(ErrorKind::kTrialNotFound);
    if (auto status = transaction->commit(); !status) return status.error();
    return std::move(read.front());
  });
}

Status SQLite3Storage::set_trial_param(std::uint32_t trial_id, std::uint32_t study_id, std::string_view param_name,
                                       const Distribution& distribution, double value) {
  if (auto status = check_param_storable("trial " + std::to_string(trial_id), param_name, value); !status) {
    return status;
  }
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    return write_param(session.connection, trial_id, study_id, param_name, distribution, value);
  });
}

Status SQLite3Storage::set_trial_param_into(const TrialRow& row, std::string_view param_name,
                                            const Distribution& distribution, double value) {
  if (auto status = check_param_storable("trial " + std::to_string(row.trial_id), param_name, value); !status) {
    return status;
  }
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    return write_param(session.connection, row.trial_id, row.study_id, param_name, distribution, value,
                       ParamTarget::kIntoRow, &row);
  });
}

Status SQLite3Storage::set_trial_param_after_refresh(
    const TrialRow& row, std::string_view param_name, const Distribution& distribution, double value,
    const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number, DiffSince& since,
    const std::function<Status(std::optional<std::vector<PersistedTrial>>)>& check) {
  const std::uint32_t study_id = row.study_id;
  if (auto status = check_param_storable("trial " + std::to_string(row.trial_id), param_name, value); !status) {
    return status;
  }
  const std::vector<std::int64_t> again = sqlite::listed_again(unfinished_numbers, max_finished_number);
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    // Immediate: the read, the check and the write see one state of the file, which no other process
    // changes before the commit. One lock and one hand-over instead of two per parameter.
    auto transaction = Transaction::begin(session.connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    auto trials = sqlite::read_diff(session, false, study_id, again, max_finished_number, &since);
    if (!trials) return trials.error();
    if (since.replaced) return ok_status();  // the transaction, rolled back, wrote nothing
    // `check` judged the trial's row as this transaction read it (or, with nothing changed since, as the
    // caller's copy holds it), and nobody writes before the commit: the insert need not look again.
    if (auto status = check(std::move(*trials)); !status) return status;
    if (auto status = write_param(session.connection, row.trial_id, study_id, param_name, distribution, value,
                                  ParamTarget::kChecked);
        !status) {
      return status;
    }
    return transaction->commit();
  });
}

Status SQLite3Storage::set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) {
  return write_state_values(trial_id, nullptr, std::move(state_values), nullptr);
}

Status SQLite3Storage::set_trial_state_values_into(const TrialRow& row, TrialStateValues state_values) {
  return write_state_values(row.trial_id, &row, std::move(state_values), nullptr);
}

Result<TrialTime> SQLite3Storage::start_trial_into(const TrialRow& row) {
  TrialTime start;
  if (auto status = write_state_values(row.trial_id, &row, TrialStateValues::running(), &start); !status) {
    return status.error();
  }
  return start;
}

Status SQLite3Storage::write_state_values(std::uint32_t trial_id, const TrialRow* into, TrialStateValues state_values,
                                          TrialTime* start) {
  if (state_values.is_complete() && state_values.values().empty()) return no_values(trial_id);
  if (state_values.is_complete()) {
    if (auto status = check_values_storable("trial " + std::to_string(trial_id), state_values.values()); !status) {
      return status;
    }
  }
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    Connection& connection = session.connection;
    // Immediate: of two processes finishing one trial, one succeeds and the other finds it finished.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    auto stored = stored_row(connection, trial_id, into);
    if (!stored) return stored.error();
    if (sqlite::is_finished_text(stored->state)) return Error(ErrorKind::kTrialAlreadyFinished);
    const TrialState next = state_values.state();
    if (next == TrialState::kComplete) {
      if (auto status = write_values(connection, trial_id, state_values.values()); !status) return status;
    }
    // A trial starts when it starts running: an enqueued trial waited without a start, and one put back to
    // waiting and started again is another run, which a process that held the one before must not take
    // for its own.
    const bool starts = next == TrialState::kRunning && (stored->state != "RUNNING" || !stored->start);
    if (starts) {
      stored->start = TrialTime::now();
      auto stmt = Statement::prepare(connection,
                                     "UPDATE trials SET state = 'RUNNING', datetime_start = ?, datetime_complete = "
                                     "NULL WHERE trial_id = ?");
      if (!stmt) return stmt.error();
      stmt->bind(1, *stored->start).bind(2, static_cast<std::int64_t>(trial_id));
      if (auto status = stmt->run(); !status) return status;
    } else if (next == TrialState::kRunning || next == TrialState::kWaiting) {
      auto stmt =
          Statement::prepare(connection, "UPDATE trials SET state = ?, datetime_complete = NULL WHERE trial_id = ?");
      if (!stmt) return stmt.error();
      stmt->bind(1, sqlite::state_text(next)).bind(2, static_cast<std::int64_t>(trial_id));
      if (auto status = stmt->run(); !status) return status;
    } else {
      auto stmt =
          Statement::prepare(connection, "UPDATE trials SET state = ?, datetime_complete = ? WHERE trial_id = ?");
      if (!stmt) return stmt.error();
      stmt->bind(1, sqlite::state_text(next)).bind(2, now_naive_utc()).bind(3, static_cast<std::int64_t>(trial_id));
      if (auto status = stmt->run(); !status) return status;
    }
    if (auto status = transaction->commit(); !status) return status;
    if (start != nullptr) *start = std::move(stored->start);
    return ok_status();
  });
}

Status SQLite3Storage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                     const std::unordered_map<std::uint32_t, double>& values) {
  return write_trial_intermediate_values(trial_id, nullptr, values);
}

Status SQLite3Storage::set_trial_intermediate_values_into(const TrialRow& row,
                                                          const std::unordered_map<std::uint32_t, double>& values) {
  return write_trial_intermediate_values(row.trial_id, &row, values);
}

Status SQLite3Storage::write_trial_intermediate_values(std::uint32_t trial_id, const TrialRow* into,
                                                       const std::unordered_map<std::uint32_t, double>& values) {
  if (values.empty()) return ok_status();
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    Connection& connection = session.connection;
    // Immediate: no other process finishes the trial between the look at its state and the rows, which
    // commit together, as one multi-row insert would.
    auto transaction = Transaction::begin(connection, Transaction::Kind::kImmediate);
    if (!transaction) return transaction.error();
    auto stored = stored_row(connection, trial_id, into);
    if (!stored) return stored.error();
    if (sqlite::is_finished_text(stored->state)) return Error(ErrorKind::kTrialAlreadyFinished);
    if (auto status = write_intermediate_values(connection, trial_id, values); !status) return status;
    return transaction->commit();
  });
}

Status SQLite3Storage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) {
  return write_trial_attrs(trial_id, nullptr, attrs, reject_overwrite);
}

Status SQLite3Storage::set_trial_attrs_into(const TrialRow& row, AttrMap attrs, bool reject_overwrite) {
  return write_trial_attrs(row.trial_id, &row, attrs, reject_overwrite);
}

Status SQLite3Storage::write_trial_attrs(std::uint32_t trial_id, const TrialRow* into, const AttrMap& attrs,
                                         bool reject_overwrite) {
  return sqlite::with_session(*session_, [&](Session& session) -> Status {
    Connection& connection = session.connection;
    auto transaction = Transaction::begin(connection, Transaction::Kind::kDeferred);
    if (!transaction) return transaction.error();
    if (auto status =
            sqlite::write_attrs(connection, sqlite::AttrOwner::kTrial, trial_id, attrs, reject_overwrite, into);
        !status) {
      return status;
    }
    return transaction->commit();
  });
}

}  // namespace corvane
