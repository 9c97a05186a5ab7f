// The sampler interface, and the context handed to every sampler call.
//
// A sampler is shared without an outer lock: several studies and threads may call it at once, so each
// implementation guards its own mutable state. The storage handle passed in is the study's; the caller
// does not hold its lock, and a sampler that reads the storage locks it itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/storage.h"
#include "core/values.h"

namespace corvane {

struct SamplerContext {
  std::vector<Direction> directions;
  std::uint32_t study_id = 0;
  std::uint32_t trial_number = 0;
  std::uint32_t trial_id = 0;
};

// Parameter name to internal value.
using ParamValues = std::map<std::string, double>;

class Sampler {
 public:
  virtual ~Sampler() = default;

  // Once per trial, after the trial is running.
  virtual Status before_trial(const SamplerContext& context, SharedStorage storage) = 0;
  // For a parameter that has neither a fixed nor a jointly sampled value.
  virtual Result<double> sample_independent(const SamplerContext& context, SharedStorage storage,
                                            std::string_view param_name, const Distribution& distribution) = 0;
  virtual bool support_joint_sampling() = 0;
  // Only called when support_joint_sampling() is true, with the study's joint search space.
  virtual Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                           const SearchSpace& search_space) = 0;
  // At tell, before the new state is written.
  virtual Status after_trial(const SamplerContext& context, SharedStorage storage,
                             const TrialStateValues& state_values) = 0;
};

using SharedSampler = std::shared_ptr<Sampler>;

}  // namespace corvane
