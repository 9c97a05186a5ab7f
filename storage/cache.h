// The caching storage: a per-process copy of the studies and trials of a backend that other processes
// may share, brought up to date by difference.
//
// CachedStorage keeps, per study, every trial it has read at the position of its number. A finished trial
// (complete, pruned, failed) never changes again, so it is read once; before most trial operations the
// study is refreshed by asking the backend only for the trials numbered above the largest finished number
// held, the trials still held as running or waiting, and (when discards apply) the trials discarded since
// the last cursor; a backend that can tell that nothing changed since the last refresh spares even that,
// and one that can tell a study deleted and made again elsewhere under the same id has it read anew.
// A write goes into the run of the trial that this process started, else into the trial held under its id
// (TrialRow, storage/trial_runs.h), never into another trial that took the id since; a study found with
// another trial, or another run of one, in such a row is read anew.
// Writes go to the backend first; the copy changes only after the backend accepted them. A parameter
// written is checked against the distribution the study cache holds for its name: the one written last
// here, else the first met in a trial read, whichever process wrote it.
// Study lists, study attributes and trial counts are not cached.
//
// Thread safety: none of its own. It is used through the storage lock (core/storage.h); every operation
// but get_cached_trial and may_omit_trials needs the write side. Errors it makes itself carry an empty
// message, but for a write into a trial that is gone (trial_row_gone); backend errors pass through
// unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage.h"
#include "core/study_cache.h"

namespace corvane {

// The trials of a study reported discarded since a cursor, and the cursor to pass next time. The caching
// storage keeps the cursor per study and never interprets it.
struct DiscardedTrialsDiff {
  std::vector<std::uint32_t> numbers;
  std::optional<std::string> cursor;
};

// What a refresh of a study tells a store that can tell cheaply whether anything changed, beyond
// get_trials_diff's arguments, and what it learns back.
struct DiffSince {
  // In: what the previous read of the study left here, or nullopt. Out: the version the store read at
  // (nullopt when it cannot tell); left as it was when nothing changed.
  std::optional<std::uint64_t> version;
  // In: what the previous read of the study left here, or nullopt. Out: which study the store now holds
  // under the id, as a number that changes when the study is deleted and another made under its id (a
  // store may hand a deleted study's ids out again, to the study and to its trials: SQLite does); nullopt
  // when the store cannot tell.
  std::optional<std::uint64_t> generation;
  // Out: the store holds another study under the id than the generation passed, and read nothing else.
  bool replaced = false;
};

// A trial's row as the caller made or read it: which trial, or which run of it, a write means. A store may
// hand the ids of a deleted study's trials out again (SQLite does), so once a study is deleted and made
// again, or put back from a copy, an id may name another trial. A row with a start is a run: the start is
// stamped when the trial starts running, anew each time it is started again, so a write into a run goes
// through only while the trial is running under that start (storage/trial_runs.h says whose writes these
// are). A row without one means the trial as stored under the id, whichever run it is in.
struct TrialRow {
  std::uint32_t trial_id = 0;
  std::uint32_t study_id = 0;
  std::uint32_t number = 0;
  TrialTime datetime_start;

  static TrialRow of(const PersistedTrial& trial) {
    return {trial.trial_id, trial.study_id, trial.number, trial.datetime_start};
  }
  // Whether `found` (a row as stored) is the trial of this row: the same id, study and number.
  bool same_trial(const TrialRow& found) const {
    return found.trial_id == trial_id && found.study_id == study_id && found.number == number;
  }
  // Whether `found` may be the trial of this row, and in the same run where this row has a start.
  bool names(const TrialRow& found) const {
    return same_trial(found) && (!datetime_start || found.datetime_start == datetime_start);
  }
};
// What a write meant for `row` gives when the store holds another trial under its id: kTrialNotFound,
// naming the trial, raised at `location`.
Error trial_row_gone(const TrialRow& row, std::source_location location = std::source_location::current());

// Whether a write meant for `row` may go into `found`, the row the store holds under its id now
// (`waiting`: in state WAITING): none when it may; else run_over() when `found` is the trial of `row` and `row` is a
// run (a start) that is over (the trial waits, or runs under another start), or trial_row_gone(row) for another trial.
// A finished trial is left for the caller to refuse as finished.
std::optional<Error> refuse_row(const TrialRow& row, const TrialRow& found, bool waiting,
                                std::source_location location = std::source_location::current());

// A persistent store behind CachedStorage, possibly shared with other processes. The caching storage
// calls it from one thread at a time, from inside its own operations. Every returned trial carries its
// trial id, study id and number; numbers within a study are dense from 0 and never change, and a trial
// reported finished never becomes unfinished again.
class CachedStorageBackend {
 public:
  virtual ~CachedStorageBackend() = default;

