// The in-memory image of a journal: the studies and trials that result from applying its records in
// journal order, with the indexes the journal storage answers from.
//
// Records carry their writer's worker id. A record is the reader's own when its worker id equals the
// reader's. When a record names a study or trial that does not exist, a study name in use, a finished
// trial or an incompatible distribution, the reader's own record is refused with an error, while
// another worker's is skipped without effect. A missing or undecodable field, a discarded trial and an
// unknown op code are errors whoever wrote the record; the storage reports only its own (journal
// storage), so other workers' bad records never block a reader.
//
// Runs of a trial (the rule of storage/trial_runs.h): the process that wrote the record starting a run
// (a trial created running, or set running while waiting) holds it until the trial is put back to
// waiting. A trial record of a process whose run of the trial is over, and which has not started the
// current one, is not applied by any reader, and is refused with run_over() for its writer; records of
// processes that never ran the trial act on it by id. The process is the worker id up to its last '-'
// (one storage object in one process), so every reader of the journal decides alike.
//
// Thread safety: none; it belongs to one journal storage and is used under that storage's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/record.h"
#include "core/storage.h"
#include "core/study_cache.h"
#include "storage/journal/log.h"
#include "storage/journal/values.h"

namespace corvane {

// Maps keyed by std::string, searched with a view and no copy (TextHash, core/study_cache.h).
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// One study's trials and the counts and indexes kept over them.
struct JournalStudyTrials {
  TrialSlots slots;  // by number; empty once discarded
  std::vector<std::uint32_t> ids;  // trial id by number, discarded ones included
  std::array<std::uint32_t, 5> live_counts{};  // live trials by TrialState
  std::array<std::uint32_t, 5> discarded_counts{};  // discarded trials by the state they had
  std::uint32_t discarded = 0;
  // Per parameter name, the numbers of the trials that have a distribution for it, ascending, so that
  // the first live one is found without walking the trials that lack the parameter. Entries before
  // `head` belong to discarded trials; discarded entries after it are passed over when head reaches them.
  struct Holders {
    std::vector<std::uint32_t> numbers;
    std::size_t head = 0;
  };
  mutable TextMap<Holders> param_holders;
  // By number: the process (JournalReplayState's process table) that started the current run, or kNoRun
  // when no run is going on (never started, or put back).
  std::vector<std::uint32_t> runners;
  std::optional<StudyCache> cache;  // made by the first parameter record or joint search space query
};

class JournalReplayState {
 public:
  static constexpr std::uint32_t kNoRun = 0xffffffff;

  explicit JournalReplayState(bool apply_discard) : apply_discard_(apply_discard) {}

  // Applies one record read by the worker `worker_id`. Counts the line whatever happens; an error
  // concerns this record only (changes made before it stay, as documented per op in the .cc).
  Status apply_logs(const JournalLog& log, std::string_view worker_id);

  // Whether a change to the trial may be appended: it exists, is not discarded, and is unfinished.
  Status ensure_trial_updatable(std::uint32_t trial_id) const;
  // Whether any trial has a run that is over while its process may still write (a trial put back after
  // a run); while none has, no write is refused for its run, and the check below need not be made.
  bool has_runs_over() const { return !runs_over_.empty(); }
  // Whether a study was ever deleted: only then may a trial id name another trial than before.
  bool has_deleted_studies() const { return deleted_studies_; }
  // The run_over() refusal that a write of `worker_id` to the trial gets when that worker's process
  // started a run of it that is over and does not run it now; ok otherwise, also for an unknown or
  // discarded trial (the other checks report those). `starts_run`: the write sets the trial running,
  // which starts a run when the trial waits.
  Status ensure_run_holds(std::uint32_t trial_id, std::string_view worker_id, bool starts_run = false) const;
  // The live trial at that position; kTrialDiscarded otherwise.
  Result<const PersistedTrial*> trial_from_study_number(std::uint32_t study_id, std::uint32_t number) const;
  // The distribution that the first live trial (by number) having the parameter has; null when none.
  const Distribution* existing_distribution(std::uint32_t study_id, std::string_view name) const;
  // The study's labels "category_labels:{name}:0", ":1", ... up to the first missing index; nullopt when
  // there is none at 0 or one does not decode.
  std::optional<std::vector<CategoryLabel>> labels_for_param(std::uint32_t study_id, std::string_view name) const;
  const PersistedStudy* study_by_name(std::string_view name) const;

