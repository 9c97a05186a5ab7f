// The module functions that give a user a Study or copy one between storages: create_study,
// load_study and copy_study. Their storage, sampler and queue arguments are resolved by study_args.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace corvane::py {

// create_study(*, study_name=None, storage=None, sampler=None, direction=None, directions=None,
// load_if_exists=False, trial_queue=None)
extern PyMethodDef create_study_def;
// load_study(study_name, storage, *, sampler=None, trial_queue=None)
extern PyMethodDef load_study_def;
// copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)
extern PyMethodDef copy_study_def;

}  // namespace corvane::py
