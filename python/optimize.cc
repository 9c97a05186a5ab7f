#include "python/optimize.h"

#include <string>
#include <utility>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/binding/sealed.h"
#include "python/binding/stop_request.h"
#include "python/exception.h"
#include "python/objective_result.h"
#include "python/study_record.h"
#include "python/trial.h"

namespace corvane::py {
namespace {

constexpr std::string_view kBadCatch =
    "The catch argument must be an exception class or an iterable of exception classes.";

// Whether `cls` is a class deriving from BaseException; -1 with the error of a failing subclass test.
int is_exception_class(PyObject* cls) {
  if (!PyType_Check(cls)) return 0;
  return PyObject_IsSubclass(cls, PyExc_BaseException);
}

// The exception classes of optimize's `catch` argument (null for none): one class, or any iterable of
// classes. False with the Python error set.
bool catch_classes_from_py(PyObject* o, std::vector<PyRef>* out) {
  if (o == nullptr) return true;
  int single = is_exception_class(o);
  if (single < 0) return false;
  if (single == 1) {
    out->push_back(PyRef::new_ref(o));
    return true;
  }
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    int ok = is_exception_class(item.get());
    if (ok < 0) return false;
    if (ok == 0) return raise(PyExc_TypeError, kBadCatch);
    out->push_back(std::move(item));
  }
  return !PyErr_Occurred();
}

// The state a trial ends in when its objective raised `exception` (already taken): pruned for
// TrialPruned, failed otherwise. `exception` is left null when it is swallowed (pruned, or of a catch
// class) and kept for re-raising after the tell otherwise.
void judge_exception(PyRef* exception, const std::vector<PyRef>& catch_classes, TrialStateValues* state) {
  *state = TrialStateValues::fail();
  PyObject* pruned = imported_exception(ImportedException::kTrialPruned);
  if (pruned == nullptr) {
    *exception = take_exception();  // the failed lookup is what the caller must see
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception->get()));
  if (PyErr_GivenExceptionMatches(type, pruned)) {
    *state = TrialStateValues::pruned();
    *exception = PyRef();
    return;
  }
  for (const PyRef& cls : catch_classes) {
    if (PyErr_GivenExceptionMatches(type, cls.get())) {
      *exception = PyRef();
      return;
    }
  }
}

constexpr Param kOptimizeParams[] = {{"objective"}, {"n_trials"}, {"catch", kOptional, "None"}};
constexpr Signature kOptimizeSig("optimize", kOptimizeParams, Receiver::kSelf);

// Calls `objective` with `asked` as a Python Trial and decides the state the trial ends in: complete
// with the result's values, or failed (pruned for TrialPruned) with the exception in `kept` unless it is
// swallowed. A result that cannot complete the trial fails it after a warning; a warning turned into an
// error is kept.
void run_objective(PyObject* objective, Trial asked, PyStudy& s, const std::vector<PyRef>& catch_classes,
                   TrialStateValues* state, PyRef* kept) {
  PyRef result;
  if (PyRef trial = trial_to_py(std::move(asked), s.storage.copy())) {
    result = PyRef::steal(PyObject_CallOneArg(objective, trial.get()));
  }
  std::optional<std::vector<double>> values;
  if (result) values = objective_result_to_values(result.get());
  if (!values) {
    *kept = take_exception();
    judge_exception(kept, catch_classes, state);
    return;
  }
  if (std::optional<std::string> reason = told_values_fault(*values, s.study.directions().size())) {
    // A warning turned into an error still ends the trial: failed, then the error is raised.
    if (!warn_user(*reason)) *kept = take_exception();
    return;
  }
  *state = TrialStateValues::complete(std::move(*values));
}

PyObject* study_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kOptimizeSig> a;
  std::uint64_t n_trials = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"n_trials">(&n_trials)) return nullptr;
  PyStudy& s = study_of(self);
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  std::vector<PyRef> catch_classes;
  if (!catch_classes_from_py(a.given_or_null<"catch">(), &catch_classes)) return nullptr;
  const Study& study = s.study;

  for (std::uint64_t i = 0; i < n_trials; ++i) {
    Result<Trial> asked = detached([&] { return study.ask(); });
    if (!asked) return raise_error(asked.error());
    const std::uint32_t number = asked->number();
    TrialStateValues state = TrialStateValues::fail();
    PyRef kept;  // the exception to raise once the trial is told
    // From here on the trial is told whatever fails, so that it never stays running: a failure of the
    // binding itself (a C++ exception, MemoryError for an endless result) is kept like the objective's.
    if (!run_sealed([&] { run_objective(a.arg<"objective">(), std::move(*asked), s, catch_classes, &state, &kept); })) {
      state = TrialStateValues::fail();
      kept = take_exception();
      judge_exception(&kept, catch_classes, &state);
    }

    // An exception that asks to stop is raised as itself, also when the tell then fails.
    if (kept) keep_stop_request(kept.get());
    StoringResult storing;
    Result<TrialRef> told = detached([&] { return study.tell(number, std::move(state)); });
    if (!told) return raise_error_prefixed("Failed to tell", told.error());
    if (kept) {
      restore_exception(std::move(kept));
      return nullptr;
    }
    // Ctrl-C while the trial was being stored: it was stored, and the loop ends here.
    if (storing.kept()) {
      storing.raise_kept_after_store(stored_before_stop(*told));
      return nullptr;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef study_optimize_method() {
  return method_def<study_optimize, kOptimizeSig,
                    "Runs n_trials trials of objective, a callable taking a Trial and returning the objective "
                    "value(s).">();
}

}  // namespace corvane::py
