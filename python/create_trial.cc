#include "python/create_trial.h"

#include "core/datetime.h"
#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/trial_args.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

constexpr Param kParams[] = {
    {"state", kKeywordOnly | kOptional},         {"value", kKeywordOnly | kOptional},
    {"values", kKeywordOnly | kOptional},        {"params", kKeywordOnly | kOptional},
    {"distributions", kKeywordOnly | kOptional}, {"user_attrs", kKeywordOnly | kOptional},
    {"system_attrs", kKeywordOnly | kOptional},  {"intermediate_values", kKeywordOnly | kOptional},
};
constexpr Signature kSig("create_trial", kParams);

PyObject* create_trial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args a;
  TrialArgs t;
  if (!a.parse(kSig, args, nargs, kwnames) || !a.get(0, &t.state) || !a.get_optional(1, &t.value) ||
      !a.get_optional(2, &t.values) || !a.get_optional(3, &t.params) || !a.get_optional(4, &t.distributions) ||
      !a.get_optional(5, &t.user_attrs) || !a.get_optional(6, &t.system_attrs) ||
      !a.get_optional(7, &t.intermediate_values)) {
    return nullptr;
  }
  PersistedTrial trial;
  AttrMap label_attrs;
  if (!fill_trial(t, &trial, &label_attrs)) return nullptr;
  // One clock reading: a finished trial starts and completes at the same instant.
  std::string now = now_naive_utc();
  if (t.state != TrialState::kWaiting) trial.datetime_start = now;
  if (is_finished(t.state)) trial.datetime_complete = now;
  return owned_trial_to_py(std::move(trial), std::move(label_attrs)).release();
}

}  // namespace

PyMethodDef create_trial_def = {
    "create_trial", method<create_trial>(), METH_FASTCALL | METH_KEYWORDS,
    "create_trial(*, state=..., value=None, values=None, params=None, distributions=None, user_attrs=None, "
    "system_attrs=None, intermediate_values=None)\n--\n\n"
    "A trial record owned by the returned PersistedTrial, for Study.add_trial."};

}  // namespace corvane::py
