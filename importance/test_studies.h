// Small studies for the importance tests: an in-memory study whose trials are written whole, either
// through the study's add_trial (checked like a user's) or straight into the storage (as any storage may
// hold them).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/in_memory_storage.h"
#include "core/random_sampler.h"
#include "core/study.h"

namespace corvane::importance_testing {

struct Param {
  std::string name;
  Distribution distribution;
  double value;
};

inline const Distribution kUnit = FloatDistribution{0.0, 1.0, std::nullopt, false};

class TestStudy {
 public:
  explicit TestStudy(std::vector<Direction> directions = {Direction::kMinimize})
      : storage_(InMemoryStorage::make_shared()),
        study_(*create_study("s", storage_, std::make_shared<RandomSampler>(), std::move(directions))) {}

  // A complete trial, added as a user adds one.
  void add(std::vector<double> values, const std::vector<Param>& params) {
    PersistedTrial trial = PersistedTrial::make(0, study_.study_id(), 0);
    trial.state = TrialStateValues::complete(std::move(values));
    for (const Param& p : params) {
      trial.params.emplace(p.name, p.value);
      trial.distributions.emplace(p.name, p.distribution);
    }
    Status added = study_.add_trial(std::move(trial));
    ASSERT_TRUE(added) << added.error().to_string();
  }

  // A trial in `state`, written into the storage without the study's checks.
  void add_raw(TrialStateValues state, const std::vector<Param>& params = {}) {
    auto storage = storage_->write();
    auto trial = storage->create_new_trial(study_.study_id());
    ASSERT_TRUE(trial);
    const std::uint32_t id = (*trial)->trial_id;
    for (const Param& p : params) ASSERT_TRUE(storage->set_trial_param(id, p.name, p.distribution, p.value));
    ASSERT_TRUE(storage->set_trial_state_values(id, std::move(state)));
  }

  const Study& study() const { return study_; }
  const SharedStorage& storage() const { return storage_; }

 private:
  SharedStorage storage_;
  Study study_;
};

}  // namespace corvane::importance_testing