  // kDuplicatedStudy when the name is taken.
  virtual Result<PersistedStudy> create_new_study(std::string_view study_name,
                                                  const std::vector<Direction>& directions) = 0;
  // Removes the study and everything of its trials; kStudyNotFound when there is none.
  virtual Status delete_study(std::uint32_t study_id) = 0;
  // A running trial with a new id and the study's next number.
  virtual Result<PersistedTrial> create_new_trial(std::uint32_t study_id) = 0;
  // A trial of the study copied from the template (state, values, parameters, distributions,
  // intermediate values, attributes, times), with a new id and the study's next number.
  virtual Result<PersistedTrial> create_new_trial_from_template(std::uint32_t study_id,
                                                                const PersistedTrial& template_trial) = 0;
  // `study_id` is the trial's study, as the caller holds it. The caller has checked that the trial is
  // unfinished and the distribution compatible with the study's.
  virtual Status set_trial_param(std::uint32_t trial_id, std::uint32_t study_id, std::string_view param_name,
                                 const Distribution& distribution, double value) = 0;
  // kTrialAlreadyFinished for a trial the store holds as finished.
  virtual Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) = 0;
  // The map is never empty.
  virtual Status set_trial_intermediate_values(std::uint32_t trial_id,
                                               const std::unordered_map<std::uint32_t, double>& values) = 0;
  virtual Result<std::vector<PersistedStudy>> get_studies() = 0;
  // kStudyNotFound when there is none.
  virtual Result<PersistedStudy> get_study(std::uint32_t study_id) = 0;
  // The whole trial, whatever its state, discarded ones included; kTrialNotFound when there is none.
  virtual Result<PersistedTrial> get_trial(std::uint32_t trial_id) = 0;
  // kAttrNotFound when the key is absent; kStudyNotFound when the study is.
  virtual Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) = 0;
  // With reject_overwrite, a key the study already has fails with kAttrOverwriteNotAllowed.
  virtual Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) = 0;
  virtual Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) = 0;
  // The trial writes above (parameter, state, intermediate values, attributes) into `row` only. A store
  // that can tell which trial its row under the id holds refuses, writing nothing, when it is not the one
  // the caller means: trial_row_gone(row) for another trial, run_over() for a row with a start whose trial
  // is no longer running under it, or kTrialNotFound with an empty message when no row has the id. The
  // defaults cannot tell: they write by id.
  virtual Status set_trial_param_into(const TrialRow& row, std::string_view param_name,
                                      const Distribution& distribution, double value) {
    return set_trial_param(row.trial_id, row.study_id, param_name, distribution, value);
  }
  virtual Status set_trial_state_values_into(const TrialRow& row, TrialStateValues state_values) {
    return set_trial_state_values(row.trial_id, std::move(state_values));
  }
  virtual Status set_trial_intermediate_values_into(const TrialRow& row,
                                                    const std::unordered_map<std::uint32_t, double>& values) {
    return set_trial_intermediate_values(row.trial_id, values);
  }
  virtual Status set_trial_attrs_into(const TrialRow& row, AttrMap attrs, bool reject_overwrite) {
    return set_trial_attrs(row.trial_id, std::move(attrs), reject_overwrite);
  }
  // Sets the trial of `row` running, as set_trial_state_values_into does, and answers the start the store
  // holds for it then: a store that stamps a new start as a trial starts running anew answers the one it
  // stamped, which the caller holds from then on. The default cannot tell, and answers none.
  virtual Result<TrialTime> start_trial_into(const TrialRow& row) {
    if (auto status = set_trial_state_values_into(row, TrialStateValues::running()); !status) return status.error();
    return TrialTime();
  }
  // Whether discarded trials leave the copy and the reads. Asked once, when the caching storage is built.
  virtual bool apply_discard() = 0;
  // The ids exactly as the storage's caller gave them, repeats included.
  virtual Status discard_trials(const std::vector<std::uint32_t>& trial_ids) = 0;
  // The numbers of the study's trials discarded since the cursor (all of them without one). A number may
  // be reported again later. Called only with apply_discard, right after get_trials_diff.
  virtual Result<DiscardedTrialsDiff> get_discarded_trials_diff(std::uint32_t study_id,
                                                                const std::optional<std::string>& cursor) = 0;
  // Every trial of the study numbered above max_finished_number (-1: all of them) and those whose numbers
  // are listed, each whole and at most once, in any order. With apply_discard, discarded trials may be
  // left out. Empty means nothing changed.
  virtual Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t study_id,
                                                              const std::vector<std::uint32_t>& unfinished_numbers,
                                                              std::int32_t max_finished_number) = 0;
  // get_trials_diff for a store that can tell cheaply whether anything changed. While the store is still
  // at `since.version`, returns empty without reading; else reads as get_trials_diff does, unless it finds
  // the study replaced, and leaves the version and generation it read at in `since`. A version moves with every
  // change but those made through this backend, so the caller passes one only for a copy that holds its
  // own writes since. A store that keeps versions returns the trials it creates as it stored them. The
  // default cannot tell: it reads, and leaves no version.
  virtual Result<std::vector<PersistedTrial>> get_trials_diff_since(
      std::uint32_t study_id, const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number,
      DiffSince& since) {
    since.version.reset();
    return get_trials_diff(study_id, unfinished_numbers, max_finished_number);
  }
  // set_trial_param (into `row`) right after a refresh of the trial's study, in one transaction where the
  // store can do both at once, so that no other process writes between the read that `check` judges and
  // the write. `check` judges the trial's row too (as set_trial_param_into would), so that a store that
  // reads and writes at once may write without looking at the row again.
  // Reads as get_trials_diff_since does (`since` likewise, holding the read's version while `check`
  // runs), hands `check` what it read (nullopt when nothing changed), and writes only when `check`
  // succeeds. `check` may run more than once, each time after a newer read. When the read finds the
  // study replaced, returns at once, having called nothing and written nothing. Not called with
  // apply_discard. The default reads, then writes, apart.
  virtual Status set_trial_param_after_refresh(
      const TrialRow& row, std::string_view param_name, const Distribution& distribution, double value,
      const std::vector<std::uint32_t>& unfinished_numbers, std::int32_t max_finished_number, DiffSince& since,
      const std::function<Status(std::optional<std::vector<PersistedTrial>>)>& check) {
    const std::optional<std::uint64_t> passed = since.version;
    auto trials = get_trials_diff_since(row.study_id, unfinished_numbers, max_finished_number, since);
    if (!trials) return trials.error();
    if (since.replaced) return ok_status();
    const bool unchanged = since.version && since.version == passed;
    if (auto status = check(unchanged ? std::nullopt : std::optional(std::move(*trials))); !status) return status;
    return set_trial_param_into(row, param_name, distribution, value);
  }
  // The study's trials, only those in `states` when given; discarded ones are counted.
  virtual Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                             const std::optional<std::vector<TrialState>>& states) = 0;
};

