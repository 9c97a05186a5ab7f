// The optimizer of one study's CMA-ES run, an instance of the Python package `cmaes`'s class CMA, and
// what the CMA-ES sampler keeps beside it between joint samples. The strategy itself is the package's:
// this record only builds the optimizer and passes points and values in and out.
//
// Points are coordinates in the unit box of `transform`, one per numeric parameter in name order.
//
// Thread safety: none of its own. The sampler holds its state lock around every use, so the optimizer
// is never entered by two threads at once. The Python calls attach to the interpreter themselves; the
// caller holds neither the interpreter nor a storage lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/transform.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

// A point of the unit box and its objective value in minimisation form.
using CmaEsSolution = std::pair<std::vector<double>, double>;

struct CmaEsSamplerState {
  CmaEsSamplerState(std::optional<std::uint64_t> seed_value, std::optional<std::uint64_t> popsize_value)
      : seed(seed_value), popsize(popsize_value) {}
  CmaEsSamplerState(const CmaEsSamplerState&) = delete;
  CmaEsSamplerState& operator=(const CmaEsSamplerState&) = delete;
  // Drops the optimizer attached to the interpreter, from any thread.
  ~CmaEsSamplerState();

  // Builds the transform of `numeric_space` and the optimizer over its unit box:
  //   cmaes.CMA(mean=numpy.array([0.5] * n), sigma=1/6, bounds=numpy.array([[0.0, 1.0]] * n),
  //             n_max_resampling=10 * n[, seed=seed][, population_size=popsize])
  // and reads back its population_size. kMissingDependency when numpy or cmaes cannot be imported,
  // kSamplerError for any other Python failure, the transform's own error otherwise; nothing is stored
  // on failure. REQUIRES: not built yet; `numeric_space` holds no categorical parameter.
  Status build(const SearchSpace& numeric_space);
  bool built() const { return static_cast<bool>(optimizer); }

  // optimizer.ask().tolist() as doubles. kSamplerError for a Python failure or a result that is not a
  // sequence of numbers; kUnexpected without an optimizer.
  Result<std::vector<double>> ask() const;
  // optimizer.tell([(point, value), ...]) with the solutions in order. kSamplerError for a Python
  // failure; kUnexpected without an optimizer.
  Status tell(const std::vector<CmaEsSolution>& solutions) const;

  const std::optional<std::uint64_t> seed;
  const std::optional<std::uint64_t> popsize;
  // The following are set together by build and then kept.
  std::optional<std::uint64_t> population_size;  // read back from the optimizer
  std::optional<SearchSpaceTransform> transform;
  std::optional<SearchSpace> search_space;  // the numeric space the optimizer was built for
  PyRef optimizer;
  // Trials that received a joint sample and were neither told nor found finished for good, in ask order.
  std::vector<std::uint32_t> pending_trial_ids;
};

}  // namespace corvane::py
