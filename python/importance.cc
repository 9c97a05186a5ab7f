/*
 * Exposes PED-ANOVA parameter importance to Python in two ways. The class
 * PedAnovaImportanceEvaluator is built from keyword-only settings, and its evaluate gives raw
 * importances. The module function get_param_importances uses the default evaluator or a given one
 * and normalises by default. Both check the study argument first and then meet in importances,
 * which holds a shared borrow of the study for the whole call. A given target is run on the
 * qualifying trials beforehand and reduced to a table, so the evaluation, run through detached,
 * calls no Python code.
 */
#include "python/importance.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "importance/ped_anova.h"
#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/exception.h"
#include "python/persisted_trial.h"
#include "python/storage/read.h"
#include "python/storage/write.h"
#include "python/study.h"
#include "python/study_record.h"

namespace corvane::py {
namespace {

using Evaluator = PedAnovaImportanceEvaluator;

// The study argument: a Study object, borrowed for the call; null with TypeError noting "study".
PyStudy* study_argument(PyObject* o) {
  if (is_instance(o, study_type())) return &study_of(o);
  // When is_instance fails with its own error, that error is kept instead of the TypeError; either
  // way the note names the argument.
  if (!PyErr_Occurred()) raise_not_instance(o, "Study");
  note_argument("study");
  return nullptr;
}

// The user's target called on every complete trial of the study with one value per direction, in storage
// order, each value recorded under the trial's id; the target function looks the table up (NaN for a trial
// it has not seen, which leaves that trial out). A complete trial with another number of values, which
// another program may have stored, is left out by the evaluation anyway and is not shown to the target.
// The first exception of a call or of its float conversion ends the loop and propagates unchanged. The
// storage lock is never held while the target runs, so it may read trials.
std::optional<TargetFunction> convert_py_target(const PyStudy& s, PyObject* target) {
  std::vector<PyPersistedTrial> complete;
  // The trials are copied out as PyPersistedTrial snapshots under the storage lock, so the lock is
  // released before any Python code runs.
  bool listed = with_storage_written(
      *s.study.storage(), kStorageGuardFailed, [&](Storage& storage) -> std::optional<PendingError> {
        auto slots = storage.get_trials(s.study.study_id());
        // A failed listing reads, for example, "Failed to get trials: StudyNotFound".
        if (!slots) return PendingError::kind_only("Failed to get trials", slots.error());
        const std::size_t n_directions = s.study.directions().size();
        // Empty slots, unfinished trials and complete trials whose value count differs from the
        // number of directions are all skipped.
        for (const auto& slot : **slots) {
          if (slot && slot->state.is_complete() && slot->state.values().size() == n_directions)
            complete.push_back(PyPersistedTrial::stored(*slot, s.study.storage()));
        }
        return std::nullopt;
      });
  if (!listed) return std::nullopt;

  std::unordered_map<std::uint32_t, double> table;
  table.reserve(complete.size());
  for (PyPersistedTrial& trial : complete) {
    // Reading the id takes the storage guard again, once per trial, and a refused guard ends the
    // conversion.
    std::optional<std::uint32_t> id =
        trial.read(kStorageGuardFailed, [](const PersistedTrial& stored) { return stored.trial_id; });
    if (!id) return std::nullopt;
    // The snapshot is moved into the Python object handed to the target, which is why the id must
    // be read first.
    PyRef object = persisted_trial_to_py(std::move(trial));
    if (!object) return std::nullopt;
    PyRef result = PyRef::steal(PyObject_CallOneArg(target, object.get()));
    double value = 0.0;
    // The result must convert to a float; a target returning a string ends the loop with that
    // conversion error.
    if (!result || !from_py(result.get(), &value)) return std::nullopt;
    // insert_or_assign keeps the last value if the same id appears twice.
    table.insert_or_assign(*id, value);
  }
  // The table is moved into the function, which only looks values up and never touches Python.
  return TargetFunction([table = std::move(table)](const PersistedTrial& trial) {
    auto found = table.find(trial.trial_id);
    return found == table.end() ? std::numeric_limits<double>::quiet_NaN() : found->second;
  });
}

// The importances of `s`'s parameters as a new dict, normalised on request.
PyObject* importances(PyStudy& s, const Evaluator& evaluator, const std::optional<std::vector<std::string>>& params,
                      PyObject* target, bool normalize) {
  // The borrow is held until return, across both the target calls and the evaluation; when it
  // cannot be had, null is returned.
  SharedBorrow borrow(s.borrow);
  if (!borrow) return nullptr;
  std::optional<TargetFunction> target_function;
  if (target != nullptr) {
    target_function = convert_py_target(s, target);
    if (!target_function) return nullptr;
  }
  // Everything inside detached is plain C++, because any target has already been reduced to the
  // table.
  Result<ImportanceMap> result = detached([&]() -> Result<ImportanceMap> {
    Result<ImportanceMap> raw = evaluator.evaluate_with(s.study, params, target_function ? &*target_function : nullptr);
    // Errors and results that need no normalising return unchanged; only a successful raw map is
    // normalised.
    if (!raw || !normalize) return raw;
    return normalize_importances(*raw);
  });
  // For example, an ImportanceEvaluatorError becomes a ValueError carrying its message.
  if (!result) return raise_error(result.error());
  return dict_of(*result, [](double v) { return to_py(v); }).release();
}

constexpr Param kNewParams[] = {
    {"target_quantile", kOptional | kKeywordOnly, "0.1"},
    {"region_quantile", kOptional | kKeywordOnly, "1.0"},
    {"evaluate_on_local", kOptional | kKeywordOnly, "True"},
};
constexpr Signature kNewSig("PedAnovaImportanceEvaluator", kNewParams);

// As tp_new, this receives an argument tuple and dict rather than a vector call; all three
// parameters are keyword-only.
PyObject* evaluator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  double target_quantile = 0.1, region_quantile = 1.0;
  bool evaluate_on_local = true;
  if (!a.parse(args, kwargs) || !a.get<"target_quantile">(&target_quantile) ||
      !a.get<"region_quantile">(&region_quantile) || !a.get<"evaluate_on_local">(&evaluate_on_local)) {
    return nullptr;
  }
  // make validates the settings, and a refusal reaches Python through the mapped wording.
  Result<Evaluator> evaluator = Evaluator::make(target_quantile, region_quantile, evaluate_on_local);
  if (!evaluator) return raise_error(evaluator.error());
  // The warning fires only for a setting that has no effect, such as evaluate_on_local=False with
  // region_quantile=0.5. When warnings are turned into errors, PyErr_WarnEx returns -1 and
  // construction fails.
  if (!evaluate_on_local && region_quantile != 1.0 &&
      PyErr_WarnEx(PyExc_UserWarning, "If `evaluate_on_local` is False, `region_quantile` has no effect.", 1) < 0) {
    return nullptr;
  }
  return box(type, std::move(*evaluator)).release();
}

constexpr Param kEvaluateParams[] = {
    {"study"}, {"params", kOptional, "None"}, {"target", kOptional | kKeywordOnly, "None"}};
constexpr Signature kEvaluateSig("evaluate", kEvaluateParams, Receiver::kSelf);

PyObject* evaluator_evaluate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kEvaluateSig> a;
  std::optional<std::vector<std::string>> params;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  PyStudy* study = study_argument(a.arg<"study">());
  if (study == nullptr || !a.get_optional<"params">(&params)) return nullptr;
  // evaluate always passes false for normalize, so its importances are raw.
  return importances(*study, unbox<Evaluator>(self), params, a.given_or_null<"target">(), false);
}

