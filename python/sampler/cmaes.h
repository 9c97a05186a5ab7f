// CMA-ES for continuous single-objective studies: the core sampler CmaEsSampler, which drives the Python
// package `cmaes` through CmaEsSamplerState, and the Python class CmaEsSampler over it.
//
// The optimizer works in the unit box of the numeric joint search space. It is built at the first joint
// sample over a non-empty numeric space and kept for the sampler's life; a later joint sample over
// another numeric space is empty, so every parameter is then drawn independently. Categorical parameters
// and everything outside a joint sample come from an embedded random sampler seeded from the same seed.
//
// Each study has its own optimizer and pending trials, keyed by its storage (held weakly) and study id,
// so one sampler object serves several studies as if each had it alone. A study's finished proposals are
// told a full population at a time, in the order they were asked: running trials wait for a later tell,
// and trials that can never be told (pruned, failed, without the space's parameters, or with a NaN value
// or a parameter value the space does not hold, as another program may store) are discarded with the told
// ones.
//
// Thread safety: one mutex serialises the joint samples of all studies of a sampler, Python calls
// included; independent samples take only the random sampler's own lock. Lock order: the state mutex,
// then the storage lock (read side for the scan, write side for the discard, never both) or the
// interpreter, never both together.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/random_sampler.h"
#include "core/rw_lock.h"
#include "core/sampler.h"
#include "python/sampler/cmaes_state.h"
#include "sampler/study_key.h"

namespace corvane::py {

class CmaEsSampler : public Sampler {
 public:
  // REQUIRES: seed (when given) fits the package's 32-bit seeds; popsize (when given) is at least 2.
  CmaEsSampler(std::optional<std::uint64_t> seed, std::optional<std::uint64_t> popsize);

  Status before_trial(const SamplerContext&, SharedStorage) override { return ok_status(); }
  Result<double> sample_independent(const SamplerContext& context, SharedStorage storage, std::string_view param_name,
                                    const Distribution& distribution) override;
  bool support_joint_sampling() override { return true; }
  // An empty map when the space has no numeric parameter or differs from the one the study's optimizer
  // was built for. kUnsupportedMultiObjective for a context with other than one direction.
  Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                   const SearchSpace& search_space) override;
  Status after_trial(const SamplerContext&, SharedStorage, const TrialStateValues&) override { return ok_status(); }

 private:
  struct StudyState {
    StudyKey study;
    CmaEsSamplerState state;
  };

  // Tells the study's finished proposals once a full population of them is complete.
  Status tell_finished(CmaEsSamplerState& state, RwLock<Storage>& storage, Direction direction);

  const std::optional<std::uint64_t> seed_;
  const std::optional<std::uint64_t> popsize_;
  Mutex<std::vector<std::unique_ptr<StudyState>>> states_;  // states of studies whose storage lives
  std::shared_ptr<RandomSampler> random_;
};

PyTypeObject* cmaes_sampler_type();

}  // namespace corvane::py
