/*
 * Converts the Python-side arguments of a new trial into a PersistedTrial. `fill_trial` runs the
 * steps in a fixed order: the state and its values, then the category-label study attributes, then
 * the parameters checked against the distributions, then the distributions, intermediate values
 * and attributes. Each step returns false on the first Python error it sets, and the later steps
 * are then skipped. `internal_value` maps one external value to the stored double: the float
 * value, the integer widened to double, or the index of a categorical choice.
 */
#include "python/trial_args.h"

#include <string>

#include "python/binding/py_error.h"
#include "python/category_label.h"

namespace corvane::py {
namespace {

bool conversion_failed() {
  return raise(PyExc_ValueError, "Failed to convert parameter value: " + take_error_display());
}

// The internal value of one external parameter value under `distribution`.
bool internal_value(PyObject* value, const PyDistribution& distribution, double* out) {
  if (distribution.distribution.as_float() != nullptr) {
    // On failure the conversion error is replaced by the ValueError "Failed to convert parameter
    // value: …", which carries the original error's text.
    return from_py(value, out) || conversion_failed();
  }
  if (distribution.distribution.as_int() != nullptr) {
    std::int64_t v = 0;
    if (!from_py(value, &v)) return conversion_failed();
    *out = static_cast<double>(v);
    return true;
  }
  // This branch is reached only when the distribution is neither float nor int, so it is treated
  // as categorical and needs its labels.
  if (!distribution.category_labels) return raise(PyExc_ValueError, "categorical distributions must include choices");
  CategoryLabel label = CategoryLabel::none();
  if (!from_py(value, &label)) return false;
  const std::vector<CategoryLabel>& choices = *distribution.category_labels;
  // The first equal choice wins. With choices ["a", "b", "a"], the value "a" gives 0.
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i] == label) {
      *out = static_cast<double>(i);
      return true;
    }
  }
  // Raised first so that conversion_failed folds this message into the final "Failed to convert
  // parameter value: …" error.
  raise(PyExc_ValueError, "parameter value is not contained in the categorical distribution");
  return conversion_failed();
}

}  // namespace

bool state_values_from_py(TrialState state, const std::optional<double>& value,
                          const std::optional<std::vector<double>>& values, TrialStateValues* out) {
  // This check runs before the state is looked at, so giving both is refused even for states that
  // would drop the values.
  if (value && values) return raise(PyExc_ValueError, "value and values must not be specified at the same time");
  // Every state except COMPLETE drops any value or values it was given.
  switch (state) {
    case TrialState::kRunning: *out = TrialStateValues::running(); return true;
    case TrialState::kPruned: *out = TrialStateValues::pruned(); return true;
    case TrialState::kWaiting: *out = TrialStateValues::waiting(); return true;
    case TrialState::kFail: *out = TrialStateValues::fail(); return true;
    case TrialState::kComplete: break;
  }
  if (value) {
    *out = TrialStateValues::complete({*value});
  } else if (values) {
    *out = TrialStateValues::complete(*values);
  } else {
    return raise(PyExc_ValueError, "value or values must be specified when state is COMPLETE");
  }
  return true;
}

bool build_params(PyObject* params, const PyDistributionMap& distributions, TrialParams* out) {
  out->clear();
  // A null dict stands for no parameters, so the result is empty rather than an error.
  if (params == nullptr) return true;
  return for_each_dict_item(params, [&](PyObject* key, PyObject* value) {
    std::string name;
    if (!from_py(key, &name)) return false;
    auto it = distributions.find(name);
    if (it == distributions.end()) {
      // Each dict entry must name a known distribution. Returning false stops the walk with this
      // error set.
      return bool(raise(PyExc_ValueError, "Parameter '" + name + "' is not found in distributions."));
    }
    double internal = 0;
    if (!internal_value(value, it->second, &internal)) return false;
    (*out)[name] = internal;
    return true;
  });
}

// The user and system keys come from different AttrKey kinds, so a name used in both maps gives
// two entries.
AttrMap build_trial_attrs(const TextMap& user_attrs, const TextMap& system_attrs) {
  AttrMap attrs;
  attrs.reserve(user_attrs.size() + system_attrs.size());
  for (const auto& [name, value] : user_attrs) attrs.emplace(AttrKey::user(name), value);
  for (const auto& [name, value] : system_attrs) attrs.emplace(AttrKey::system(name), value);
  return attrs;
}

AttrMap study_attrs_from_distributions(const PyDistributionMap& distributions) {
  AttrMap attrs;
  for (const auto& [name, d] : distributions) {
    if (d.category_labels) attrs.merge(category_labels_to_attrs(name, *d.category_labels));
  }
  return attrs;
}

// `label_attrs` is written before the parameters are checked, so it is already overwritten when
// build_params fails.
bool fill_trial(const TrialArgs& args, PersistedTrial* trial, AttrMap* label_attrs) {
  if (!state_values_from_py(args.state, args.value, args.values, &trial->state)) return false;
  // Missing distributions act as an empty map, so any given parameter then fails with "not found
  // in distributions".
  static const PyDistributionMap kNone;
  const PyDistributionMap& distributions = args.distributions ? *args.distributions : kNone;
  *label_attrs = study_attrs_from_distributions(distributions);
  if (!build_params(args.params ? args.params->dict : nullptr, distributions, &trial->params)) return false;
  trial->distributions.clear();
  for (const auto& [name, d] : distributions) trial->distributions.emplace(name, d.distribution);
  // When no intermediate values are given, the trial keeps the ones it already had.
  if (args.intermediate_values) trial->intermediate_values = *args.intermediate_values;
  static const TextMap kNoAttrs;
  trial->attrs = build_trial_attrs(args.user_attrs ? *args.user_attrs : kNoAttrs,
                                   args.system_attrs ? *args.system_attrs : kNoAttrs);
  return true;
}

}  // namespace corvane::py
