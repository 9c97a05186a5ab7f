// Test doubles shared by the trial and study tests: a sampler that records what it is asked and answers
// what the test sets, and a helper that poisons a lock the way a failing holder does.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sampler.h"

namespace corvane::testing_fakes {

class FakeSampler : public Sampler {
 public:
  // What the sampler answers.
  bool joint = false;
  ParamValues joint_values;
  double independent_value = 0.5;
  std::optional<Error> before_error;
  std::optional<Error> independent_error;
  std::optional<Error> joint_error;
  std::optional<Error> after_error;

  // What it was asked.
  std::vector<SamplerContext> before_calls;
  std::vector<std::string> independent_names;
  std::vector<SearchSpace> joint_spaces;
  std::vector<TrialStateValues> after_states;

  Status before_trial(const SamplerContext& context, SharedStorage) override {
    before_calls.push_back(context);
    if (before_error) return *before_error;
    return ok_status();
  }
  Result<double> sample_independent(const SamplerContext&, SharedStorage, std::string_view name,
                                    const Distribution&) override {
    independent_names.emplace_back(name);
    if (independent_error) return *independent_error;
    return independent_value;
  }
  bool support_joint_sampling() override { return joint; }
  Result<ParamValues> sample_joint(const SamplerContext&, SharedStorage, const SearchSpace& space) override {
    joint_spaces.push_back(space);
    if (joint_error) return *joint_error;
    return joint_values;
  }
  Status after_trial(const SamplerContext&, SharedStorage, const TrialStateValues& state) override {
    after_states.push_back(state);
    if (after_error) return *after_error;
    return ok_status();
  }
};

// Leaves `lock` poisoned: a holder of its write side exits by an exception.
template <typename LockT>
void poison(LockT& lock) {
  try {
    auto guard = lock.write();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace corvane::testing_fakes
