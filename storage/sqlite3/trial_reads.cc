// The trial reads of SQLite3Storage: one trial by id, and the difference query that refreshes a study.
//
// A read takes the trials a selector picks with one statement per table (the trial rows, then their
// parameters, attributes, values and intermediate values joined to the same selection) rather than
// several statements per trial: a first read of a large study would otherwise cost hundreds of thousands
// of statements. Each distinct distribution text is parsed once.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "storage/sqlite3/encoding.h"
#include "storage/sqlite3/session.h"
#include "storage/sqlite3/statement.h"
#include "storage/sqlite3/storage.h"

namespace corvane {

using sqlite::Connection;
using sqlite::Session;
using sqlite::Statement;
using sqlite::Transaction;

namespace sqlite {
namespace {

// Runs `read_row` on each row of the statement `head + condition`, the selector's parameters bound.
template <typename ReadRow>
Status each_selected(Connection& connection, const std::string& head, const std::string& condition,
                     const TrialSelector& selector, ReadRow&& read_row) {
  auto stmt = Statement::prepare(connection, head + condition);
  if (!stmt) return stmt.error();
  for (std::size_t i = 0; i < selector.params.size(); ++i) stmt->bind(static_cast<int>(i) + 1, selector.params[i]);
  return stmt->each_row([&] { return read_row(*stmt); });
}

// "study 'name' (study_id=1, trial_id=2)" for an error about the trial's row; the name is left out when
// it cannot be read.
std::string trial_row_text(Connection& connection, std::int64_t study_id, std::int64_t trial_id) {
  std::string study = "study";
  if (auto name = lookup<std::string>(connection, "SELECT study_name FROM studies WHERE study_id = ?", {study_id});
      name && *name) {
    study += " '" + **name + "'";
  }
  return study + " (study_id=" + std::to_string(study_id) + ", trial_id=" + std::to_string(trial_id) + ")";
}

// The error for trial `trial_id` of study `study_id`, whose number another program stored as something
// other than an unsigned 32-bit integer. Read again as text, so that NULL, a negative, a fraction or a
// text all show as stored; a failure of this lookup leaves its part out.
Error invalid_number(Connection& connection, std::int64_t study_id, std::int64_t trial_id) {
  std::string shown = "?";
  if (auto text = lookup<std::string>(connection, "SELECT substr(quote(number), 1, 40) FROM trials WHERE trial_id = ?",
                                      {trial_id});
      text && *text) {
    shown = **text;
  }
  return Error(ErrorKind::kStorageError, "Invalid trial number " + shown + " in " +
                                             trial_row_text(connection, study_id, trial_id) +
                                             ": expected an integer from 0 to 4294967295");
}

// The selections by number below never take a row numbered NULL or below 0: such a row is refused here,
// rather than left unseen. Two index lookups: SQLite would walk the study's whole index for the two
// conditions joined by OR.
Status check_unselectable_numbers(Connection& connection, std::uint32_t study_id) {
  auto trial_id = lookup<std::int64_t>(connection,
                                       "SELECT trial_id FROM trials WHERE study_id = ?1 AND number IS NULL UNION ALL "
                                       "SELECT trial_id FROM trials WHERE study_id = ?1 AND number < 0 LIMIT 1",
                                       {study_id});
  if (!trial_id) return trial_id.error();
  if (!*trial_id) return ok_status();
  return invalid_number(connection, study_id, **trial_id);
}

}  // namespace

Status read_trials(Session& session, const TrialSelector& selector, bool hide_discarded,
                   std::vector<PersistedTrial>& out) {
  Connection& connection = session.connection;
  const std::string condition =
      " WHERE " + selector.where + (hide_discarded ? " AND t.discarded_at IS NULL" : std::string());
  const std::size_t first = out.size();
  std::unordered_map<std::uint32_t, std::size_t> index;  // trial id -> position in `out`
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::int64_t, double>>> values;  // complete trials
  Status status = each_selected(
      connection,
      "SELECT t.trial_id, t.study_id, t.number, t.state, t.datetime_start, t.datetime_complete FROM trials AS t",
      condition, selector, [&](Statement& row) -> Status {
        auto ids = row.columns<std::uint32_t, std::uint32_t>();
        if (!ids) return ids.error();
        const auto [trial_id, study_id] = *ids;
        auto number = row.column_u32(2);
        if (!number) return invalid_number(connection, study_id, trial_id);
        auto rest = row.columns<std::string_view, std::optional<std::string_view>, std::optional<std::string_view>>(3);
        if (!rest) return rest.error();
        const auto& [state_text, start, complete] = *rest;
        auto state = state_from_text(state_text);
        if (!state) {
          return unknown_text(NamingColumn::kTrialState, state_text, trial_row_text(connection, study_id, trial_id));
        }
        PersistedTrial trial = PersistedTrial::make(trial_id, study_id, *number);
        switch (*state) {
          case TrialState::kRunning: break;
          case TrialState::kComplete: values[trial_id]; break;
          case TrialState::kPruned: trial.state = TrialStateValues::pruned(); break;
          case TrialState::kWaiting: trial.state = TrialStateValues::waiting(); break;
          case TrialState::kFail: trial.state = TrialStateValues::fail(); break;
        }
        if (start) trial.datetime_start.emplace(*start);
        if (complete) trial.datetime_complete.emplace(*complete);
        index.emplace(trial_id, out.size());
        out.push_back(std::move(trial));
        return ok_status();
      });
  if (!status) return status;
  if (out.size() == first) return ok_status();
  auto held = [&](std::uint32_t trial_id) -> Result<PersistedTrial*> {
    auto found = index.find(trial_id);
    // The rows of one read transaction belong to the trials it selected.
    if (found == index.end()) return Error(ErrorKind::kStorageError);
    return &out[found->second];
  };

  status = each_selected(
      connection,
      "SELECT p.trial_id, p.param_name, p.param_value, p.distribution_json FROM trials AS t "
      "CROSS JOIN trial_params AS p ON p.trial_id = t.trial_id",
      condition, selector, [&](Statement& row) -> Status {
        auto read = row.columns<std::uint32_t, std::string_view, std::optional<double>, std::string_view>();
        if (!read) return read.error();
        const auto& [trial_id, name, number, text] = *read;
        auto trial = held(trial_id);
        if (!trial) return trial.error();
        auto document = parse_document(session, name, text);
        if (!document) return document.error();
        std::string key(name);
        (*trial)->distributions.insert_or_assign(key, (*document)->first);
        // No number (NULL, as SQLite stores a NaN, or what another program wrote) reads as NaN, which no
        // distribution holds: the samplers leave it out, and the study's other values stay readable.
        (*trial)->params.insert_or_assign(std::move(key), number.value_or(std::numeric_limits<double>::quiet_NaN()));
        return ok_status();
      });
  if (!status) return status;
  for (AttrKind kind : {AttrKind::kUser, AttrKind::kSystem}) {
    status = each_selected(
        connection,
        kind == AttrKind::kUser ? "SELECT a.trial_id, a.key, a.value_json FROM trials AS t "
                                  "CROSS JOIN trial_user_attributes AS a ON a.trial_id = t.trial_id"
                                : "SELECT a.trial_id, a.key, a.value_json FROM trials AS t "
                                  "CROSS JOIN trial_system_attributes AS a ON a.trial_id = t.trial_id",
        condition, selector, [&](Statement& row) -> Status {
          auto read = row.columns<std::uint32_t, std::string_view, std::string_view>();
          if (!read) return read.error();
          const auto& [trial_id, key, value] = *read;
          auto trial = held(trial_id);
          if (!trial) return trial.error();
          (*trial)->attrs.insert_or_assign(AttrKey{kind, InternedString::intern(key)}, std::string(value));
          return ok_status();
        });
    if (!status) return status;
  }
  if (!values.empty()) {
    status = each_selected(connection,
                           "SELECT v.trial_id, v.objective, v.value, v.value_type FROM trials AS t "
                           "CROSS JOIN trial_values AS v ON v.trial_id = t.trial_id",
                           condition + " AND t.state = 'COMPLETE'", selector, [&](Statement& row) -> Status {
                             auto read =
                                 row.columns<std::uint32_t, std::int64_t, std::optional<double>, std::string_view>();
                             if (!read) return read.error();
                             const auto& [trial_id, objective, value, type] = *read;
                             auto found = values.find(trial_id);
                             if (found == values.end()) return Error(ErrorKind::kStorageError);
                             found->second.emplace_back(objective, objective_value(value, type));
                             return ok_status();
                           });
    if (!status) return status;
    for (auto& [trial_id, rows] : values) {
      if (rows.empty()) {
        return Error(ErrorKind::kStorageError,
                     "Trial " + std::to_string(trial_id) + " is COMPLETE but has no objective values");
      }
      std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<double> ordered;
      ordered.reserve(rows.size());
      for (const auto& [objective, value] : rows) ordered.push_back(value);
      out[index.at(trial_id)].state = TrialStateValues::complete(std::move(ordered));
    }
  }
  return each_selected(connection,
                       "SELECT i.trial_id, i.step, i.intermediate_value, i.intermediate_value_type FROM trials AS t "
                       "CROSS JOIN trial_intermediate_values AS i ON i.trial_id = t.trial_id",
                       condition, selector, [&](Statement& row) -> Status {
                         auto read =
                             row.columns<std::uint32_t, std::uint32_t, std::optional<double>, std::string_view>();
                         if (!read) return read.error();
                         const auto& [trial_id, step, value, type] = *read;
                         auto trial = held(trial_id);
                         if (!trial) return trial.error();
                         auto decoded = intermediate_value(value, type);
                         if (!decoded) return decoded.error();
                         (*trial)->intermediate_values.insert_or_assign(step, *decoded);
                         return ok_status();
                       });
}

}  // namespace sqlite

namespace {

// The padded length of an IN list of n numbers: a power of two, so that few statement texts are kept.
std::size_t padded(std::size_t n, std::size_t most) {
  std::size_t size = 1;
  while (size < n && size < most) size *= 2;
  return std::min(size, most);
}

}  // namespace

Result<PersistedTrial> SQLite3Storage::get_trial(std::uint32_t trial_id) {
  return sqlite::with_session(*session_, [&](Session& session) -> Result<PersistedTrial> {
    Connection& connection = session.connection;
    auto transaction = Transaction::begin(connection, Transaction::Kind::kDeferred);
    if (!transaction) return transaction.error();
    std::vector<PersistedTrial> read;
    if (auto status = sqlite::read_trials(session, {"t.trial_id = ?", {trial_id}}, false, read); !status) {
      return status.error();
    }
    if (read.empty()) return Error(ErrorKind::kTrialNotFound);
    if (auto status = transaction->commit(); !status) return status.error();
    return std::move(read.front());
  });
}

namespace sqlite {

std::vector<std::int64_t> listed_again(const std::vector<std::uint32_t>& unfinished_numbers,
                                       std::int32_t max_finished_number) {
  // The unfinished numbers not covered by "above the max", each once.
  std::vector<std::int64_t> again;
  if (max_finished_number >= 0) {
    for (std::uint32_t number : unfinished_numbers) {
      if (static_cast<std::int64_t>(number) <= max_finished_number) again.push_back(number);
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
  }
  return again;
}

Result<std::optional<std::vector<PersistedTrial>>> read_diff(Session& session, bool hide_discarded,
                                                             std::uint32_t study_id,
                                                             const std::vector<std::int64_t>& again,
                                                             std::int32_t max_finished_number, DiffSince* since) {
  Connection& connection = session.connection;
  // SQLite's data version moves whenever another connection commits to the file, and never for this
  // connection's own commits, which the caller holds already.
  std::optional<std::int64_t> read_at;
  if (since != nullptr) {
    auto now = sqlite::lookup<std::int64_t>(connection, "PRAGMA data_version", {});
    if (!now) return now.error();
    read_at = *now;
    if (since->version && read_at && static_cast<std::int64_t>(*since->version) == *read_at) {
      return std::optional<std::vector<PersistedTrial>>();
    }
    // Only now: another study made under the id moved the version too.
    auto generation = study_generation(session, study_id, read_at);
    if (!generation) return generation.error();
    if (since->generation && *since->generation != generation->number) {
      since->replaced = true;
      since->generation = generation->number;
      return std::optional<std::vector<PersistedTrial>>();
    }
    since->generation = generation->number;
  }
  if (auto status = sqlite::check_unselectable_numbers(connection, study_id); !status) return status.error();
  std::vector<PersistedTrial> trials;
  const sqlite::TrialSelector above{"t.study_id = ? AND t.number > ?", {study_id, max_finished_number}};
  if (auto status = sqlite::read_trials(session, above, hide_discarded, trials); !status) return status.error();
  // No statement may hold more parameters than the connection allows: the list goes in pieces, padded
  // by repeating its last number.
  const std::size_t most = static_cast<std::size_t>(std::max(connection.max_variables() - 1, 1));
  for (std::size_t begin = 0; begin < again.size();) {
    const std::size_t n = std::min(most, again.size() - begin);
    const std::size_t size = padded(n, most);
    sqlite::TrialSelector listed{"t.study_id = ? AND t.number IN (?", {study_id}};
    for (std::size_t i = 1; i < size; ++i) listed.where += ", ?";
    listed.where += ")";
    for (std::size_t i = 0; i < size; ++i) listed.params.push_back(again[begin + std::min(i, n - 1)]);
    if (auto status = sqlite::read_trials(session, listed, hide_discarded, trials); !status) return status.error();
    begin += n;
  }
  if (since != nullptr) {
    if (read_at) {
      since->version = static_cast<std::uint64_t>(*read_at);
    } else {
      since->version.reset();
    }
  }
  return std::optional(std::move(trials));
}

}  // namespace sqlite

Result<std::vector<PersistedTrial>> SQLite3Storage::get_trials_diff(
    std::uint32_t study_id, const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number) {
  return read_trials_diff(study_id, unfinished_numbers, max_finished_number, nullptr);
}

Result<std::vector<PersistedTrial>> SQLite3Storage::get_trials_diff_since(
    std::uint32_t study_id, const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number,
    DiffSince& since) {
  return read_trials_diff(study_id, unfinished_numbers, max_finished_number, &since);
}

Result<std::vector<PersistedTrial>> SQLite3Storage::read_trials_diff(
    std::uint32_t study_id, const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number,
    DiffSince* since) {
  const std::vector<std::int64_t> again = sqlite::listed_again(unfinished_numbers, max_finished_number);
  return sqlite::with_session(*session_, [&](Session& session) -> Result<std::vector<PersistedTrial>> {
    // `since` changes only once the read is over: an attempt that fails reads again.
    std::optional<DiffSince> read;
    if (since != nullptr) read = *since;
    // One read transaction, so that every statement reads the same state of the file.
    auto transaction = Transaction::begin(session.connection, Transaction::Kind::kDeferred);
    if (!transaction) return transaction.error();
    auto trials = sqlite::read_diff(session, apply_discard_ && session.has_discarded_at_column, study_id, again,
                                    max_finished_number, read ? &*read : nullptr);
    if (!trials) return trials.error();
    if (auto status = transaction->commit(); !status) return status.error();
    if (since != nullptr) *since = *read;
    if (!*trials) return std::vector<PersistedTrial>();
    return std::move(**trials);
  });
}

}  // namespace corvane
