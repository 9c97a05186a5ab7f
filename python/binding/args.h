// The one argument parser of the binding layer, and the text signatures made from the same tables.
//
// Each function declares its signature once, next to its definition, as a table of parameters:
// positional-or-keyword parameters first, then keyword-only ones, each required or optional, an optional
// one with the default its text signature shows. The body reads the arguments by parameter name, and
// the doc string's text signature is made from the table, so the names and defaults are written once.
//
//   constexpr Param kFloatParams[] = {{"name"}, {"low"}, {"high"}, {"step", kOptional, "None"},
//                                     {"log", kOptional, "False"}};
//   constexpr Signature kFloatSig("suggest_float", kFloatParams, Receiver::kSelf);
//   ...
//   NamedArgs<kFloatSig> a;
//   if (!a.parse(args, nargs, kwnames) || !a.get<"low">(&low) || !a.get_optional<"step">(&step)) ...
//   ...
//   PyMethodDef kMethods[] = {method_def<suggest_float, kFloatSig, "A float in [low, high].">(), ...};
//
// Parsing checks only the shape of the call (counts, names, duplicates, missing required arguments).
// Each get converts one argument through FromPy (convert.h); when the conversion fails, the note
// "while processing '{name}'" is added to its exception. A name that is not in the table does not
// compile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "python/binding/convert.h"
#include "python/binding/sealed.h"

namespace corvane::py {

enum ParamFlags : unsigned {
  kRequired = 0,
  kOptional = 1,  // may be left out; None is then what a default of None means
  kKeywordOnly = 2,  // after the `*` of the text signature
};

struct Param {
  const char* name;
  unsigned flags = kRequired;
  // What the text signature shows after "=" for an optional parameter: "None", "1", "False", ...
  const char* default_text = nullptr;
};

// What the interpreter passes before the arguments, as a text signature shows it: nothing (module
// functions, constructors), the object ("$self") or the class ("$cls").
enum class Receiver { kNone, kSelf, kClass };

class Signature {
 public:
  static constexpr std::size_t kMaxParams = 16;

  // `function_name` is the Python name, used in the messages and the text signature, for example
  // "create_trial" or "PersistedStudy".
  template <std::size_t N>
  constexpr Signature(const char* function_name, const Param (&params)[N], Receiver receiver = Receiver::kNone)
      : function_name_(function_name), params_(params), receiver_(receiver) {
    static_assert(N <= kMaxParams, "raise Signature::kMaxParams");
  }
  // A function that takes no arguments.
  constexpr explicit Signature(const char* function_name, Receiver receiver = Receiver::kNone)
      : function_name_(function_name), receiver_(receiver) {}

  constexpr const char* function_name() const { return function_name_; }
  constexpr std::span<const Param> params() const { return params_; }
  constexpr Receiver receiver() const { return receiver_; }

  // The position of parameter `name`; a name that is not in the table is a compile-time error.
  consteval std::size_t index(std::string_view name) const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
      if (std::string_view(params_[i].name) == name) return i;
    }
    throw "no parameter of this name in the signature";
  }

 private:
  const char* function_name_;
  std::span<const Param> params_;
  Receiver receiver_;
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

// A parameter's name as a template argument: NamedArgs<kSig>::get<"low">.
template <std::size_t N>
struct ParamName {
  consteval ParamName(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
  char chars[N];
};

// The arguments of one call of the function whose signature is S, reached by parameter name.
template <const Signature& S>
class NamedArgs {
 public:
  bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { return a_.parse(S, args, nargs, kwnames); }
  bool parse(PyObject* args, PyObject* kwargs) { return a_.parse(S, args, kwargs); }

