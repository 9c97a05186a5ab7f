// Trials built from Python arguments: the conversions shared by the PersistedTrial constructor and
// the module function create_trial.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/attr.h"
#include "core/record.h"
#include "core/values.h"
#include "python/binding/convert.h"
#include "python/distribution.h"

namespace corvane::py {

using PyDistributionMap = std::unordered_map<std::string, PyDistribution>;
using TextMap = std::unordered_map<std::string, std::string>;

// The converted arguments; absent ones are left empty. `params` is kept as the caller's dict, walked
// only once the distributions are known.
struct TrialArgs {
  TrialState state = TrialState::kComplete;
  std::optional<double> value;
  std::optional<std::vector<double>> values;
  std::optional<BorrowedDict> params;
  std::optional<PyDistributionMap> distributions;
  std::optional<TextMap> user_attrs;
  std::optional<TextMap> system_attrs;
  std::optional<std::unordered_map<std::uint32_t, double>> intermediate_values;
};

// The state with its values: a single value counts as a list of one; COMPLETE keeps the list (any
// length), every other state drops it. ValueError "value and values must not be specified at the same
// time", then "value or values must be specified when state is COMPLETE".
bool state_values_from_py(TrialState state, const std::optional<double>& value,
                          const std::optional<std::vector<double>>& values, TrialStateValues* out);

// The internal value of each entry of `params` (a dict, or null for none), walked in the dict's order:
// floats by float(), integers as 64-bit integers, categorical values as the index of the first equal
// choice of their distribution. ValueError "Parameter '{}' is not found in distributions.",
// "categorical distributions must include choices", "Failed to convert parameter value: {}".
bool build_params(PyObject* params, const PyDistributionMap& distributions, TrialParams* out);

// The user and system attributes in one map, every name interned.
AttrMap build_trial_attrs(const TextMap& user_attrs, const TextMap& system_attrs);

// The study attributes "category_labels:{name}:{index}" of every distribution that carries choices.
AttrMap study_attrs_from_distributions(const PyDistributionMap& distributions);

// Everything of `args` but ids and timestamps into `trial`, and the category-label attributes into
// `label_attrs`, checking in the order above. False with the Python error set.
bool fill_trial(const TrialArgs& args, PersistedTrial* trial, AttrMap* label_attrs);

}  // namespace corvane::py
