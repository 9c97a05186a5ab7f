// Trial-like Python objects read by attribute name: what a user's storage or backend hands back as a
// trial (the system's own PersistedTrial serves as well). Nothing is validated.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "core/attr.h"
#include "core/record.h"

namespace corvane::py {

// Reads `o` into `trial` for study `study_id`, and the choices of its categorical distributions into
// `label_attrs` ("category_labels:{name}:{index}" study attributes). Attributes read, in order: `id`
// (else `_trial_id`), `number`, `state`, `values`, the optional `datetime_start`, `datetime_complete`
// and `intermediate_values`, then `internal_params`, `distributions`, `user_attrs`, `system_attrs`.
// False with the first Python error.
bool trial_from_py_object(PyObject* o, std::uint32_t study_id, PersistedTrial* trial, AttrMap* label_attrs);

// Only what names the trial: `id` (else `_trial_id`) and `number`, into `trial`'s ids and number.
bool trial_key_from_py_object(PyObject* o, PersistedTrial* trial);
// Only the optional `datetime_start` and `datetime_complete` (missing or None: no time), into `trial`.
bool trial_times_from_py_object(PyObject* o, PersistedTrial* trial);

}  // namespace corvane::py
