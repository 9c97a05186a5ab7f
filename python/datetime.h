// Trial timestamps at the Python boundary: Python datetimes to and from the naive-UTC text of the core
// (core/datetime.h), entirely through the interpreter's `datetime` module.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>

#include "python/binding/py_ref.h"

namespace corvane::py {

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC for `dt`: dt.astimezone(timezone.utc), zone dropped, isoformat
// with " " and "microseconds". A naive datetime counts as local time. Any object with those methods
// serves; their errors propagate unchanged.
bool datetime_to_naive_utc(PyObject* dt, std::string* out);

// A new naive datetime in local time for a stored naive-UTC text, which another program may have
// written; `where` names the field it was read from ("datetime_start of trial 3 (trial_id=7)"). A text
// that fromisoformat refuses, or whose local time lies outside datetime's range, raises ValueError
// "Failed to parse datetime {quoted text} in {where}: {error}".
PyRef naive_utc_to_datetime(std::string_view text, std::string_view where);

}  // namespace corvane::py
