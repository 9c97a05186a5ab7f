// A backend for the caching storage's tests: studies and trials in memory, with hooks to act as another
// process between two calls of the storage under test, to fail an operation on demand, and to see which
// operations were called.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "storage/cache.h"

namespace corvane::testing_fakes {

// What the backends of several "processes" share.
struct FakeStore {
  // Keyed by study id, so iteration and get_studies run in id order.
  std::map<std::uint32_t, PersistedStudy> studies;
  std::map<std::uint32_t, PersistedTrial> trials;
  // Trial id to the stamp of its first discard; the stamps are zero-padded counters, so comparing
  // them as strings gives the order they were made in.
  std::map<std::uint32_t, std::string> discarded_at;
  std::uint32_t next_study_id = 0;
  std::uint32_t next_trial_id = 0;
  // Counter behind the discard stamps; it is shared, so stamps from backends on one store never
  // repeat.
  std::uint32_t clock = 0;
};

// Every overridden operation first calls failure(), which logs its name and may return an injected
// error. Only then does it read or change the store. Backends built on one FakeStore see each
// other's writes at once.
class FakeBackend : public CachedStorageBackend {
 public:
  // apply_discard is what apply_discard() reports, and also decides whether get_trials_diff drops
  // discarded trials; pass another backend's store() to share its state.
  explicit FakeBackend(bool apply_discard = false, std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>())
      : store_(std::move(store)), apply_discard_(apply_discard) {}

  const std::shared_ptr<FakeStore>& store() const { return store_; }

  // Every operation called, by name, in order.
  std::vector<std::string> calls;
  // Trials get_trials_diff leaves out, as a backend that skips numbers does.
  std::set<std::uint32_t> hidden;
  // Whether get_trials_diff also returns discarded trials (allowed: a backend may leave them out).
  bool return_discarded = false;
  // Answers the next get_discarded_trials_diff in place of the store.
  std::optional<DiscardedTrialsDiff> next_discard_diff;
  // The next call of the named operation fails with this error and changes nothing.
  std::map<std::string, Error> fail_next;

  // Direct access to the store, as another process sharing it has.
  PersistedTrial& trial(std::uint32_t trial_id) { return trials_.at(trial_id); }
  // Does not check that the study exists. The number is the study's current trial count (a study
  // holding 2 trials gives number 2), and the id returned is the one used before the increment.
  std::uint32_t add_trial(std::uint32_t study_id, TrialStateValues state) {
    PersistedTrial trial = PersistedTrial::make(next_trial_id_, study_id, next_number(study_id));
    trial.state = std::move(state);
    trials_.emplace(next_trial_id_, std::move(trial));
    return next_trial_id_++;
  }
  // clock 7 gives "0000000007"; ten digits hold any uint32, so string order matches numeric order
  // for cursor comparisons. The clock advances even for a trial already discarded, but its first
  // stamp is kept.
  void discard(std::uint32_t trial_id) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%010u", ++clock_);
    if (!discarded_at_.contains(trial_id)) discarded_at_[trial_id] = stamp;
  }
  // Counts discarded trials of every study in the shared store.
  std::size_t n_discarded() const { return discarded_at_.size(); }