PyMethodDef kMethods[] = {
    method_def<evaluator_evaluate, kEvaluateSig,
               "The raw importance of each parameter of `params` (default: every parameter of the complete "
               "trials).">(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, slot<evaluator_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<Evaluator>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig,
                                                "PED-ANOVA importance: how differently each parameter is spread "
                                                "among the best `target_quantile` of the trials and among the best "
                                                "`region_quantile`.">())},
    {0, nullptr},
};

// Unlike Distribution, this class can be instantiated from Python through evaluator_new.
PyType_Spec kSpec = {"corvane.importance.PedAnovaImportanceEvaluator", sizeof(Boxed<Evaluator>), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};
constinit TypeCell evaluator_class(&kSpec);

constexpr Param kGetParams[] = {
    {"study"},
    {"evaluator", kOptional | kKeywordOnly, "None"},
    {"params", kOptional | kKeywordOnly, "None"},
    {"target", kOptional | kKeywordOnly, "None"},
    {"normalize", kOptional | kKeywordOnly, "True"},
};
constexpr Signature kGetSig("get_param_importances", kGetParams);

PyObject* get_param_importances(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kGetSig> a;
  if (!a.parse(args, nargs, kwnames)) return nullptr;
  PyStudy* study = study_argument(a.arg<"study">());
  if (study == nullptr) return nullptr;
  // Built directly: the defaults satisfy the quantile condition and call for no warning.
  Evaluator evaluator = *Evaluator::make(0.1, 1.0, true);
  if (PyObject* given = a.given_or_null<"evaluator">()) {
    // An error raised by the check itself is kept rather than replaced, and the note names the
    // argument.
    if (!is_instance(given, evaluator_class.get())) {
      if (!PyErr_Occurred()) raise_not_instance(given, "PedAnovaImportanceEvaluator");
      note_argument("evaluator");
      return nullptr;
    }
    // The given evaluator is copied into the local one, replacing the default.
    evaluator = unbox<Evaluator>(given);
  }
  std::optional<std::vector<std::string>> params;
  bool normalize = true;
  // params and normalize are read only after the study and evaluator have passed their checks.
  if (!a.get_optional<"params">(&params) || !a.get<"normalize">(&normalize)) return nullptr;
  return importances(*study, evaluator, params, a.given_or_null<"target">(), normalize);
}

}  // namespace

PyTypeObject* ped_anova_importance_evaluator_type() { return evaluator_class.get(); }

PyMethodDef get_param_importances_def =
    method_def<get_param_importances, kGetSig,
               "The importance of each parameter of the study, by PED-ANOVA (the default evaluator, or "
               "`evaluator`); normalised to sum to 1 unless `normalize` is False.">();

}  // namespace corvane::py
