// Test fixture: studies in an in-memory storage filled with trials of given states, values, parameters
// and constraints.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/in_memory_storage.h"
#include "core/trial.h"

namespace corvane::tpe_test {

// Describes one trial for add_trial; `values` are used only when `state` is kComplete, and the
// other states ignore them.
struct TrialSetup {
  TrialState state = TrialState::kComplete;
  std::vector<double> values = {};
  std::map<std::string, double> params = {};  // each on Float [-100, 100]
  std::map<std::string, double> constraints = {};
};

// Every objective of the new study is minimized.
inline std::uint32_t create_study(const SharedStorage& storage, std::size_t n_objectives = 1) {
  auto guard = storage->write();
  // The counter is shared by every call in the process, so each study gets a distinct name even
  // when several tests use one storage.
  static int counter = 0;
  auto study = guard->create_new_study("study" + std::to_string(counter++),
                                       std::vector<Direction>(n_objectives, Direction::kMinimize));
  EXPECT_TRUE(study.ok());
  return (*study)->study_id;
}

// Adds the trial and returns its id.
inline std::uint32_t add_trial(const SharedStorage& storage, std::uint32_t study_id, const TrialSetup& setup) {
  auto guard = storage->write();
  auto trial = guard->create_new_trial(study_id);
  EXPECT_TRUE(trial.ok());
  const std::uint32_t id = (*trial)->trial_id;
  for (const auto& [name, value] : setup.params) {
    // Every parameter gets the same float distribution, so a test's values must lie in [-100,
    // 100].
    EXPECT_TRUE(guard->set_trial_param(id, name, FloatDistribution{-100, 100, std::nullopt, false}, value).ok());
  }
  AttrMap attrs;
  for (const auto& [name, value] : setup.constraints) {
    // Each constraint becomes a system attribute keyed "constraints:<name>", holding
    // constraint_text of its value.
    attrs.emplace(AttrKey::system("constraints:" + name), constraint_text(value));
  }
  // Called even with no constraints, passing an empty map and allowing overwrites.
  EXPECT_TRUE(guard->set_trial_attrs(id, std::move(attrs), false).ok());
  // The state is set last, after the parameters and attributes, since those writes go into a trial
  // that is not yet finished; kRunning leaves the trial as create_new_trial made it.
  switch (setup.state) {
    case TrialState::kComplete:
      EXPECT_TRUE(guard->set_trial_state_values(id, TrialStateValues::complete(setup.values)).ok());
      break;
    case TrialState::kPruned: EXPECT_TRUE(guard->set_trial_state_values(id, TrialStateValues::pruned()).ok()); break;
    case TrialState::kFail: EXPECT_TRUE(guard->set_trial_state_values(id, TrialStateValues::fail()).ok()); break;
    case TrialState::kWaiting: EXPECT_TRUE(guard->set_trial_state_values(id, TrialStateValues::waiting()).ok()); break;
    case TrialState::kRunning: break;
  }
  return id;
}

// Completes a trial left unfinished, such as one added as kRunning, with the given values.
inline void finish(const SharedStorage& storage, std::uint32_t trial_id, std::vector<double> values) {
  EXPECT_TRUE(storage->write()->set_trial_state_values(trial_id, TrialStateValues::complete(std::move(values))).ok());
}

// Marks the storage's lock as failed, as a holder that threw would.
inline void poison(const SharedStorage& storage) {
  // The write guard must still be alive while the exception unwinds; catching the int keeps it
  // from reaching the test.
  try {
    auto guard = storage->write();
    throw 1;
  } catch (int) {
  }
}

}  // namespace corvane::tpe_test
