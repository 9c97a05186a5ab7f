/*
 * Reads a trial-like Python object into a PersistedTrial, one attribute at a time.
 * `trial_from_py_object` starts from a fresh record and uses the two helpers, which other code can
 * also call alone, for the key and the times. A required attribute that cannot be read, or has the
 * wrong shape, returns false with its Python error left set. The optional attributes clear a
 * failed read and carry on. The choices of categorical distributions go into the separate
 * study-attribute map, not the trial.
 */
#include "python/trial_reader.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/attrs.h"
#include "python/binding/convert.h"
#include "python/binding/py_error.h"
#include "python/datetime.h"
#include "python/distribution.h"
#include "python/trial_state.h"

namespace corvane::py {

// A dict of parameter names to internal values.
template <>
struct FromPy<TrialParams> : DictFromPy<TrialParams> {};

namespace {

// Takes ownership of the new reference. The result is null, with the Python error set, when the
// attribute read fails.
PyRef attr(PyObject* o, const char* name) { return PyRef::steal(PyObject_GetAttrString(o, name)); }

// An optional attribute: a failed read (the exception dropped) or None give no text.
bool optional_datetime(PyObject* o, const char* name, TrialTime* out) {
  PyRef value = attr(o, name);
  // Any read error is cleared, not only a missing attribute, and counts as no time.
  if (!value) PyErr_Clear();
  if (!value || value.get() == Py_None) {
    out->reset();
    return true;
  }
  std::string text;
  if (!datetime_to_naive_utc(value.get(), &text)) return false;
  *out = std::move(text);
  return true;
}

}  // namespace

bool trial_key_from_py_object(PyObject* o, PersistedTrial* trial) {
  PyRef id = attr(o, "id");
  if (!id) {
    // The first lookup's error is cleared before the fallback, so a failure reports only the
    // `_trial_id` error.
    PyErr_Clear();
    id = attr(o, "_trial_id");
  }
  if (!id || !from_py(id.get(), &trial->trial_id)) return false;
  PyRef number = attr(o, "number");
  return number && from_py(number.get(), &trial->number);
}

bool trial_times_from_py_object(PyObject* o, PersistedTrial* trial) {
  return optional_datetime(o, "datetime_start", &trial->datetime_start) &&
         optional_datetime(o, "datetime_complete", &trial->datetime_complete);
}

bool trial_from_py_object(PyObject* o, std::uint32_t study_id, PersistedTrial* trial, AttrMap* label_attrs) {
  *trial = PersistedTrial::make(0, study_id, 0);
  if (!trial_key_from_py_object(o, trial)) return false;

  TrialState state = TrialState::kRunning;
  std::optional<std::vector<double>> values;
  PyRef state_attr = attr(o, "state");
  // Only real TrialState members pass; an integer state is refused.
  if (!state_attr || !from_py(state_attr.get(), &state)) return false;
  PyRef values_attr = attr(o, "values");
  if (!values_attr || !from_py(values_attr.get(), &values)) return false;
  switch (state) {
    case TrialState::kRunning: trial->state = TrialStateValues::running(); break;
    case TrialState::kPruned: trial->state = TrialStateValues::pruned(); break;
    case TrialState::kWaiting: trial->state = TrialStateValues::waiting(); break;
    case TrialState::kFail: trial->state = TrialStateValues::fail(); break;
    case TrialState::kComplete:
      // COMPLETE is the only state that needs values; the other states drop whatever `values`
      // held.
      if (!values) return raise(PyExc_ValueError, "values must be specified when state is COMPLETE");
      trial->state = TrialStateValues::complete(std::move(*values));
      break;
  }

  if (!trial_times_from_py_object(o, trial)) return false;
  // A missing `intermediate_values` attribute is allowed, but one that is present and not
  // convertible fails.
  if (PyRef steps = attr(o, "intermediate_values")) {
    if (!from_py(steps.get(), &trial->intermediate_values)) return false;
  } else {
    PyErr_Clear();
  }

  PyRef params = attr(o, "internal_params");
  if (!params) return false;
  // A RuntimeError for a non-dict is raised here, before from_py gets to read it.
  if (!PyDict_Check(params.get())) return raise(PyExc_RuntimeError, "internal_params must be a dict");
  if (!from_py(params.get(), &trial->params)) return false;

  PyRef distributions = attr(o, "distributions");
  if (!distributions) return false;
  if (!PyDict_Check(distributions.get())) return raise(PyExc_RuntimeError, "distributions must be a dict");
  std::unordered_map<std::string, PyDistribution> read;
  if (!from_py(distributions.get(), &read)) return false;
  // Cleared only here, so on an earlier failure `label_attrs` keeps whatever it held before the
  // call.
  label_attrs->clear();
  for (auto& [name, d] : read) {
    if (d.category_labels) label_attrs->merge(category_labels_to_attrs(name, *d.category_labels));
    trial->distributions.emplace(name, d.distribution);
  }

  PyRef user_attrs = attr(o, "user_attrs");
  // `system_attrs` is read only after `user_attrs` succeeded, so the first error is the one left
  // set.
  PyRef system_attrs = user_attrs ? attr(o, "system_attrs") : PyRef();
  return system_attrs && attrs_from_py(user_attrs.get(), system_attrs.get(), &trial->attrs);
}

}  // namespace corvane::py
