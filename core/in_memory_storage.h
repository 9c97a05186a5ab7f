// Studies and trials in process memory: the default storage, and the mirror behind a user's Python
// storage object. Nothing is persisted or shared with other processes.
//
// Thread safety: none of its own; used only through the storage lock (core/storage.h). Every error it
// raises has an empty message.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/storage.h"
#include "core/study_cache.h"

namespace corvane {

class InMemoryStorage : public Storage {
 public:
  // With apply_discard, discard_trials empties the trials' slots; otherwise it does nothing.
  explicit InMemoryStorage(bool apply_discard = false) : apply_discard_(apply_discard) {}

  static SharedStorage make_shared(bool apply_discard = false);

  Result<const PersistedStudy*> create_new_study(std::string_view study_name,
                                                 std::vector<Direction> directions) override;
  Status delete_study(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial_from_template(std::uint32_t study_id,
                                                               const PersistedTrial& trial) override;
  Status set_trial_param(std::uint32_t trial_id, std::string_view param_name, const Distribution& distribution,
                         double value) override;
  // What set_trial_param would answer, without writing anything: for a mirror that must refuse a write
  // before passing it on to the store it mirrors.
  Status check_trial_param(std::uint32_t trial_id, std::string_view param_name, const Distribution& distribution);
  Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override;
  Status set_trial_intermediate_values(std::uint32_t trial_id,
                                       const std::unordered_map<std::uint32_t, double>& values) override;
  Result<const std::vector<PersistedStudy>*> get_studies() override { return &studies_; }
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
  bool may_omit_trials() override { return apply_discard_; }

  // For the mirror of a user's storage, whose ids are chosen elsewhere. Returns the existing study when
  // one with this id and name exists.
  Result<const PersistedStudy*> insert_study_with_id(std::uint32_t study_id, std::string_view study_name,
                                                     std::vector<Direction> directions);
  // Inserts a running trial under a given id; numbers must be filled without gaps.
  Result<const PersistedTrial*> insert_trial_with_id(std::uint32_t study_id, std::uint32_t trial_id,
                                                     std::uint32_t number);
  // Replaces both timestamps, whatever the trial's state.
  Status set_trial_datetimes(std::uint32_t trial_id, TrialTime datetime_start, TrialTime datetime_complete);

 private:
  using StudyNumber = std::pair<std::uint32_t, std::uint32_t>;

  PersistedStudy* find_study(std::uint32_t study_id);
  // The trial lookup shared by every trial operation, changing nothing; the same remembering the trial
  // found, for the operations that run on the write side of the lock; and that plus the unfinished check.
  Result<PersistedTrial*> find_trial(std::uint32_t trial_id);
  Result<PersistedTrial*> lookup_trial(std::uint32_t trial_id);
  Result<PersistedTrial*> lookup_unfinished_trial(std::uint32_t trial_id);
  void index_trial(std::uint32_t study_id, std::uint32_t trial_id, std::uint32_t number);
  static Status write_attrs(AttrMap& target, AttrMap attrs, bool reject_overwrite);

  std::vector<PersistedStudy> studies_;  // insertion order; searched linearly, studies are few
  std::unordered_map<std::uint32_t, TrialSlots> trials_;
  std::unordered_map<std::uint32_t, StudyNumber> number_by_id_;
  // Per study, the trial id of each number. Numbers have no gaps, so a vector serves; discarded trials
  // keep their entry.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> ids_by_number_;
  std::unordered_map<std::uint32_t, StudyCache> caches_;
  // (study id, state at discard time) -> count, so discarded trials stay counted.
  std::map<std::pair<std::uint32_t, TrialState>, std::uint32_t> discarded_counts_;
  std::uint32_t next_study_id_ = 0;
  std::uint32_t next_trial_id_ = 0;
  bool apply_discard_;
  // The trial found last: a running trial is written several times in a row (each parameter, then its
  // state). Slots never move (a deque grows at its end); forgotten wherever one may empty or go.
  // A copy of the storage starts without one: it would point into the original.
  class LastTrial {
   public:
    LastTrial() = default;
    LastTrial(const LastTrial&) {}
    LastTrial& operator=(const LastTrial&) {
      forget();
      return *this;
    }
    PersistedTrial* find(std::uint32_t trial_id) const {
      return trial_ != nullptr && id_ == trial_id ? trial_ : nullptr;
    }
    void remember(std::uint32_t trial_id, PersistedTrial* trial) {
      id_ = trial_id;
      trial_ = trial;
    }
    void forget() { trial_ = nullptr; }

   private:
    std::uint32_t id_ = 0;
    PersistedTrial* trial_ = nullptr;
  };
  LastTrial last_;
};

}  // namespace corvane
