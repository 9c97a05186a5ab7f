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
// Every record acts on its trial by id, in journal order, whoever wrote it: a file means the same to
// every reader, as it does to the other programs that read the format. Whose trial a write may still
// touch (storage/trial_runs.h) is decided by the writer before it appends (journal storage); the replay
// only counts, per trial, the turns of its runs that the writer compares (JournalStudyTrials::run_turns).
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

// A run of a trial, as the record that started it left it: the trial, its place, and the run turn it made
// (JournalStudyTrials::run_turns).
struct JournalRun {
  std::uint32_t trial_id = 0;
  std::uint32_t study_id = 0;
  std::uint32_t number = 0;
  std::uint32_t turn = 0;
};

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
  // By number: how many times the trial's run has turned, by a start (created running, or set running
  // while waiting) or a put back (set waiting while running). Odd while a run goes on, and after a run
  // that finished; even while the trial waits. A run is told by the turn its start made: it is over once
  // the count has moved on.
  std::vector<std::uint32_t> run_turns;
  std::optional<StudyCache> cache;  // made by the first parameter record or joint search space query
};

class JournalReplayState {
 public:
  explicit JournalReplayState(bool apply_discard) : apply_discard_(apply_discard) {}

  // Applies one record read by the worker `worker_id`. Counts the line whatever happens; an error
  // concerns this record only (changes made before it stay, as documented per op in the .cc).
  Status apply_logs(const JournalLog& log, std::string_view worker_id);

  // Whether a change to the trial may be appended: it exists, is not discarded, and is unfinished.
  Status ensure_trial_updatable(std::uint32_t trial_id) const;
  // Whether a trial was ever put back while running: until then no run is over. Whether a study was ever
  // deleted: only then may a trial id name another trial than before. While neither, a writer need not
  // look at its runs.
  bool has_put_backs() const { return put_backs_; }
  bool has_deleted_studies() const { return deleted_studies_; }
  // The last run that a record of the reader's own started since the previous call (JournalRun), once.
  std::optional<JournalRun> take_own_run_start() { return std::exchange(own_run_start_, std::nullopt); }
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
  Result<PersistedTrial*> updatable_trial(std::uint32_t trial_id, bool own);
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
  bool apply_discard_;
  std::optional<JournalRun> own_run_start_;
  bool put_backs_ = false;
  bool deleted_studies_ = false;
  // Distribution texts repeat on every trial; each distinct text is read once.
  TextMap<JournalDistribution> distribution_cache_;
};

}  // namespace corvane
