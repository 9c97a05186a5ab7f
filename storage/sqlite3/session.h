// What an SQLite3Storage keeps behind its connection mutex, and the reads its operations share. Internal
// to storage/sqlite3/.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"
#include "core/record.h"
#include "core/rw_lock.h"
#include "storage/cache.h"
#include "storage/sqlite3/connection.h"
#include "storage/sqlite3/statement.h"

namespace corvane::sqlite {

using Document = std::pair<Distribution, std::optional<std::vector<CategoryLabel>>>;

// The category labels a study's trial parameters carry, folded in as trials appear. Trials with ids up
// to `through` are read, except those still unfinished then, which are read again (they may gain
// parameters); a finished trial does not change.
struct DerivedLabels {
  // What tells the study read from one deleted and made again elsewhere under the same id: its name, and
  // the generation of the study (StudyIdentity) it was read at, when a witness stood behind it.
  std::string study_name;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint32_t> through;
  std::vector<std::uint32_t> unfinished;
  std::unordered_set<std::string> seen;  // parameter name and document text, read once each
  AttrMap entries;  // "category_labels:{name}:{i}", the first found for each key
};

// Which study the file holds under one id, as far as this connection can tell. SQLite hands the row ids of
// a deleted study and of its trials out again, so a study deleted and made again elsewhere under the same
// id (and name) looks alike by ids. A finished trial's rows never change while its study lives: the
// witness is one such trial's rows (the row, its values and its parameters with their documents) as read
// the first time, and rows that differ or are gone mean another study. A study with no finished trial
// has no witness yet, and so cannot be told apart: the generation stays when a witness is first taken.
struct StudyIdentity {
  std::uint64_t generation = 0;  // unique within the session; a new one for each study told apart
  std::optional<std::uint32_t> witness_trial;
  std::string witness_rows;
  std::optional<std::int64_t> checked_at;  // SQLite's data version when the witness was last looked at
};

struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Session {
  explicit Session(Connection c) : connection(std::move(c)) {}

  Connection connection;
  bool has_discarded_at_column = false;
  // Distribution texts repeat across a study's trials: each is parsed once.
  std::unordered_map<std::string, Document, TransparentHash, std::equal_to<>> documents;
  std::unordered_map<std::uint32_t, DerivedLabels> derived_labels;
  std::unordered_map<std::uint32_t, StudyIdentity> identities;
  std::uint64_t next_generation = 1;
};

// The generation of the study now under the id, read inside the caller's transaction, at SQLite's data
// version `data_version` when the caller has read it; `witnessed` says whether a witness stands behind it
// (else a study made again would keep the generation).
struct Generation {
  std::uint64_t number;
  bool witnessed;
};
Result<Generation> study_generation(Session& session, std::uint32_t study_id,
                                    std::optional<std::int64_t> data_version = std::nullopt);
// This connection deleted the study, or made one under the id: what was told of the id goes.
void forget_study(Session& session, std::uint32_t study_id);

// Runs `operation` (given the session) with the connection mutex held, again while the database is busy
// (retry_while_busy). kStorageError with an empty message when a holder failed inside the mutex.
template <typename Operation>
auto with_session(Mutex<Session>& mutex, Operation&& operation) -> decltype(operation(std::declval<Session&>())) {
  auto session = mutex.lock();
  if (!session) return Error(ErrorKind::kStorageError);
  return retry_while_busy(session->connection, [&] { return operation(*session); });
}

// The parsed document of parameter `param_name`, from the session's memory when its text was seen before.
Result<const Document*> parse_document(Session& session, std::string_view param_name, std::string_view text);

// Which trials a read takes: a condition on "trials AS t" and its integer parameters, in order.
struct TrialSelector {
  std::string where;
  std::vector<std::int64_t> params;
};

// Appends the whole record of every trial the selector picks (discarded ones left out when `hide_discarded`).
// The caller holds a read transaction, so that the statements read one state of the file.
Status read_trials(Session& session, const TrialSelector& selector, bool hide_discarded,
                   std::vector<PersistedTrial>& out);

// The unfinished numbers that a study's difference read lists by number: those not above the max finished
// number, each once, in order.
std::vector<std::int64_t> listed_again(const std::vector<std::uint32_t>& unfinished_numbers,
                                       std::int32_t max_finished_number);

// The difference read of a study (CachedStorageBackend::get_trials_diff), inside the caller's transaction.
// With `since`: nullopt, reading nothing, while SQLite's data version of the connection is since->version;
// else nullopt too, setting since->replaced, when the study's generation is no longer since->generation;
// else the trials, since taking the data version and the generation they were read at.
Result<std::optional<std::vector<PersistedTrial>>> read_diff(Session& session, bool hide_discarded,
                                                             std::uint32_t study_id,
                                                             const std::vector<std::int64_t>& again,
                                                             std::int32_t max_finished_number, DiffSince* since);

// A trial id taken from the row id SQLite gave the inserted row.
Result<std::uint32_t> inserted_id(Connection& connection);

// kStudyNotFound when no study has the id.
Status check_study(Connection& connection, std::uint32_t study_id);

enum class AttrOwner { kStudy, kTrial };

// Inserts the attributes of a study or a trial, user ones first, each kind in the map's order, replacing
// values unless `reject_overwrite`. A failed insert is kAttrOverwriteNotAllowed when overwriting is
// refused and the key was there already, else kStorageError "Database query failed" without SQLite's
// text. With `into`, a trial's attributes go only into that row (not_held when the id's row is not it).
// The caller holds the transaction that keeps the call's rows together.
Status write_attrs(Connection& connection, AttrOwner owner, std::uint32_t id, const AttrMap& attrs,
                   bool reject_overwrite, const TrialRow* into = nullptr);

// What an insert into a row selects its values from: "FROM trials WHERE" the row of the trial, at most one,
// with parameters 1 (the trial id), `first` (the study), `first` + 1 (the number) and `first` + 2 (the
// start, NULL for any). The insert writes nothing when the id's row is not that trial.
std::string held_row_source(int first);
// Binds what held_row_source(first) reads: `into`'s study, number and start.
void bind_held_row(Statement& stmt, int first, const TrialRow& into);
// Why a write into `row` changed nothing: kTrialNotFound, with an empty message when no row has the id,
// else trial_row_gone(row).
Error not_held(Connection& connection, const TrialRow& row,
               std::source_location location = std::source_location::current());

}  // namespace corvane::sqlite
