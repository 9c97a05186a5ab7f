// A study: the handle through which trials are run, tying a study record in a storage to the study's
// sampler and trial queue.
//
// ask starts a trial (the oldest queued one if any, else a new one), tell finishes it, enqueue_trial
// stores a waiting trial with fixed parameter values and queues it, add_trial stores a finished trial
// given whole; the queries (trials, best_trial, best_trials, user_attrs, user_attr) read the stored study.
// The study takes the storage lock and the queue lock itself, one call at a time, never both together
// and never while the sampler runs. One study may be used from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/attr.h"
#include "core/error.h"
#include "core/record.h"
#include "core/sampler.h"
#include "core/storage.h"
#include "core/trial.h"
#include "core/trial_queue.h"

namespace corvane {

// The choices of categorical parameters, by parameter name.
using CategoryChoices = std::unordered_map<std::string, std::vector<CategoryLabel>>;

// A stored trial as a query or tell found it: where to find it (its ids and number) and the state it had
// then. A caller that wants the whole record reads it by id; the study copies nothing it does not need.
struct TrialRef {
  TrialState state;
  std::uint32_t trial_id;
  std::uint32_t study_id;
  std::uint32_t number;
};

class Study {
 public:
  Study(std::string name, std::vector<Direction> directions, SharedStorage storage, SharedSampler sampler,
        SharedTrialQueue trial_queue, std::uint32_t study_id);

  const std::string& name() const { return name_; }
  const std::vector<Direction>& directions() const { return directions_; }
  const SharedStorage& storage() const { return storage_; }
  const SharedSampler& sampler() const { return sampler_; }
  const SharedTrialQueue& trial_queue() const { return trial_queue_; }
  std::uint32_t study_id() const { return study_id_; }
  void set_trial_queue(SharedTrialQueue queue) { trial_queue_ = std::move(queue); }

  // The oldest queued trial of this study, set running, else a new running trial, with the sampler's
  // joint values. When the sampler or the storage fails after the trial was set running, the trial is
  // told failed (as any failed trial, through tell) before the error is returned, so that no trial stays
  // running for ever; should that tell fail too, its error is added to the message. A fault (an exception)
  // meets the same clean-up on its way out, as far as that still works, and goes on unchanged.
  Result<Trial> ask() const;
  // Finishes trial `number`: refuses complete values that told_values_fault finds fault with
  // (kInvalidObjectiveValues, with that reason), calls the sampler's after_trial, then writes the state
  // whatever the sampler answered, also when a fault unwinds out of it. Returns the stored trial. The
  // storage's error wins over the sampler's; the sampler's error is returned although the state is written.
  // A storage error (kStorageError) on writing complete values ends with "; the value {} of trial {} was
  // not stored" ("the values [{}, {}] ... were" for several), the values in their debug form.
  Result<TrialRef> tell(std::uint32_t number, TrialStateValues state_values) const;
  Status enqueue_trial(const FixedParams& params, const std::optional<AttrMap>& user_attrs) const;
  // Stores `trial`, its stepped ranges aligned, as a new trial of this study. Refused: a record that
  // PersistedTrial::validate refuses (kStorageError), a complete one whose number of values is not the
  // number of directions (kInvalidObjectiveValues), and one whose distribution for a name is incompatible
  // with the study's (kIncompatibleDistribution, naming the parameter): samplers read every trial of a
  // parameter alike. `choices` gives the labels of categorical parameters (as the trial's source stores
  // them): they must be the study's stored choices for the name, and become them when it has none, so
  // that an added choice index keeps its meaning.
  Status add_trial(PersistedTrial trial, const CategoryChoices& choices = {}) const;

  // Queries of the stored study. Each reads under one hold of the storage lock, so that its answer is
  // that of the trials present at one moment: a trial that another thread or process discards meanwhile
  // is wholly in it or wholly out. A poisoned lock gives kStorageError; the storage's errors pass as they
  // came.