  const std::unordered_map<std::uint32_t, PersistedStudy>& studies() const { return studies_; }
  const PersistedStudy* study(std::uint32_t study_id) const;
  const JournalStudyTrials* trials(std::uint32_t study_id) const;
  StudyCache* cache(std::uint32_t study_id);
  // (study id, number) of a trial id.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> locate(std::uint32_t trial_id) const;
  std::optional<std::uint32_t> last_created_trial_id() const { return last_created_trial_id_; }
  std::uint64_t applied_lines() const { return applied_lines_; }
  // Whether any present study has a discarded trial.
  bool has_discarded_trials() const { return discarded_total_ != 0; }

  // Checks every invariant of the state against a recount; empty when all hold, else the first broken.
  std::string test_check_invariants() const;

 private:
  using Position = std::pair<std::uint32_t, std::uint32_t>;  // study id, number

  Result<bool> study_exists(std::uint32_t study_id, bool own) const;
  // `writer` is the record's worker id; `starts_run`: a running state, which starts a run of a waiting
  // trial whoever writes it.
  Result<PersistedTrial*> updatable_trial(std::uint32_t trial_id, bool own, std::string_view writer,
                                          bool starts_run = false);
  // The index of the worker's process in the process table, added when new; nullopt from the const one
  // when it is not there (the process started no run).
  std::uint32_t process_of(std::string_view worker_id);
  std::optional<std::uint32_t> known_process(std::string_view worker_id) const;
  std::optional<Error> run_refusal(const PersistedTrial& trial, std::string_view worker_id) const;
  void start_run(const PersistedTrial& trial, std::string_view worker_id);
  void end_run(const PersistedTrial& trial);
  Result<std::uint32_t> next_trial_id() const;
  Result<const JournalDistribution*> distribution_of(std::string_view param_name, std::string_view raw);
  void add_labels(PersistedStudy& study, std::string_view name, const JournalDistribution& distribution);
  static Status set_attrs(AttrMap& attrs, AttrKind kind, const RawMap& entries, bool guard_labels, bool own);
  void note_distribution(JournalStudyTrials& trials, const std::string& name, std::uint32_t number);
  static void set_state(JournalStudyTrials& trials, PersistedTrial& trial, TrialStateValues state);

  Status create_study(const JournalLog& log, bool own);
  Status delete_study(const JournalLog& log, bool own);
  Status set_study_attrs(const JournalLog& log, AttrKind kind, bool own);
  Status create_trial(const JournalLog& log, bool own);
  Status set_trial_param(const JournalLog& log, bool own);
  Status set_trial_state_values(const JournalLog& log, bool own);
  Status set_trial_intermediate_value(const JournalLog& log, bool own);
  Status set_trial_user_attr(const JournalLog& log, bool own);
  Status set_trial_system_attr(const JournalLog& log, bool own);
  Status discard_trials(const JournalLog& log);

  std::unordered_map<std::uint32_t, PersistedStudy> studies_;
  std::unordered_map<std::uint32_t, JournalStudyTrials> trials_;
  std::unordered_map<std::uint32_t, Position> trial_index_;
  // The largest id in trial_index_, so that a new trial never takes the id of a present one.
  std::optional<std::uint32_t> max_trial_id_;
  std::uint64_t discarded_total_ = 0;
  std::optional<std::uint32_t> last_created_trial_id_;
  std::uint64_t applied_lines_ = 0;
  std::uint32_t next_study_id_ = 0;
  bool deleted_studies_ = false;
  bool apply_discard_;
  // The process table: the process part of every worker id that started a run, numbered as met. The last
  // worker id looked up is kept with its index, as consecutive records mostly come from one worker.
  TextMap<std::uint32_t> processes_;
  mutable std::string last_worker_;
  mutable std::uint32_t last_process_ = kNoRun;
  // By trial id, for the trials put back after a run: the processes whose runs of it are over and that do
  // not run it now, in the order their last runs started. Empty in a journal where no run was put back.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> runs_over_;
  // Distribution texts repeat on every trial; each distinct text is read once.
  TextMap<JournalDistribution> distribution_cache_;
};

}  // namespace corvane
