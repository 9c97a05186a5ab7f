/*
 * Implements Args::parse for the vectorcall form and for the tuple-and-dict form, which flattens
 * its arguments into the vectorcall layout and delegates. The vectorcall form records the
 * signature, clears every slot, checks the positional count, places positional arguments by index
 * and keywords by name, and then reports the first required parameter left out. Each error is a
 * TypeError whose message starts with the function's Python name and "()".
 */
#include "python/binding/args.h"

#include <string>

namespace corvane::py {
namespace {

// Keyword-only parameters are expected last; for {"name"}, {"low"}, {"step", kKeywordOnly} the
// capacity is 2.
std::size_t positional_capacity(const Signature& sig) {
  std::size_t n = 0;
  for (const Param& p : sig.params()) {
    if (p.flags & kKeywordOnly) break;
    ++n;
  }
  return n;
}

Raised type_error(const Signature& sig, const std::string& what) {
  return raise(PyExc_TypeError, std::string(sig.function_name()) + "() " + what);
}

}  // namespace

void note_argument(const char* name) { add_note(std::string("while processing '") + name + "'"); }

bool Args::noted(std::size_t i, bool ok) const {
  // The name comes from sig_, which only parse sets, so conversions are noted correctly only after
  // a parse.
  if (!ok) note_argument(sig_->params()[i].name);
  return ok;
}

bool Args::parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  sig_ = &sig;
  // Clearing matters when an Args is parsed again: a null slot is what marks an argument as left
  // out.
  values_.fill(nullptr);
  if (!finish(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[static_cast<std::size_t>(i)] = args[i];
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    // The keyword values follow the positional ones in args, at nargs + j.
    if (!set_keyword(sig, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], nargs)) return false;
  }
  for (std::size_t i = 0; i < sig.params().size(); ++i) {
    const Param& p = sig.params()[i];
    // Parameters are checked in table order, so only the first missing one is named.
    if (values_[i] == nullptr && !(p.flags & kOptional)) {
      return type_error(sig, std::string("missing required ") + ((p.flags & kKeywordOnly) ? "keyword-only " : "") +
                                 "argument: '" + p.name + "'");
    }
  }
  return true;
}

bool Args::parse(const Signature& sig, PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = args == nullptr ? 0 : PyTuple_GET_SIZE(args);
  // Collect the keywords into the vectorcall layout so that one routine checks both forms.
  std::array<PyObject*, 2 * Signature::kMaxParams> flat{};
  Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  // flat holds 2 * kMaxParams slots; surplus positional arguments that fit are still rejected by
  // finish.
  if (nargs + nkw > static_cast<Py_ssize_t>(flat.size())) {
    return type_error(sig, "got too many arguments");
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  PyRef names;
  if (nkw > 0) {
    names = PyRef::steal(PyTuple_New(nkw));
    if (!names) return false;
    Py_ssize_t pos = 0, j = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(kwargs, &pos, &k, &v)) {
      // PyTuple_SET_ITEM takes over a reference, and PyDict_Next lends k, hence the increment.
      Py_INCREF(k);
      PyTuple_SET_ITEM(names.get(), j, k);
      flat[static_cast<std::size_t>(nargs + j)] = v;  // borrowed from kwargs, which outlives the call
      ++j;
    }
  }
  return parse(sig, flat.data(), nargs, names.get());
}

bool Args::finish(const Signature& sig, Py_ssize_t nargs) {
  std::size_t capacity = positional_capacity(sig);
  // For a capacity of 2 and 3 arguments the message reads "f() takes 2 positional arguments but 3
  // were given".
  if (static_cast<std::size_t>(nargs) > capacity) {
    return type_error(sig, "takes " + std::to_string(capacity) + " positional argument" + (capacity == 1 ? "" : "s") +
                               " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  }
  return true;
}

bool Args::set_keyword(const Signature& sig, PyObject* name, PyObject* value, Py_ssize_t nargs) {
  for (std::size_t i = 0; i < sig.params().size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params()[i].name) != 0) continue;
    // Filled already by a positional argument or an earlier keyword of the same name.
    if (values_[i] != nullptr) {
      return type_error(sig, std::string("got multiple values for argument '") + sig.params()[i].name + "'");
    }
    values_[i] = value;
    return true;
  }
  Py_ssize_t size = 0;
  // The name's UTF-8 text is needed for the message; if it cannot be had, that error is left set
  // instead.
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) return false;
  return type_error(sig,
                    "got an unexpected keyword argument '" + std::string(text, static_cast<std::size_t>(size)) + "'");
}

}  // namespace corvane::py
