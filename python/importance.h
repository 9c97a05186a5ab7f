// Parameter importance for Python: the class PedAnovaImportanceEvaluator (module corvane.importance) and
// the module function get_param_importances, over the core evaluator of importance/.
//
// A Python target is evaluated first, once per complete trial in storage order, with the interpreter held
// and no storage lock; the evaluation then reads only the table of its results. Every wait for the storage
// lock, and the evaluation itself, runs with the interpreter released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// The class PedAnovaImportanceEvaluator; final, its instances have no __dict__ and no weak references.
PyTypeObject* ped_anova_importance_evaluator_type();

// get_param_importances(study, *, evaluator=None, params=None, target=None, normalize=True)
extern PyMethodDef get_param_importances_def;

}  // namespace corvane::py
