// Conversions between Python objects and C++ values, the one place where the binding reads arguments.
//
// FromPy<T>::convert(o, &out) reads `o` as a T; it returns false with the Python error set (the
// conversion's own TypeError, OverflowError or ValueError) and leaves `out` unspecified. Classes of the
// layer add specialisations in their own headers (TrialState, Distribution, ...); the argument parser
// (args.h) reads every argument through this trait. to_py makes new Python objects of plain values.
//
// Containers that Python code may change while a conversion runs (an element's __float__ or __index__
// can run anything) are walked by for_each_item, which holds strong references to the items it hands
// out and raises RuntimeError when the container's size changes, as Python's own iteration does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "python/binding/py_error.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

template <typename T, typename Enable = void>
struct FromPy;

// The value a container conversion starts each element from before reading it; specialised for types
// without a default constructor.
template <typename T>
struct Placeholder {
  static T make() { return T{}; }
};

// Reads `o` as a T through FromPy<T>.
template <typename T>
bool from_py(PyObject* o, T* out) {
  return FromPy<T>::convert(o, out);
}

// Calls f(item) for each element of a sequence, f(key, value) for each entry of a dict; f returns false
// to stop with its Python error set. Both return false on the first failure.
template <typename F>
bool for_each_sequence_item(PyObject* seq, F&& f);
template <typename F>
bool for_each_dict_item(PyObject* dict, F&& f);

// Integers: anything with __index__ (int, bool, numpy integers), range-checked for T.
// OverflowError "number too large to fit in target type" / "number too small to fit in target type".
bool int64_from_py(PyObject* o, std::int64_t* out, std::int64_t lo, std::int64_t hi);
bool uint64_from_py(PyObject* o, std::uint64_t* out, std::uint64_t hi);

template <typename T>
struct FromPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool convert(PyObject* o, T* out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!int64_from_py(o, &v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) return false;
      *out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!uint64_from_py(o, &v, std::numeric_limits<T>::max())) return false;
      *out = static_cast<T>(v);
    }
    return true;
  }
};

// Floats: anything the interpreter converts with float() semantics (__float__ or __index__).
template <>
struct FromPy<double> {
  static bool convert(PyObject* o, double* out);
};

// Only the interpreter's bool and NumPy's Boolean scalar; an integer is refused.
template <>
struct FromPy<bool> {
  static bool convert(PyObject* o, bool* out);
};

// Only str (and subclasses), as UTF-8; lone surrogates raise the interpreter's UnicodeEncodeError.
template <>
struct FromPy<std::string> {
  static bool convert(PyObject* o, std::string* out);
};

// A path handed to the operating system: a str as for std::string, but one that holds a NUL character is
// refused with ValueError "embedded null byte", as the interpreter's own file functions refuse it; the
// system would end the path there and so name another file.
struct FilePath {
  std::string text;
};

template <>
struct FromPy<FilePath> {
  static bool convert(PyObject* o, FilePath* out);
};

// None gives nullopt.
template <typename T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>* out) {
    if (o == Py_None) {
      out->reset();
      return true;
    }
    T value = Placeholder<T>::make();
    if (!from_py(o, &value)) return false;
    *out = std::move(value);
    return true;
  }
};

// A sequence other than str: TypeError "Can't extract `str` to `Vec`" for a str, and
// "'{}' object is not an instance of 'Sequence'" for a non-sequence. The first text is fixed, although
// `Vec` is no type here: Python callers match the messages word for word.
bool check_sequence(PyObject* o);

template <typename T>
struct FromPy<std::vector<T>> {
  static bool convert(PyObject* o, std::vector<T>* out) {
    if (!check_sequence(o)) return false;
    out->clear();
    return for_each_sequence_item(o, [&](PyObject* item) {
      T value = Placeholder<T>::make();
      if (!from_py(item, &value)) return false;
      out->push_back(std::move(value));
      return true;
    });
  }
};

// A dict (or subclass); "'{}' object is not an instance of 'dict'" otherwise. Later keys replace earlier.
template <typename Map>
struct DictFromPy {
  static bool convert(PyObject* o, Map* out) {
    if (!PyDict_Check(o)) return raise_not_instance(o, "dict");
    out->clear();
    return for_each_dict_item(o, [&](PyObject* k, PyObject* v) {
      auto key = Placeholder<typename Map::key_type>::make();
      auto value = Placeholder<typename Map::mapped_type>::make();
      if (!from_py(k, &key) || !from_py(v, &value)) return false;
      out->insert_or_assign(std::move(key), std::move(value));
      return true;
    });
  }
};
template <typename K, typename V>
struct FromPy<std::unordered_map<K, V>> : DictFromPy<std::unordered_map<K, V>> {};
template <typename K, typename V>
struct FromPy<std::map<K, V>> : DictFromPy<std::map<K, V>> {};

// A dict argument kept as the Python object, for conversions that walk it later; borrowed for the call.
struct BorrowedDict {
  PyObject* dict = nullptr;
};
template <>
struct FromPy<BorrowedDict> {
  static bool convert(PyObject* o, BorrowedDict* out) {
    if (!PyDict_Check(o)) return raise_not_instance(o, "dict");
    out->dict = o;
    return true;
  }
};

// New Python objects of plain values; null with the Python error set only when memory runs out.
PyRef to_py(double v);
PyRef to_py(std::int64_t v);
PyRef to_py(std::uint64_t v);
inline PyRef to_py(std::uint32_t v) { return to_py(static_cast<std::uint64_t>(v)); }
inline PyRef to_py(std::int32_t v) { return to_py(static_cast<std::int64_t>(v)); }
PyRef to_py(bool v);
PyRef to_py(std::string_view v);
inline PyRef to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyRef to_py(const char* v) { return to_py(std::string_view(v)); }

// A new list of `items`, each converted by `convert` (returning a PyRef, null on failure).
template <typename Range, typename Convert>
PyRef list_of(const Range& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (const auto& item : items) {
    PyRef o = convert(item);
    if (!o || PyList_Append(list.get(), o.get()) < 0) return PyRef();
  }
  return list;
}

// A new dict of `map`: each key through to_py, each value through `convert` (returning a PyRef, null on
// failure), inserted in the map's order.
template <typename Map, typename Convert>
PyRef dict_of(const Map& map, Convert&& convert) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : map) {
    PyRef k = to_py(key);
    PyRef v = k ? convert(value) : PyRef();
    if (!v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return PyRef();
  }
  return dict;
}

// Sets d[key] = value for a key text; false with the Python error set on failure.
bool dict_set(PyObject* dict, std::string_view key, PyRef value);

// ---- implementation of the iteration helpers ----

template <typename F>
bool for_each_sequence_item(PyObject* seq, F&& f) {
  Py_ssize_t size = PySequence_Size(seq);
  if (size < 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item || !f(item.get())) return false;
    Py_ssize_t now = PySequence_Size(seq);
    if (now < 0) return false;
    if (now != size) return raise(PyExc_RuntimeError, "sequence changed size during iteration");
  }
  return true;
}

template <typename F>
bool for_each_dict_item(PyObject* dict, F&& f) {
  Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // PyDict_Next lends its items; f may run code that drops them from the dict.
    PyRef key = PyRef::new_ref(k);
    PyRef value = PyRef::new_ref(v);
    if (!f(key.get(), value.get())) return false;
    if (PyDict_Size(dict) != size) return raise(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
  return true;
}

}  // namespace corvane::py
