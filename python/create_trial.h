// The module function create_trial: a finished (or waiting, running) trial record built from plain
// Python values, owned by the returned PersistedTrial, with no study and no storage involved.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// create_trial(*, state=TrialState.COMPLETE, value=None, values=None, params=None, distributions=None,
// user_attrs=None, system_attrs=None, intermediate_values=None), for the module's registration table.
extern PyMethodDef create_trial_def;

}  // namespace corvane::py
