// The storage over an append-only journal that several processes share.
//
// The storage holds the whole replayed state of the journal (storage/journal/replay.h) and changes it
// only by appending a record through its backend and then reading the journal forward, so that its own
// records and those of other processes and threads reach the state by one road, in journal order. Most
// queries read the journal's new lines first.
//
// Each write is made under a worker id: the nanoseconds at which the storage was built, the process id
// and the calling thread ("{ns}-{pid}-ThreadId(n)"). The process id is taken anew for every id, so
// processes forked from one storage are distinct workers. A read reports the first refused record of
// its own worker; other workers' refused records are passed over, since their writers were told.
//
// A trial's run is held by the storage object that started it (storage/trial_runs.h; a process forked
// from the storage takes its runs along, as the caching storage's copy does): once the trial is put
// back, a write of that storage to it is refused with run_over() before anything is appended. The
// records themselves act by id for every reader, in journal order (journal replay): when another process
// starts the trial between this check and the append, nothing can refuse the record any more, and the
// file's order decides, as it does for the other programs that share the file.
//
// Thread safety: none of its own; used only through the storage lock (core/storage.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage.h"
#include "storage/journal/backend.h"
#include "storage/journal/replay.h"

namespace corvane {

class JournalStorage : public Storage {
 public:
  // Reads the whole journal; its read error, if any, is returned and the backend released. With
  // `apply_discard` discard records empty trial slots; without, they are read and ignored.
  static Result<std::unique_ptr<JournalStorage>> new_with_options(std::unique_ptr<JournalBackend> backend,
                                                                  bool apply_discard);

  // Reads and applies every line not applied yet.
  // `me`: this writer's worker id, when the caller has it at hand (it costs a system call to check).
  Status sync_with_backend(std::optional<std::string> me = std::nullopt);

  Result<const PersistedStudy*> create_new_study(std::string_view study_name,
                                                 std::vector<Direction> directions) override;
  Status delete_study(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial_from_template(std::uint32_t study_id,
                                                               const PersistedTrial& trial) override;
  Status set_trial_param(std::uint32_t trial_id, std::string_view param_name, const Distribution& distribution,
                         double value) override;
  Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override;
  Status set_trial_intermediate_values(std::uint32_t trial_id,
                                       const std::unordered_map<std::uint32_t, double>& values) override;
  Result<const std::vector<PersistedStudy>*> get_studies() override;
  Result<const PersistedStudy*> get_study(std::uint32_t study_id) override;
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override;
  Result<const TrialSlots*> get_trials(std::uint32_t study_id) override;
  Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) override;
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) override;
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  Status set_category_labels(std::uint32_t study_id, std::string_view param_name,
                             std::vector<CategoryLabel> labels) override;
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(std::uint32_t study_id,
                                                                        std::string_view param_name,
                                                                        std::size_t cardinality) override;
  Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t study_id, std::uint32_t number) override;
  Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) override;
  Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) override;
  Result<SearchSpace> get_joint_search_space(std::uint32_t study_id) override;
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     const std::optional<std::vector<TrialState>>& states) override;
  Status discard_trials(const std::vector<std::uint32_t>& trial_ids) override;
  // Whether any study has a discarded trial; never reads.
  bool may_omit_trials() override { return state_.has_discarded_trials(); }

  // The id under which the calling thread writes now.
  std::string worker_id() const;

 private:
  JournalStorage(std::unique_ptr<JournalBackend> backend, bool apply_discard);

  // Appends one record, then reads forward.
  Status write_and_sync(JournalLog log);
  // The refusal of a write to the trial by this storage when its run of the trial is over (run_over()), or
  // when the trial it started is no longer stored under the id (trial_row_gone(): a study deleted and made
  // again, or put back with copy_study, may take the id); ok for a trial it never started. `starts_run`:
  // the write sets the trial running. Costs nothing while no trial was put back and no study deleted.
  Status ensure_run_holds(std::uint32_t trial_id, bool starts_run = false) const;
  Result<const PersistedTrial*> created_trial(std::uint32_t study_id) const;
  Result<const PersistedTrial*> cached_trial(std::uint32_t trial_id) const;
  // Appends the attribute records of `attrs`, user then system; `op_user` is the user op code and the
  // system one follows it. `id_field` names the target.
  Status write_attrs(JournalOpCode op_user, std::string_view id_field, std::uint32_t id, const AttrMap& attrs);

  JournalReplayState state_;
  std::unique_ptr<JournalBackend> backend_;
  std::string worker_id_prefix_;  // "{ns}-": the moment the storage was built
  std::vector<PersistedStudy> study_list_;  // refilled by every get_studies
  // The runs this storage started and has not told itself, sorted by trial id: a vector, since a process
  // runs few trials at once, so a trial costs no allocation. Filled from the replay as it reads a record
  // of this storage's that started a run (JournalReplayState::take_own_run_start).
  std::vector<JournalRun> runs_;
  // Where the run of `trial_id` stands, or would stand, in runs_; whether it stands there.
  std::size_t run_slot(std::uint32_t trial_id) const;
  bool holds_run_at(std::size_t slot, std::uint32_t trial_id) const;
  void hold_run(const JournalRun& run);
  void end_run(std::uint32_t trial_id);
};

}  // namespace corvane
