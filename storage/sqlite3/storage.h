// The SQLite backend of the caching storage: studies and trials in one SQLite file in Velbor's relational
// schema (storage/sqlite3/setup.h), shared with other processes and other programs.
//
// Each operation holds the backend's one connection behind a mutex that remembers a holder's failure;
// between processes only SQLite's file locking applies. Whatever changes the file runs in one transaction
// (immediate where it reads before it writes), so that other processes see all of an operation or none
// of it; a database that is only busy is waited for and the operation run again (storage/sqlite3/
// statement.h). Failures of SQLite are kStorageError "Database query failed: {}"; a missing row is the
// operation's own kind with an empty message; after a holder failed inside the mutex every operation is
// kStorageError with an empty message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rw_lock.h"
#include "storage/cache.h"

namespace corvane {

namespace sqlite {
struct Session;
}

class SQLite3Storage : public CachedStorageBackend {
 public:
  // Opens (creating) the file, with URI names accepted; creates no table. kStorageError
  // "Failed to open {path}: {}" or the column probe's error.
  static Result<std::unique_ptr<SQLite3Storage>> new_with_option(std::string_view path, bool apply_discard);
  ~SQLite3Storage() override;

  // Sets up the schema: the whole of it on a file without one, else only the column and indexes of
  // corvane's own that are missing. Rows already there are kept.
  Status create_database();
  // Whether trials has the discard column, as last probed (when opened, and after the set-up).
  bool has_discarded_at_column();
  // kStudyNotFound when no study has the id.
  Status validate_study_id(std::uint32_t study_id);

  Result<PersistedStudy> create_new_study(std::string_view study_name,
                                          const std::vector<Direction>& directions) override;
  Status delete_study(std::uint32_t study_id) override;
  Result<PersistedTrial> create_new_trial(std::uint32_t study_id) override;
  Result<PersistedTrial> create_new_trial_from_template(std::uint32_t study_id,
                                                        const PersistedTrial& template_trial) override;
  // kTrialNotFound, writing nothing, when the file holds no trial `trial_id` of study `study_id`.
  Status set_trial_param(std::uint32_t trial_id, std::uint32_t study_id, std::string_view param_name,
                         const Distribution& distribution, double value) override;
  // The read, the check and the write in one immediate transaction.
  Status set_trial_param_after_refresh(
      const TrialRow& row, std::string_view param_name, const Distribution& distribution, double value,
      const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number, DiffSince& since,
      const std::function<Status(std::optional<std::vector<PersistedTrial>>)>& check) override;
  Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override;
  Status set_trial_intermediate_values(std::uint32_t trial_id,
                                       const std::unordered_map<std::uint32_t, double>& values) override;
  // The trial writes into a row: each looks at the row under the id inside its own transaction, with the
  // statement it runs anyway (the look at the state, or the insert), and writes nothing when the row is
  // not the trial of `row`.
  Status set_trial_param_into(const TrialRow& row, std::string_view param_name, const Distribution& distribution,
                              double value) override;
  Status set_trial_state_values_into(const TrialRow& row, TrialStateValues state_values) override;
  Status set_trial_intermediate_values_into(const TrialRow& row,
                                            const std::unordered_map<std::uint32_t, double>& values) override;
  Status set_trial_attrs_into(const TrialRow& row, AttrMap attrs, bool reject_overwrite) override;
  // Answers the start it stamped when the trial was not running yet (waiting, or running without a start),
  // else the start the trial keeps.
  Result<TrialTime> start_trial_into(const TrialRow& row) override;
  // Studies in ascending id, each with its directions, its attributes, and the category labels that its
  // trials' parameters carry where the study stores none under that key.
  Result<std::vector<PersistedStudy>> get_studies() override;
  Result<PersistedStudy> get_study(std::uint32_t study_id) override;
  Result<PersistedTrial> get_trial(std::uint32_t trial_id) override;
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override;
  Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) override;
  Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) override;
  bool apply_discard() override { return apply_discard_; }
  Status discard_trials(const std::vector<std::uint32_t>& trial_ids) override;
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(std::uint32_t study_id,
                                                        const std::optional<std::string>& cursor) override;
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t study_id,
                                                      const std::vector<std::uint32_t>& unfinished_numbers,
                                                      std::int32_t max_finished_number) override;
  // Skips the reads while SQLite's data version of the connection is the one passed; only when it moved
  // is the study's generation (a witness trial's rows) looked at, since another study made under the id
  // moved it too.
  Result<std::vector<PersistedTrial>> get_trials_diff_since(std::uint32_t study_id,
                                                            const std::vector<std::uint32_t>& unfinished_numbers,
                                                            std::int32_t max_finished_number,
                                                            DiffSince& since) override;
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     const std::optional<std::vector<TrialState>>& states) override;

  // Leaves the connection mutex as a holder failing inside it does.
  void test_fail_inside_connection();
  // Lowers the number of host parameters a statement may hold.
  void test_set_max_variables(int n);
  // Shortens the wait for a lock held elsewhere and the time a busy operation is run again.
  void test_set_busy_wait(int timeout_ms, std::int64_t retry_budget_ms);
  // Calls `hook` (null for none) on the operating thread each time an operation finds the database locked
  // by another connection, before it waits.
  void test_set_on_busy(std::function<void()> hook);

 private:
  SQLite3Storage(std::unique_ptr<Mutex<sqlite::Session>> session, bool apply_discard);
  // The trial writes by id (`into` null) or into a row. `start`, when given, receives the trial's start as
  // the state write left it.
  Status write_state_values(std::uint32_t trial_id, const TrialRow* into, TrialStateValues state_values,
                            TrialTime* start);
  Status write_trial_intermediate_values(std::uint32_t trial_id, const TrialRow* into,
                                         const std::unordered_map<std::uint32_t, double>& values);
  Status write_trial_attrs(std::uint32_t trial_id, const TrialRow* into, const AttrMap& attrs, bool reject_overwrite);
  // Both diff reads; `since` null for the one that cannot skip.
  Result<std::vector<PersistedTrial>> read_trials_diff(std::uint32_t study_id,
                                                       const std::vector<std::uint32_t>& unfinished_numbers,
                                                       std::int32_t max_finished_number, DiffSince* since);

  std::unique_ptr<Mutex<sqlite::Session>> session_;
  const bool apply_discard_;
};

// The steps of open_sqlite3_storage, in order, for callers that word each one's failure apart.
enum class SQLite3OpenStep { kOpen, kCreateDatabase, kCheckDiscardColumn };

// Opens the file as a shared caching storage: the set-up first when asked, then a refusal of
// apply_discard on a file without the discard column (kStorageError naming the column). On failure the
// connection is closed and, when `failed_step` is given, the step that failed is stored there.
Result<SharedStorage> open_sqlite3_storage(std::string_view path, bool create_database, bool apply_discard,
                                           SQLite3OpenStep* failed_step = nullptr);

}  // namespace corvane