class CachedStorage : public Storage {
 public:
  explicit CachedStorage(std::unique_ptr<CachedStorageBackend> backend);

  static SharedStorage make_shared(std::unique_ptr<CachedStorageBackend> backend);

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
  // Every study in the backend's order; the list replaces the one held.
  Result<const std::vector<PersistedStudy>*> get_studies() override;
  Result<const PersistedStudy*> get_study(std::uint32_t study_id) override;
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override;
  Result<const TrialSlots*> get_trials(std::uint32_t study_id) override;
  Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) override;
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) override;
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  Status set_category_labels(std::uint32_t study_id, std::string_view param_name,
                             std::vector<CategoryLabel> labels) override;
  // The first `cardinality` labels of the list stored for the parameter, or nullopt when fewer are stored.
  // The whole list is cached once read or written.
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
  bool may_omit_trials() override { return apply_discard_; }

  // What the refresh of a study sends next: its unfinished numbers (ascending) and its max finished
  // number; nullopt while the study has no bookkeeping.
  struct Bookkeeping {
    std::vector<std::uint32_t> unfinished;
    std::int32_t max_finished;
  };
  std::optional<Bookkeeping> test_bookkeeping(std::uint32_t study_id) const;
  std::optional<std::string> test_discard_cursor(std::uint32_t study_id) const;

 private:
  // Everything held for one study but its record. Entries come into being lazily (a study another process
  // created has none until a refresh brings something), so each part says whether it exists yet.
  struct StudyState {
    // Indexed by number; an empty slot is a trial discarded or not read yet. Absent: the study is
    // unknown here, which the trial reads report as kStudyNotFound.
    std::optional<TrialSlots> trials;
    std::optional<StudyCache> cache;
    // Running and waiting numbers held, and the largest finished number (with apply_discard, empty slots
    // count as finished). Both feed the next refresh; both are present together.
    std::optional<std::set<std::uint32_t>> unfinished;
    std::int32_t max_finished = -1;
    // Slots [0, accounted) are reflected in the two fields above.
    std::size_t accounted = 0;
    std::optional<std::string> discard_cursor;
    // The backend's version (get_trials_diff_since) that the copy holds, with every write made here since
    // mirrored in it; nullopt from the start of any other write (BackendWrite) until the next read.
    std::optional<std::uint64_t> version;
    // Which study the backend held under the id when the copy was last read (DiffSince).
    std::optional<std::uint64_t> generation;
  };
  using Location = std::pair<std::uint32_t, std::uint32_t>;  // (study id, number)

  // What the next refresh of a study asks the backend: empty bookkeeping, no version and no generation for
  // a study without a state.
  struct DiffRequest {
    std::vector<std::uint32_t> unfinished;
    std::int32_t max_finished = -1;
    DiffSince since;
  };
  DiffRequest diff_request(std::uint32_t study_id) const;
  // What a read of the study brings under the numbers of the unfinished trials held. kReplaced: another
  // trial under such a number (the study was deleted and made again, or put back from a copy); kStarted:
  // the same trial under another start (it was put back and started again, or put back from a copy, which
  // nothing in the row tells apart), so that the finished trials held may be stale too.
  enum class HeldChange { kNone, kStarted, kReplaced };
  // Brings the study's copy up to date. A study the backend reports replaced (deleted and made again
  // under its id elsewhere), or whose read brings another trial in place of an unfinished one held, is
  // forgotten and read as one never seen: callers holding a location of its trials from before look it up
  // again.
  // `change`, when given, tells what the read found of the trials held before it forgot them.
  Status refresh_trials(std::uint32_t study_id, HeldChange* change = nullptr);
  HeldChange held_trials_change(std::uint32_t study_id, const std::vector<PersistedTrial>& trials) const;
  // Drops all that is held of the study: its copy (retired_), its trials' locations and its category
  // labels. With `replaced`, the rows of its unfinished trials go to replaced_rows_.
  void forget_study(std::uint32_t study_id, bool replaced = true);
  // The row a write to the trial at `location` goes into (storage/trial_runs.h): the run this process
  // started, while it holds one; else the trial held there, by id, study and number. Refused with
  // trial_row_gone when the trial held under the id before its study was found replaced is another, and
  // with run_over when the copy, as last read, shows this process's run over.
  Result<TrialRow> row_to_write(std::uint32_t trial_id, const Location& location);
  // This process started the trial at `location`, and the backend gave it `start` (none: the one the next
  // read brings): the copy holds the trial under that start, and the run is this process's.
  void hold_started(std::uint32_t trial_id, const Location& location, TrialTime start);
  // The run of `trial_id` that this process started is over by its own write (finished, put back).
  void end_run(std::uint32_t trial_id) { runs_.erase(trial_id); }
  // Passes a write's status on. A kTrialNotFound for a trial the copy holds means the file has no longer
  // the row the copy holds: the study is read anew, and forgotten with the rows of its unfinished trials
  // kept unless the read finds only another run of a trial held.
  Status forget_if_gone(Status status, std::uint32_t study_id);
  void forget_labels(std::uint32_t study_id);

  // A write to the backend, and the only way to one (operator->). It sets the versions of the copies of
  // the studies it names aside as it begins: this process's own writes leave the backend's version where
  // it was, so a copy that kept its version would skip reading what the write stored and the copy lacks
  // (times the backend stamps, a write that failed part-way). A write after which each copy holds what it
  // stored, as the file does, hands them back with hand_back_versions().
  class BackendWrite {
   public:
    BackendWrite(CachedStorage& storage, std::initializer_list<std::uint32_t> study_ids);
    BackendWrite(const BackendWrite&) = delete;
    BackendWrite& operator=(const BackendWrite&) = delete;

    CachedStorageBackend* operator->() const { return storage_.backend_.get(); }
    // One more study the write reaches.
    void set_aside(std::uint32_t study_id);
    // Hands each copy its version back, unless a refresh during the write has left one read since.
    void hand_back_versions();

   private:
    CachedStorage& storage_;
    std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> versions_;
  };

  // Files what a refresh read, at the backend's version and generation in `since`: the trials replace the
  // slots of their numbers, the discarded numbers empty theirs. Nothing changes when the reply breaks the
  // numbering.
  Status file_diff(std::uint32_t study_id, std::vector<PersistedTrial> trials, DiscardedTrialsDiff discarded,
                   const DiffSince& since);
  // Refuses a refresh's reply that breaks the numbering the backend promises, as rows another program
  // wrote can: two trials under one number (the later would hide the other), or a number at or above the
  // study's count of trials (the slots would be sized by it). `held` is the number of slots held.
  Status check_numbers(std::uint32_t study_id, const std::vector<PersistedTrial>& trials,
                       const std::vector<std::uint32_t>& discarded, std::size_t held);
  // What check_numbers answers, inside_backend_, where it would ask the backend: marks the refresh to be
  // done again apart from the write.
  Error needs_the_backend();
  // "study 'name' (study_id=3)", without the name when the backend cannot give it.
  std::string study_text(std::uint32_t study_id);
  Result<Location> resolve_trial_location(std::uint32_t trial_id);
  // Locates a trial about to be written and refreshes its study, then locates it again; kTrialAlreadyFinished,
  // before any refresh, when the copy holds it as finished already.
  Result<Location> locate_for_write(std::uint32_t trial_id);
  // Brings the unfinished set and max finished number in line with the slots: the slots not accounted
  // yet, the `touched` ones, and the numbers held as unfinished. A full walk would cost the whole study
  // on every refresh.
  void recompute_trial_bookkeeping(StudyState& state, const std::vector<std::uint32_t>& touched);
  // Resets the study to what a study created here starts with: no trials, a fresh study cache.
  StudyState& start_empty_study(std::uint32_t study_id);
  // Puts the record fetched from the backend into the study list, replacing the entry of its id.
  PersistedStudy* keep_study(PersistedStudy study);
  // A study that the refresh left without a trial list may exist without trials (created by another
  // process): if the backend has it, it gets the empty entries a study created here has.
  Result<StudyState*> study_with_trials(std::uint32_t study_id);
  // The trial at the location, or the lookup error in the storage's order of precedence.
  Result<PersistedTrial*> held_trial(const Location& location);
  // With apply_discard: whether the trial's slot lies within its study's list and is empty.
  bool discarded_here(const Location& location) const;
  // Files a trial the backend has just created at its number, reading first what other processes added.
  Result<const PersistedTrial*> place_new_trial(std::uint32_t study_id, PersistedTrial trial);
  void mark_unfinished(std::uint32_t study_id, std::uint32_t number);
  StudyCache& study_cache(StudyState& state);

  std::vector<PersistedStudy> studies_;
  std::unordered_map<std::uint32_t, StudyState> states_;
  // Kept when a trial is discarded, so its id still resolves (and reports kTrialDiscarded).
  std::unordered_map<std::uint32_t, Location> trial_locations_;
  std::map<std::pair<std::uint32_t, std::string>, std::vector<CategoryLabel>> category_labels_;
  // The copies of studies found made again elsewhere, kept for as long as the storage lives: a caller
  // holding the lock may still hold references into them, and such a study is rare.
  std::vector<decltype(states_)::node_type> retired_;
  // The rows of the trials held unfinished in studies forgotten since, by id: a write to such an id still
  // means the trial held then, not one that took its id. Kept while the storage lives; such studies are
  // rare.
  std::unordered_map<std::uint32_t, TrialRow> replaced_rows_;
  // The runs this process started and has not ended itself, by trial id: the trial's row with the start the
  // backend gave it (none while a backend that cannot tell has not been read since).
  std::unordered_map<std::uint32_t, TrialRow> runs_;
  std::unique_ptr<CachedStorageBackend> backend_;
  const bool apply_discard_;
  // Set while a refresh is filed from inside a backend call, which the backend cannot be asked into.
  bool inside_backend_ = false;
  bool needed_the_backend_ = false;
};

}  // namespace corvane