  // The present trials, by number; only those whose state is in `states` when given.
  Result<std::vector<TrialRef>> trials(const std::optional<std::vector<TrialState>>& states) const;
  // The best complete trial of a one-objective study: the lowest (Minimize) or highest (Maximize) value,
  // the lowest number among equal ones; complete trials with other than one value, or with a NaN one, are
  // left out. kUnsupportedMultiObjective "The best trial is not defined for a multi-objective study; use
  // best_trials instead." for any other number of directions, without touching the storage;
  // kNoCompletedTrial with an empty message when no complete trial is left.
  Result<TrialRef> best_trial() const;
  // The complete trials that no other complete trial dominates, by number; trials with equal values all
  // stay. Complete trials without one value per direction, or with a NaN value, are left out.
  Result<std::vector<TrialRef>> best_trials() const;
  // The study's user attributes, by name; system attributes are left out.
  Result<std::map<std::string, std::string>> user_attrs() const;
  // The user attribute `key`; nullopt when the study has none. A name that another process stored and
  // this one never used is found too (reading the study interns its attributes' names); a name that no
  // attribute has is not interned.
  Result<std::optional<std::string>> user_attr(std::string_view key) const;

 private:
  // Takes the next queued trial that belongs to this study and is waiting, sets it running and returns
  // (id, number, fixed params); nullopt when the queue holds none. Ids of trials that can never run
  // (gone, discarded, finished, running) are dropped; waiting trials of other studies sharing the queue
  // stay queued for them, behind the ids queued after them.
  struct Dequeued {
    std::uint32_t trial_id;
    std::uint32_t number;
    FixedParams fixed_params;
  };
  Result<std::optional<Dequeued>> take_queued_trial() const;
  // Puts `ids` back into the queue, in order. kUnexpected "Failed to restore queued trial {id} after ask
  // error: {error}" when the queue refuses one (its lock poisoned: "Failed to acquire queue guard for
  // recovery: ...").
  Status restore_passed(const std::vector<std::uint32_t>& ids) const;
  // `error`, after `ids` were put back; when that fails, kUnexpected naming both failures.
  Error after_restoring(const std::vector<std::uint32_t>& ids, Error error) const;
  // The sampler's before_trial, then its joint values for the names of the joint search space.
  Result<RelativeParams> joint_values(const SamplerContext& context) const;
  // kIncompatibleDistribution when a distribution of `trial` is incompatible with the study's stored
  // one of that name. REQUIRES: the caller holds the write side of the storage's lock.
  Status check_added_distributions(Storage& storage, const PersistedTrial& trial) const;
  // `error`, after trial `number`, which ask set running, was told failed.
  Error fail_asked_trial(std::uint32_t number, Error error) const;

  std::string name_;
  std::vector<Direction> directions_;
  SharedStorage storage_;
  SharedSampler sampler_;
  SharedTrialQueue trial_queue_;
  std::uint32_t study_id_;
};

// Creates the study record in the storage. The study gets a new in-memory queue; a caller with a queue
// of its own replaces it. An empty list of directions is refused: every sampler reads the first objective.
Result<Study> create_study(std::string name, SharedStorage storage, SharedSampler sampler,
                           std::vector<Direction> directions);

// A Study over the stored study named `name` (find_study_by_name), with its stored id and directions and
// a new in-memory queue. kStudyNotFound with study_not_found_message(name) when no study has the name;
// a stored study without directions is refused (check_has_directions).
Result<Study> load_study(std::string name, SharedStorage storage, SharedSampler sampler);

// Whether a handle with `directions` may run stored study `study_id`: kInvalidObjectiveValues "Study {id}
// is stored with the directions [Minimize], not [Minimize, Maximize]." when the stored study has other
// directions, since every tell would then store the wrong number of values; a stored study without
// directions is refused whatever the handle's (check_has_directions). Succeeds when the storage has no
// such study (yet); other errors of get_study pass through.
// REQUIRES: the caller holds the write side of the storage's lock.
Status check_stored_directions(Storage& storage, std::uint32_t study_id, const std::vector<Direction>& directions);

// What keeps `values` from completing a trial of a study with `n_directions` objectives: "The value NaN
// is not acceptable" for each NaN value, joined by "; ", else "The number of the values {} did not match
// the number of the objectives {}"; nullopt when nothing does. Infinite values are accepted. Study::tell
// refuses such values; the Python layer fails the trial with this reason as a warning instead.
std::optional<std::string> told_values_fault(std::span<const double> values, std::size_t n_directions);

// The number of Study::best_trial.
Result<std::uint32_t> get_best_trial(const Study& study);
// The numbers of Study::best_trials, ascending.
Result<std::vector<std::uint32_t>> get_pareto_front(const Study& study);

}  // namespace corvane
