// The one argument parser of the binding layer.
//
// Each function declares its signature once, next to its definition, as a table of parameters:
// positional-or-keyword parameters first, then keyword-only ones, each required or optional.
//
//   constexpr Param kFloatParams[] = {{"low"}, {"high"}, {"log", kOptional}, {"step", kOptional}};
//   constexpr Signature kFloatSig("float", kFloatParams);
//   ...
//   Args a;
//   if (!a.parse(kFloatSig, args, nargs, kwnames)) return nullptr;
//   double low; bool log = false; std::optional<double> step;
//   if (!a.get(0, &low) || !a.get_optional(2, &log) || !a.get_optional(3, &step)) return nullptr;
//
// Parsing checks only the shape of the call (counts, names, duplicates, missing required arguments).
// Each get converts one argument through FromPy (convert.h); when the conversion fails, the note
// "while processing '{name}'" is added to its exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "python/binding/convert.h"

namespace corvane::py {

enum ParamFlags : unsigned {
  kRequired = 0,
  kOptional = 1,  // may be left out; None is then what a default of None means
  kKeywordOnly = 2,  // after the `*` of the text signature
};

struct Param {
  const char* name;
  unsigned flags = kRequired;
};

class Signature {
 public:
  static constexpr std::size_t kMaxParams = 16;

  // `function_name` is used in the messages, for example "create_trial" or "PersistedStudy".
  template <std::size_t N>
  constexpr Signature(const char* function_name, const Param (&params)[N])
      : function_name_(function_name), params_(params) {
    static_assert(N <= kMaxParams, "raise Signature::kMaxParams");
  }
  // A function that takes no arguments.
  constexpr explicit Signature(const char* function_name) : function_name_(function_name) {}

  const char* function_name() const { return function_name_; }
  std::span<const Param> params() const { return params_; }

 private:
  const char* function_name_;
  std::span<const Param> params_;
};

// The arguments of one call, as borrowed references valid for the call.
class Args {
 public:
  // Vectorcall form (METH_FASTCALL | METH_KEYWORDS). False with TypeError set for a malformed call.
  bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // tp_new / tp_init form: a tuple and a dict (possibly null).
  bool parse(const Signature& sig, PyObject* args, PyObject* kwargs);

  // The argument at `i` as given, or null when left out.
  PyObject* operator[](std::size_t i) const { return values_[i]; }
  // Whether the argument at `i` was given as something other than None.
  bool given(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }

  // Converts the argument at `i` into `out`; a left-out argument leaves `out` as it is (its default).
  template <typename T>
  bool get(std::size_t i, T* out) const {
    if (values_[i] == nullptr) return true;
    return noted(i, from_py(values_[i], out));
  }
  // As get, but a left-out argument or None resets `out` to nullopt.
  template <typename T>
  bool get_optional(std::size_t i, std::optional<T>* out) const {
    if (values_[i] == nullptr) {
      out->reset();
      return true;
    }
    return noted(i, from_py(values_[i], out));
  }

 private:
  bool noted(std::size_t i, bool ok) const;
  bool finish(const Signature& sig, Py_ssize_t nargs);
  bool set_keyword(const Signature& sig, PyObject* name, PyObject* value, Py_ssize_t nargs);

  const Signature* sig_ = nullptr;
  std::array<PyObject*, Signature::kMaxParams> values_{};
};

// Adds the note "while processing '{name}'" to the pending exception; for conversions outside Args.
void note_argument(const char* name);

}  // namespace corvane::py