  Result<PersistedStudy> create_new_study(std::string_view study_name,
                                          const std::vector<Direction>& directions) override {
    // The injected failure is checked first, so it wins over a duplicate name, and no study id is
    // used up.
    if (auto failed = failure("create_new_study")) return *failed;
    for (const auto& [id, study] : studies_) {
      if (study.study_name == study_name) return Error(ErrorKind::kDuplicatedStudy);
    }
    PersistedStudy study = PersistedStudy::make(next_study_id_++, std::string(study_name), directions);
    studies_.emplace(study.study_id, study);
    return study;
  }
  Status delete_study(std::uint32_t study_id) override {
    if (auto failed = failure("delete_study")) return *failed;
    if (!studies_.contains(study_id)) return Error(ErrorKind::kStudyNotFound);
    studies_.erase(study_id);
    // Must run before the trials are erased: the predicate looks up each discarded trial in
    // trials_ with at(), which would throw once the trial is gone.
    std::erase_if(discarded_at_, [&](const auto& entry) { return trials_.at(entry.first).study_id == study_id; });
    std::erase_if(trials_, [&](const auto& entry) { return entry.second.study_id == study_id; });
    return ok_status();
  }
  Result<PersistedTrial> create_new_trial(std::uint32_t study_id) override {
    if (auto failed = failure("create_new_trial")) return *failed;
    if (!studies_.contains(study_id)) return Error(ErrorKind::kStudyNotFound);
    std::uint32_t id = add_trial(study_id, TrialStateValues::running());
    // Only trials made here get a start time; add_trial leaves it unset.
    trials_.at(id).datetime_start = TrialTime::now();
    return trials_.at(id);
  }
  Result<PersistedTrial> create_new_trial_from_template(std::uint32_t study_id,
                                                        const PersistedTrial& template_trial) override {
    if (auto failed = failure("create_new_trial_from_template")) return *failed;
    if (!studies_.contains(study_id)) return Error(ErrorKind::kStudyNotFound);
    // State, params, attrs and times all come from the template; only id, study and number are
    // replaced, and the number counts trials existing before this one.
    PersistedTrial trial = template_trial;
    trial.trial_id = next_trial_id_++;
    trial.study_id = study_id;
    trial.number = next_number(study_id);
    trials_.emplace(trial.trial_id, trial);
    return trial;
  }
  // A study id other than the trial's is refused as the SQLite backend refuses it.
  Status set_trial_param(std::uint32_t trial_id, std::uint32_t study_id, std::string_view param_name,
                         const Distribution& distribution, double value) override {
    if (auto failed = failure("set_trial_param")) return *failed;
    auto found = trials_.find(trial_id);
    if (found == trials_.end() || found->second.study_id != study_id) return Error(ErrorKind::kTrialNotFound);
    // Both maps are overwritten for a repeated name, so setting a param twice keeps the last
    // distribution and value.
    found->second.distributions.insert_or_assign(std::string(param_name), distribution);
    found->second.params.insert_or_assign(std::string(param_name), value);
    return ok_status();
  }
  Status set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override {
    if (auto failed = failure("set_trial_state_values")) return *failed;
    auto found = trials_.find(trial_id);
    if (found == trials_.end()) return Error(ErrorKind::kTrialNotFound);
    PersistedTrial& trial = found->second;
    if (trial.state.is_finished()) return Error(ErrorKind::kTrialAlreadyFinished);
    // The start time is kept only for a trial already running with one; waiting to running, or
    // running without a start, gets a new one.
    const bool started = trial.state.state() == TrialState::kRunning && trial.datetime_start;
    if (state_values.state() == TrialState::kRunning && !started) trial.datetime_start = TrialTime::now();
    // Cleared first, so a move back to an unfinished state leaves no stale completion time.
    trial.datetime_complete.reset();
    if (state_values.is_finished()) trial.datetime_complete = TrialTime::now();
    trial.state = std::move(state_values);
    return ok_status();
  }
  Status set_trial_intermediate_values(std::uint32_t trial_id,
                                       const std::unordered_map<std::uint32_t, double>& values) override {
    if (auto failed = failure("set_trial_intermediate_values")) return *failed;
    auto found = trials_.find(trial_id);
    if (found == trials_.end()) return Error(ErrorKind::kTrialNotFound);
    // Merges by step: given steps are overwritten, other steps are kept.
    for (const auto& [step, value] : values) found->second.intermediate_values.insert_or_assign(step, value);
    return ok_status();
  }
  Result<std::vector<PersistedStudy>> get_studies() override {
    if (auto failed = failure("get_studies")) return *failed;
    std::vector<PersistedStudy> studies;
    for (const auto& [id, study] : studies_) studies.push_back(study);
    return studies;
  }
  Result<PersistedStudy> get_study(std::uint32_t study_id) override {
    if (auto failed = failure("get_study")) return *failed;
    auto found = studies_.find(study_id);
    if (found == studies_.end()) return Error(ErrorKind::kStudyNotFound);
    return found->second;
  }
  Result<PersistedTrial> get_trial(std::uint32_t trial_id) override {
    if (auto failed = failure("get_trial")) return *failed;
    auto found = trials_.find(trial_id);
    if (found == trials_.end()) return Error(ErrorKind::kTrialNotFound);
    return found->second;
  }
  // A missing study and a missing key are told apart by their error kinds.
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override {
    if (auto failed = failure("get_study_attr")) return *failed;
    auto study = studies_.find(study_id);
    if (study == studies_.end()) return Error(ErrorKind::kStudyNotFound);
    auto found = study->second.attrs.find(key);
    if (found == study->second.attrs.end()) return Error(ErrorKind::kAttrNotFound);
    return found->second;
  }
  Status set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool reject_overwrite) override {
    if (auto failed = failure("set_study_attrs")) return *failed;
    auto study = studies_.find(study_id);
    if (study == studies_.end()) return Error(ErrorKind::kStudyNotFound);
    return write_attrs(study->second.attrs, std::move(attrs), reject_overwrite);
  }
  Status set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool reject_overwrite) override {
    if (auto failed = failure("set_trial_attrs")) return *failed;
    auto found = trials_.find(trial_id);
    if (found == trials_.end()) return Error(ErrorKind::kTrialNotFound);
    return write_attrs(found->second.attrs, std::move(attrs), reject_overwrite);
  }
  bool apply_discard() override { return apply_discard_; }
  Status discard_trials(const std::vector<std::uint32_t>& trial_ids) override {
    if (auto failed = failure("discard_trials")) return *failed;
    // Every id is checked before anything changes, so one unknown id leaves both discarded_ids and
    // the stamps untouched.
    for (std::uint32_t id : trial_ids) {
      if (!trials_.contains(id)) return Error(ErrorKind::kTrialNotFound);
    }
    discarded_ids.insert(discarded_ids.end(), trial_ids.begin(), trial_ids.end());
    for (std::uint32_t id : trial_ids) discard(id);
    return ok_status();
  }
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(std::uint32_t study_id,
                                                        const std::optional<std::string>& cursor) override {
    if (auto failed = failure("get_discarded_trials_diff")) return *failed;
    // An injected diff answers exactly one call and is cleared by the exchange; the store is not
    // consulted that time.
    if (next_discard_diff) return *std::exchange(next_discard_diff, std::nullopt);
    DiscardedTrialsDiff diff;
    for (const auto& [id, stamp] : discarded_at_) {
      const PersistedTrial& t = trials_.at(id);
      // Only stamps strictly below the cursor are skipped, so the trial whose stamp equals the
      // cursor comes back again. With stamps "0000000003" and "0000000005" and that second stamp
      // as cursor, only the second trial's number is returned.
      if (t.study_id != study_id || (cursor && stamp < *cursor)) continue;
      diff.numbers.push_back(t.number);
      // The cursor becomes the largest stamp returned; with nothing returned it stays unset.
      if (!diff.cursor || *diff.cursor < stamp) diff.cursor = stamp;
    }
    return diff;
  }
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t study_id,
                                                      const std::vector<std::uint32_t>& unfinished_numbers,
                                                      std::int32_t max_finished_number) override {
    if (auto failed = failure("get_trials_diff")) return *failed;
    // Recorded only after the failure check, so a failed call leaves no entry here.
    diff_requests.push_back({unfinished_numbers, max_finished_number});
    std::vector<PersistedTrial> out;
    for (const auto& [id, t] : trials_) {
      if (t.study_id != study_id || hidden.contains(id)) continue;
      if (apply_discard_ && !return_discarded && discarded_at_.contains(id)) continue;
      // Compared in 64 bits so a max of -1 returns every number. With max 2 and unfinished {1},
      // numbers 1, 3, 4 and up are returned.
      const bool above = static_cast<std::int64_t>(t.number) > max_finished_number;
      const bool listed =
          std::find(unfinished_numbers.begin(), unfinished_numbers.end(), t.number) != unfinished_numbers.end();
      if (above || listed) out.push_back(t);
    }
    return out;
  }
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     const std::optional<std::vector<TrialState>>& states) override {
    if (auto failed = failure("get_n_trials")) return *failed;
    if (!studies_.contains(study_id)) return Error(ErrorKind::kStudyNotFound);
    std::uint32_t n = 0;
    for (const auto& [id, t] : trials_) {
      if (t.study_id != study_id) continue;
      // No states returns all of the study's trials; an empty list counts none.
      if (!states || std::find(states->begin(), states->end(), t.state.state()) != states->end()) ++n;
    }
    return n;
  }

  // What each get_trials_diff was asked: (unfinished numbers, max finished number).
  std::vector<std::pair<std::vector<std::uint32_t>, std::int32_t>> diff_requests;
  // Ids from each successful discard_trials, in order, repeats included.
  std::vector<std::uint32_t> discarded_ids;

 private:
  std::optional<Error> failure(const std::string& op) {
    // Logged before the lookup, so failed calls appear in calls too.
    calls.push_back(op);
    auto found = fail_next.find(op);
    if (found == fail_next.end()) return std::nullopt;
    Error error = found->second;
    // Erased on use, so only the next call of that operation fails; later calls proceed normally.
    fail_next.erase(found);
    return error;
  }
  std::uint32_t next_number(std::uint32_t study_id) const {
    std::uint32_t n = 0;
    // Counts the study's trials across the whole shared store on each call, including those added
    // by other backends.
    for (const auto& [id, t] : trials_) n += t.study_id == study_id ? 1 : 0;
    return n;
  }
  static Status write_attrs(AttrMap& target, AttrMap attrs, bool reject_overwrite) {
    // All keys are checked before any write, so a refused overwrite changes nothing in target.
    if (reject_overwrite) {
      for (const auto& [key, value] : attrs) {
        if (target.contains(key)) return Error(ErrorKind::kAttrOverwriteNotAllowed);
      }
    }
    for (auto& [key, value] : attrs) target.insert_or_assign(key, std::move(value));
    return ok_status();
  }

  std::shared_ptr<FakeStore> store_;
  // These references bind to store_ in declaration order, so store_ must stay declared before
  // them.
  std::map<std::uint32_t, PersistedStudy>& studies_ = store_->studies;
  std::map<std::uint32_t, PersistedTrial>& trials_ = store_->trials;
  std::map<std::uint32_t, std::string>& discarded_at_ = store_->discarded_at;
  // Shared counters keep trial and study ids unique across every backend on the store.
  std::uint32_t& next_study_id_ = store_->next_study_id;
  std::uint32_t& next_trial_id_ = store_->next_trial_id;
  std::uint32_t& clock_ = store_->clock;
  bool apply_discard_;
};

}  // namespace corvane::testing_fakes
