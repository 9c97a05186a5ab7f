// The optimisation loop Study.optimize: n_trials trials of the objective, each asked and told through the
// study; an exception that is neither TrialPruned nor of a caught class ends it once its trial is told.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// The method-table row of Study.optimize(objective, n_trials, catch=None).
PyMethodDef study_optimize_method();

}  // namespace corvane::py
