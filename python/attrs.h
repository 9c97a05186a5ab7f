// Attribute maps at the Python boundary: the read-only mapping AttrsDictView over one kind of a
// trial's attributes, and the conversions of Python attribute dictionaries into core attribute maps.
//
// A view either owns a snapshot of the entries of its kind, or refers to a trial kept in a storage and
// reads it afresh, under the read side of the storage lock, on every operation. Keys and values are str.
// Entry order is that of the underlying hash map.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/attr.h"
#include "core/storage.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

class AttrsDictView {
 public:
  // A snapshot of the entries of `kind` in `attrs`.
  static AttrsDictView from_trial(const AttrMap& attrs, AttrKind kind);
  // A live view of trial `trial_id`; nothing is read until it is used.
  static AttrsDictView live(SharedStorage storage, std::uint32_t trial_id, AttrKind kind);

  // Each read returns nullopt with the Python error set when a live view cannot read its trial.
  using Entries = std::vector<std::pair<std::string, std::string>>;
  std::optional<Entries> entries() const;
  // The value of `name`, or an empty inner optional when the view has no such entry.
  std::optional<std::optional<std::string>> get_value(std::string_view name) const;
  std::optional<std::size_t> size() const;

 private:
  explicit AttrsDictView(AttrKind kind) : kind_(kind) {}

  template <typename F>
  auto read(F&& f) const -> std::optional<decltype(f(std::declval<const AttrMap&>()))>;

  AttrKind kind_;
  // A live view has a storage; a snapshot has none and holds the entries of kind_ in own_.
  SharedStorage storage_;
  std::uint32_t trial_id_ = 0;
  AttrMap own_;
};

PyTypeObject* attrs_dict_view_type();

// A new AttrsDictView object.
PyRef attrs_view_to_py(AttrsDictView view);

// Entries of `kind` from a dict of str to str, or from any object whose items() returns a sequence of
// (str, str) tuples (an AttrsDictView among them). False with the Python error set.
bool attrs_from_py(PyObject* o, AttrKind kind, AttrMap* out);
// The user entries of `user_attrs` and the system entries of `system_attrs` in one map; neither may be
// None.
bool attrs_from_py(PyObject* user_attrs, PyObject* system_attrs, AttrMap* out);

}  // namespace corvane::py
