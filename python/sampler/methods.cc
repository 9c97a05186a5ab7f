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

Raised core_failed(const char* prefix, const Error& error) {
  return raise(PyExc_RuntimeError, prefix + error.to_string());
}

// A search space whose values are Distribution objects; their category labels are not passed on.
bool search_space_from_py(const Args& a, std::size_t i, SearchSpace* out) {
  std::map<std::string, PyDistribution> given;
  if (!a.get(i, &given)) return false;
  for (auto& [name, distribution] : given) out->emplace(name, distribution.distribution);
  return true;
}

// The final state as the core receives it: values count only with COMPLETE, where they are required.
bool state_values(TrialState state, const std::optional<std::vector<double>>& values, TrialStateValues* out) {
  if (state == TrialState::kComplete && !values) {
    return raise(PyExc_RuntimeError, "values must be specified when state is COMPLETE");
  }
  return state_values_from_py(state, std::nullopt, values, out);
}

constexpr Param kBeforeTrialParams[] = {{"ctx"}, {"storage"}};
constexpr Signature kBeforeTrialSig("before_trial", kBeforeTrialParams);
constexpr Param kSampleIndependentParams[] = {{"ctx"}, {"storage"}, {"name"}, {"distribution"}};
constexpr Signature kSampleIndependentSig("sample_independent", kSampleIndependentParams);
constexpr Param kSampleJointParams[] = {{"ctx"}, {"storage"}, {"search_space"}};
constexpr Signature kSampleJointSig("sample_joint", kSampleJointParams);
constexpr Param kAfterTrialParams[] = {{"ctx"}, {"storage"}, {"state"}, {"values", kOptional}};
constexpr Signature kAfterTrialSig("after_trial", kAfterTrialParams);

constexpr std::size_t kStorage = 1;  // the storage's position in every signature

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
  Args a;
  SamplerContext ctx;
  if (!a.parse(kBeforeTrialSig, args, nargs, kwnames) || !a.get(0, &ctx)) return nullptr;
  if constexpr (Full) {
    std::optional<SharedStorage> storage = extract_storage(a[kStorage]);
    if (!storage) return nullptr;
    Status done = detached([&] { return core_sampler(self)->before_trial(ctx, std::move(*storage)); });
    if (!done) return core_failed("Failed to call before_trial: ", done.error());
  }
  Py_RETURN_NONE;
}

PyObject* sample_independent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  SamplerContext ctx;
  std::string name;
  PyDistribution distribution{CategoricalDistribution{0}, std::nullopt};
  if (!a.parse(kSampleIndependentSig, args, nargs, kwnames) || !a.get(0, &ctx) || !a.get(2, &name) ||
      !a.get(3, &distribution)) {
    return nullptr;
  }
  std::optional<SharedStorage> storage = extract_storage(a[kStorage]);
  if (!storage) return nullptr;
  Result<double> value = detached([&] {
    return core_sampler(self)->sample_independent(ctx, std::move(*storage), name, distribution.distribution);
  });
  if (!value) return core_failed("Failed to sample independent: ", value.error());
  return to_py(*value).release();
}

template <bool Full, bool ErrorsByKind>
PyObject* sample_joint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  SamplerContext ctx;
  SearchSpace search_space;
  if (!a.parse(kSampleJointSig, args, nargs, kwnames) || !a.get(0, &ctx) ||
      !search_space_from_py(a, 2, &search_space)) {
    return nullptr;
  }
  if constexpr (!Full) {
    return PyDict_New();
  } else {
    std::optional<SharedStorage> storage = extract_storage(a[kStorage]);
    if (!storage) return nullptr;
    Result<ParamValues> values =
        detached([&] { return core_sampler(self)->sample_joint(ctx, std::move(*storage), search_space); });
    if (!values) {
      if constexpr (ErrorsByKind) return raise_error(values.error());
      return core_failed("Failed to sample joint: ", values.error());
    }
    return dict_of(*values, [](double v) { return to_py(v); }).release();
  }
}

template <bool Full>
PyObject* after_trial(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  SamplerContext ctx;
  TrialState state = TrialState::kRunning;
  std::optional<std::vector<double>> values;
  if (!a.parse(kAfterTrialSig, args, nargs, kwnames) || !a.get(0, &ctx) || !a.get(2, &state) ||
      !a.get_optional(3, &values)) {
    return nullptr;
  }
  if constexpr (Full) {
    std::optional<SharedStorage> storage = extract_storage(a[kStorage]);
    TrialStateValues final_state = TrialStateValues::running();
    if (!storage || !state_values(state, values, &final_state)) return nullptr;
    Status done = detached([&] { return core_sampler(self)->after_trial(ctx, std::move(*storage), final_state); });
    if (!done) return core_failed("Failed to call after_trial: ", done.error());
  }
  Py_RETURN_NONE;
}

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
