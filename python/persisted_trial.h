// The Python class PersistedTrial: one stored trial, either owning a copy of its record or naming a
// trial kept in a storage and reading it through that storage on every property access.
//
// A storage handle keeps the trial's id, study id, number and state as they were when it was made and
// answers those four without the storage; every other property re-reads the trial under the read side
// of the storage lock (see storage/read.h). An owned object also keeps the category-label attributes
// through which it shows categorical parameters as their choices. Objects never change.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attr.h"
#include "core/record.h"
#include "core/storage.h"
#include "python/binding/py_ref.h"
#include "python/storage/read.h"

namespace corvane::py {

class PyPersistedTrial {
 public:
  // What a storage handle keeps of its trial.
  struct Stored {
    TrialState state;
    std::uint32_t trial_id;
    std::uint32_t study_id;
    std::uint32_t number;
    SharedStorage storage;
  };

  // An object owning `trial`, showing categorical parameters through `category_label_attrs`.
  static PyPersistedTrial owned(PersistedTrial trial, AttrMap category_label_attrs);
  // A handle on `trial`, a record borrowed from `storage` under its lock; copies no Python object, so
  // it may be made under the lock and turned into a Python object after it is released.
  static PyPersistedTrial stored(const PersistedTrial& trial, SharedStorage storage);
  // A handle on the trial that `handle` names.
  static PyPersistedTrial stored(Stored handle);

  std::uint32_t trial_id() const;
  std::uint32_t study_id() const;
  std::uint32_t number() const;
  // For a handle, the state when it was made.
  TrialState state() const;

  // copy(record) of the owned record, or of the trial read through the storage; nullopt with the
  // Python error set (RuntimeError `poisoned_message` for a poisoned lock, the converted storage error
  // otherwise). `copy` must not touch Python.
  template <typename F>
  auto read(std::string_view poisoned_message, F&& copy) const
      -> std::optional<std::invoke_result_t<F, const PersistedTrial&>>;

  // A copy of the record (for a handle, read through the storage).
  std::optional<PersistedTrial> record() const;

  // The choices of categorical parameter `name` of `cardinality` choices: from the object's own
  // category-label attributes, or for a handle from the storage under the write side of its lock.
  // The outer nullopt carries a Python error; the inner one means the choices are unknown.
  std::optional<std::optional<std::vector<CategoryLabel>>> category_labels(std::uint32_t study_id,
                                                                           std::string_view name,
                                                                           std::size_t cardinality) const;

  const Stored* as_stored() const { return std::get_if<Stored>(&source_); }

 private:
  PyPersistedTrial(std::variant<std::unique_ptr<PersistedTrial>, Stored> source,
                   std::shared_ptr<const AttrMap> category_label_attrs)
      : source_(std::move(source)), category_label_attrs_(std::move(category_label_attrs)) {}

  std::variant<std::unique_ptr<PersistedTrial>, Stored> source_;
  std::shared_ptr<const AttrMap> category_label_attrs_;  // null for storage handles
};

PyTypeObject* persisted_trial_type();

// A new PersistedTrial object.
PyRef persisted_trial_to_py(PyPersistedTrial trial);
// A new list of PersistedTrial objects, in order.
PyRef persisted_trials_to_py(std::vector<PyPersistedTrial> trials);

// The object inside `o`, or null with TypeError "'{}' object is not an instance of 'PersistedTrial'".
// Borrowed from `o`.
const PyPersistedTrial* persisted_trial_from_py(PyObject* o);

template <typename F>
auto PyPersistedTrial::read(std::string_view poisoned_message, F&& copy) const
    -> std::optional<std::invoke_result_t<F, const PersistedTrial&>> {
  if (const auto* own = std::get_if<std::unique_ptr<PersistedTrial>>(&source_)) return copy(**own);
  const Stored& s = std::get<Stored>(source_);
  return read_cached_trial(*s.storage, s.trial_id, poisoned_message, std::forward<F>(copy));
}

}  // namespace corvane::py
