// The storage interface: where studies and trials are recorded.
//
// Every storage (in memory, caching over SQLite or a user's backend, journal file, a user's Python
// object) implements it. A storage is shared behind one reader-writer lock (SharedStorage); callers take
// the write side for every operation, reads included, except get_cached_trial, which may also run under
// the read side and therefore must not change anything.
//
// Pointers returned point into the storage; callers copy what they keep past the lock. Under one hold of
// the lock, a trial (create_new_trial*, get_trial, get_cached_trial, a slot of get_trials) and a study's
// trial list (get_trials) stay valid across later calls, which change them in place and never move them
// (a list only grows at its end), until delete_study of their study or, for a trial, its discard. A study
// record (create_new_study, get_study, an element of get_studies) and the study list are valid only until
// the next call other than get_cached_trial.
//
// Trial lookups fail, in this order of precedence, with kTrialNotFound (no trial has the id; a deleted
// study's trials have none any more), kStudyNotFound (the trial's study has no trial list here) and
// kTrialDiscarded (its slot is empty); only then does a write to a finished trial fail, with
// kTrialAlreadyFinished, changing nothing. Another handle on the same store (another process's, for a
// file or a database) sees every write once it is made. core/storage_contract_test.h is this contract as
// a test suite that every storage runs.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"
#include "core/error.h"
#include "core/record.h"
#include "core/rw_lock.h"
#include "core/values.h"

namespace corvane {

// A study's trials indexed by number; an empty slot stands for a discarded trial. A deque, so that a
// study's trials are never moved as it grows.
using TrialSlots = std::deque<std::optional<PersistedTrial>>;

class Storage {
 public:
  virtual ~Storage() = default;

  // kDuplicatedStudy when a study of that name exists.
  virtual Result<const PersistedStudy*> create_new_study(std::string_view study_name,
                                                         std::vector<Direction> directions) = 0;
  virtual Status delete_study(std::uint32_t study_id) = 0;
  // A running trial with the next id and number, started now.
  virtual Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) = 0;
  // A copy of `trial` with a new id and the next number; everything else as in the template.
  virtual Result<const PersistedTrial*> create_new_trial_from_template(std::uint32_t study_id,
                                                                       const PersistedTrial& trial) = 0;
  // kIncompatibleDistribution when the study already has an incompatible distribution for the name.
  virtual Status set_trial_param(std::uint32_t trial_id, std::string_view param_name, const Distribution& distribution,
                                 double value) = 0;
  virtual Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) = 0;
  virtual Status set_trial_intermediate_values(std::uint32_t trial_id,
                                               const std::unordered_map<std::uint32_t, double>& values) = 0;
  // Every study, in creation order.
  virtual Result<const std::vector<PersistedStudy>*> get_studies() = 0;
  virtual Result<const PersistedStudy*> get_study(std::uint32_t study_id) = 0;
  virtual Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) = 0;
  virtual Result<const TrialSlots*> get_trials(std::uint32_t study_id) = 0;
  // A storage shared with other processes brings the trial up to date first.
  virtual Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) = 0;
  // Answers from what the storage already holds; never refreshes, never changes anything.
  virtual Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) = 0;
  virtual Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) = 0;
  // kAttrOverwriteNotAllowed when labels of the parameter are already stored.
  virtual Status set_category_labels(std::uint32_t study_id, std::string_view param_name,
                                     std::vector<CategoryLabel> labels) = 0;
  virtual Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(std::uint32_t study_id,
                                                                                std::string_view param_name,
                                                                                std::size_t cardinality) = 0;
  virtual Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                        std::uint32_t number) = 0;
  // With reject_overwrite, an existing key fails with kAttrOverwriteNotAllowed.
  virtual Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) = 0;
  virtual Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) = 0;
  // The parameters with one and the same distribution in every complete trial, single-valued ones left out.
  virtual Result<SearchSpace> get_joint_search_space(std::uint32_t study_id) = 0;
  // Trials whose state is in `states` (all when absent), discarded ones included.
  virtual Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                             const std::optional<std::vector<TrialState>>& states) = 0;
  virtual Status discard_trials(const std::vector<std::uint32_t>& trial_ids) = 0;
  // Whether discards take effect, that is whether get_trials may hold empty slots.
  virtual bool may_omit_trials() = 0;
};

using SharedStorage = std::shared_ptr<RwLock<Storage>>;

}  // namespace corvane
