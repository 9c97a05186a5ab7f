/*
 * Implements the create_trial module function. Its keyword-only arguments are parsed into
 * TrialArgs, and fill_trial turns them into a record plus label attributes. The record is stamped
 * with one clock reading according to its state and then validated. It is returned inside a Python
 * PersistedTrial that owns it.
 */
#include "python/create_trial.h"

#include <string>
#include <utility>

#include "core/datetime.h"
#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/exception.h"
#include "python/persisted_trial.h"
#include "python/trial_args.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// The state defaults to COMPLETE, which the text signature cannot spell as a plain value.
constexpr Param kParams[] = {
    {"state", kKeywordOnly | kOptional, "..."},          {"value", kKeywordOnly | kOptional, "None"},
    {"values", kKeywordOnly | kOptional, "None"},        {"params", kKeywordOnly | kOptional, "None"},
    {"distributions", kKeywordOnly | kOptional, "None"}, {"user_attrs", kKeywordOnly | kOptional, "None"},
    {"system_attrs", kKeywordOnly | kOptional, "None"},  {"intermediate_values", kKeywordOnly | kOptional, "None"},
};
constexpr Signature kSig("create_trial", kParams);

PyObject* create_trial(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The chain stops at the first parse or conversion that fails, with that failure's Python error
  // set, and nullptr is returned.
  NamedArgs<kSig> a;
  TrialArgs t;
  if (!a.parse(args, nargs, kwnames) || !a.get<"state">(&t.state) || !a.get_optional<"value">(&t.value) ||
      !a.get_optional<"values">(&t.values) || !a.get_optional<"params">(&t.params) ||
      !a.get_optional<"distributions">(&t.distributions) || !a.get_optional<"user_attrs">(&t.user_attrs) ||
      !a.get_optional<"system_attrs">(&t.system_attrs) ||
      !a.get_optional<"intermediate_values">(&t.intermediate_values)) {
    return nullptr;
  }
  PersistedTrial trial;
  AttrMap label_attrs;
  if (!fill_trial(t, &trial, &label_attrs)) return nullptr;
  // One clock reading: a finished trial starts and completes at the same instant.
  std::string now = now_naive_utc();
  // A waiting trial has not started, so it gets no start time. A running trial gets a start time
  // but no completion time.
  if (t.state != TrialState::kWaiting) trial.datetime_start = now;
  if (is_finished(t.state)) trial.datetime_complete = now;
  // A record that fails its own validation is refused with the core's error instead of being
  // returned.
  if (Status valid = trial.validate(); !valid) return raise_error(valid.error());
  // release hands the new reference to the interpreter as the function's result.
  return persisted_trial_to_py(PyPersistedTrial::owned(std::move(trial), std::move(label_attrs))).release();
}

}  // namespace

// Combines the function, its signature and its docstring into the entry that the module's method
// table registers.
PyMethodDef create_trial_def =
    method_def<create_trial, kSig, "A trial record owned by the returned PersistedTrial, for Study.add_trial.">();

}  // namespace corvane::py
