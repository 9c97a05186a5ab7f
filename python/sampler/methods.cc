/*
 * Implements the four hooks shared by the built-in sampler classes as fastcall functions. Each one
 * parses its named arguments, converts the storage and runs the core sampler with the interpreter
 * released. The Full flag selects between this working form and the skipped form, which returns
 * None or an empty dict. ErrorsByKind chooses how sample_joint raises a core error. Only the
 * instantiations listed at the end exist, and sampler_methods picks among them from the
 * SkippedHooks bits.
 */
#include "python/sampler/methods.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/distribution.h"
#include "python/exception.h"
#include "python/sampler/context.h"
#include "python/storage/arguments.h"
#include "python/trial_args.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace sampler_methods_detail {
namespace {

// A search space whose values are Distribution objects; their category labels are not passed on.
bool search_space_from_py(const NamedArgs<kSampleJointSig>& a, SearchSpace* out) {
  std::map<std::string, PyDistribution> given;
  if (!a.get<"search_space">(&given)) return false;
  for (auto& [name, distribution] : given) out->emplace(name, distribution.distribution);
  return true;
}

// The final state as the core receives it: values count only with COMPLETE, where they are required.
bool state_values(TrialState state, const std::optional<std::vector<double>>& values, TrialStateValues* out) {
  // The Python caller gets this RuntimeError before the core is called. Only a COMPLETE state
  // needs values.
  if (state == TrialState::kComplete && !values) {
    return raise(PyExc_RuntimeError, "values must be specified when state is COMPLETE");
  }
  return state_values_from_py(state, std::nullopt, values, out);
}

PyObject* get_support_joint_sampling(PyObject* self, void*) {
  return to_py(core_sampler(self)->support_joint_sampling()).release();
}

PyGetSetDef kGetSet[] = {
    {"support_joint_sampling", sealed<get_support_joint_sampling>, nullptr,
     "Whether the sampler draws the joint search space in one go.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

template <bool Full>
PyObject* before_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kBeforeTrialSig> a;
  SamplerContext ctx;
  if (!a.parse(args, nargs, kwnames) || !a.get<"ctx">(&ctx)) return nullptr;
  if constexpr (Full) {
    // The storage is moved into the core call, so each call extracts its own.
    std::optional<SharedStorage> storage = extract_storage(a.arg<"storage">());
    if (!storage) return nullptr;
    // Only the core call runs with the interpreter released; every argument was converted into a
    // C++ value while it was held.
    Status done = detached([&] { return core_sampler(self)->before_trial(ctx, std::move(*storage)); });
    if (!done) return raise_error_prefixed("Failed to call before_trial", done.error());
  }
  Py_RETURN_NONE;
}

PyObject* sample_independent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSampleIndependentSig> a;
  SamplerContext ctx;
  std::string name;
  PyDistribution distribution{CategoricalDistribution{0}, std::nullopt};
  if (!a.parse(args, nargs, kwnames) || !a.get<"ctx">(&ctx) || !a.get<"name">(&name) ||
      !a.get<"distribution">(&distribution)) {
    return nullptr;
  }
  std::optional<SharedStorage> storage = extract_storage(a.arg<"storage">());
  if (!storage) return nullptr;
  Result<double> value = detached([&] {
    return core_sampler(self)->sample_independent(ctx, std::move(*storage), name, distribution.distribution);
  });
  if (!value) return raise_error_prefixed("Failed to sample independent", value.error());
  return to_py(*value).release();
}

template <bool Full, bool ErrorsByKind>
PyObject* sample_joint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSampleJointSig> a;
  SamplerContext ctx;
  SearchSpace search_space;
  if (!a.parse(args, nargs, kwnames) || !a.get<"ctx">(&ctx) || !search_space_from_py(a, &search_space)) {
    return nullptr;
  }
  if constexpr (!Full) {
    // A new empty dict, or null with the allocation error set.
    return PyDict_New();
  } else {
    std::optional<SharedStorage> storage = extract_storage(a.arg<"storage">());
    if (!storage) return nullptr;
    Result<ParamValues> values =
        detached([&] { return core_sampler(self)->sample_joint(ctx, std::move(*storage), search_space); });
    if (!values) {
      // With ErrorsByKind, the exception type follows the error's kind, and the prefixed
      // RuntimeError below is never reached.
      if constexpr (ErrorsByKind) return raise_error(values.error());
      return raise_error_prefixed("Failed to sample joint", values.error());
    }
    // The joint sample is returned as a dict of floats keyed by parameter name.
    return dict_of(*values, [](double v) { return to_py(v); }).release();
  }
}

template <bool Full>
PyObject* after_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kAfterTrialSig> a;
  SamplerContext ctx;
  TrialState state = TrialState::kRunning;
  std::optional<std::vector<double>> values;
  if (!a.parse(args, nargs, kwnames) || !a.get<"ctx">(&ctx) || !a.get<"state">(&state) ||
      !a.get_optional<"values">(&values)) {
    return nullptr;
  }
  if constexpr (Full) {
    std::optional<SharedStorage> storage = extract_storage(a.arg<"storage">());
    TrialStateValues final_state = TrialStateValues::running();
    // The storage is checked first, so an unusable storage raises its own error even for a
    // COMPLETE call without values.
    if (!storage || !state_values(state, values, &final_state)) return nullptr;
    Status done = detached([&] { return core_sampler(self)->after_trial(ctx, std::move(*storage), final_state); });
    if (!done) return raise_error_prefixed("Failed to call after_trial", done.error());
  }
  Py_RETURN_NONE;
}

// The header only declares these templates, so each combination that sampler_methods selects must
// be listed here, or the class fails to link.
template PyObject* before_trial<true>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* before_trial<false>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* sample_joint<true, false>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* sample_joint<true, true>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* sample_joint<false, false>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* after_trial<true>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template PyObject* after_trial<false>(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace sampler_methods_detail

PyGetSetDef* sampler_getset() { return sampler_methods_detail::kGetSet; }

}  // namespace corvane::py
