// Draws every parameter independently and uniformly from its distribution, ignoring earlier trials.
// Also the start-up sampler of TPE and the independent sampler of CMA-ES.
//
// Thread safety: draws are serialised by the generator's mutex; single-valued distributions are
// answered without it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/rng.h"
#include "core/rw_lock.h"
#include "core/sampler.h"

namespace corvane {

class RandomSampler : public Sampler {
 public:
  // Starts from the all-zero key, so unseeded samplers draw the same sequence in every process.
  RandomSampler() = default;
  explicit RandomSampler(Rng rng) : rng_(std::move(rng)) {}
  static std::shared_ptr<RandomSampler> seed_from_u64(std::uint64_t seed);

  Status before_trial(const SamplerContext&, SharedStorage) override { return ok_status(); }
  Result<double> sample_independent(const SamplerContext& context, SharedStorage storage, std::string_view param_name,
                                    const Distribution& distribution) override;
  bool support_joint_sampling() override { return false; }
  // Never called: joint sampling is not supported. A call is an internal fault.
  Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                   const SearchSpace& search_space) override;
  Status after_trial(const SamplerContext&, SharedStorage, const TrialStateValues&) override { return ok_status(); }

  // One draw from `distribution` with this sampler's generator.
  Result<double> sample(const Distribution& distribution);

 private:
  Mutex<Rng> rng_;
};

// One uniform draw of an internal value from `distribution` with `rng`, which the caller owns.
// kSamplerError, naming the distribution, when it has nothing to draw from: when sampling_fault
// (core/distribution.h) finds fault with it.
// REQUIRES: the distribution is not single-valued (callers answer those without drawing).
Result<double> sample_uniform(Rng& rng, const Distribution& distribution);

// Whether sample_uniform draws from the distribution's range rather than refusing it. Samplers that model
// a range (TPE) leave the others to sample_uniform. REQUIRES: the distribution is not single-valued.
bool draws_from_range(const Distribution& distribution);

}  // namespace corvane