  // As Args: the argument as given (null when left out), whether it was given as other than None, and
  // its conversion into `out`.
  template <ParamName Name>
  PyObject* arg() const {
    return a_[index<Name>()];
  }
  template <ParamName Name>
  bool given() const {
    return a_.given(index<Name>());
  }
  // The argument when given as other than None; null otherwise.
  template <ParamName Name>
  PyObject* given_or_null() const {
    return given<Name>() ? arg<Name>() : nullptr;
  }
  template <ParamName Name, typename T>
  bool get(T* out) const {
    return a_.get(index<Name>(), out);
  }
  template <ParamName Name, typename T>
  bool get_optional(std::optional<T>* out) const {
    return a_.get_optional(index<Name>(), out);
  }

 private:
  template <ParamName Name>
  static constexpr std::size_t index() {
    constexpr std::size_t i = S.index(Name.view());
    return i;
  }

  Args a_;
};

// Adds the note "while processing '{name}'" to the pending exception; for conversions outside Args.
void note_argument(const char* name);

namespace args_detail {

// Writes the text signature of `sig` ("name($self, a, *, b=None)") to `out`, or only counts its length
// when `out` is null; returns the length.
consteval std::size_t write_text_signature(const Signature& sig, char* out) {
  std::size_t n = 0;
  auto put = [&](std::string_view text) {
    for (char c : text) {
      if (out != nullptr) out[n] = c;
      ++n;
    }
  };
  put(sig.function_name());
  put("(");
  bool first = true;
  auto separate = [&] {
    if (!first) put(", ");
    first = false;
  };
  if (sig.receiver() != Receiver::kNone) {
    separate();
    put(sig.receiver() == Receiver::kSelf ? "$self" : "$cls");
  }
  bool keyword_only = false;
  for (const Param& p : sig.params()) {
    if ((p.flags & kKeywordOnly) && !keyword_only) {
      separate();
      put("*");
      keyword_only = true;
    }
    separate();
    put(p.name);
    if (p.flags & kOptional) {
      if (p.default_text == nullptr) throw "an optional parameter needs the default its text signature shows";
      put("=");
      put(p.default_text);
    }
  }
  put(")");
  return n;
}

template <std::size_t N>
struct DocText {
  consteval DocText(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  char chars[N];
};

template <const Signature& S, DocText Summary>
consteval auto make_doc() {
  constexpr std::string_view kMarker = "\n--\n\n";  // ends the text signature for the interpreter
  constexpr std::size_t kSignatureLength = write_text_signature(S, nullptr);
  constexpr std::size_t kSummaryLength = sizeof(Summary.chars) - 1;
  std::array<char, kSignatureLength + kMarker.size() + kSummaryLength + 1> text{};
  std::size_t n = write_text_signature(S, text.data());
  for (char c : kMarker) text[n++] = c;
  for (std::size_t i = 0; i < kSummaryLength; ++i) text[n++] = Summary.chars[i];
  text[n] = '\0';
  return text;
}

template <const Signature& S, DocText Summary>
inline constexpr auto kDoc = make_doc<S, Summary>();

}  // namespace args_detail

// The doc string of a function, method or class whose signature is S: its text signature, made from the
// table, then `Summary`. Built at compile time; lives for the life of the process.
template <const Signature& S, args_detail::DocText Summary = "">
constexpr const char* signature_doc() {
  return args_detail::kDoc<S, Summary>.data();
}

// The method-table row of F, a function or method whose signature is S: its Python name and its doc
// string come from S; a METH_NOARGS function is told from a vectorcall one by its C type, and a class
// method by S's receiver.
template <auto F, const Signature& S, args_detail::DocText Summary = "">
PyMethodDef method_def() {
  int flags = S.receiver() == Receiver::kClass ? METH_CLASS : 0;
  if constexpr (std::is_same_v<decltype(F), PyObject* (*)(PyObject*, PyObject*)>) {
    static_assert(S.params().empty(), "a METH_NOARGS function takes no parameters");
    flags |= METH_NOARGS;
  } else {
    flags |= METH_FASTCALL | METH_KEYWORDS;
  }
  return {S.function_name(), method<F>(), flags, signature_doc<S, Summary>()};
}

}  // namespace corvane::py
