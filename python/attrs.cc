/*
 * Implements the Python AttrsDictView type and the conversion of Python attribute objects into an
 * AttrMap. Each slot and method below unboxes the view, asks it for its entries, one value or its
 * size, and converts the answer into Python objects. An empty optional from the view means its
 * Python error is already set, and the slot passes it on as null or -1. All reads go through
 * AttrsDictView::read, which applies a function either to the owned snapshot or to the trial read
 * from storage on that call.
 */
#include "python/attrs.h"

#include <string>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/py_error.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/exception.h"
#include "python/storage/read.h"

namespace corvane::py {
namespace {

AttrsDictView& view_of(PyObject* self) { return unbox<AttrsDictView>(self); }

// A new list of the entries, each made by `make(name, value)`.
template <typename Make>
PyObject* entries_to_list(PyObject* self, Make&& make) {
  std::optional<AttrsDictView::Entries> entries = view_of(self).entries();
  if (!entries) return nullptr;
  // The entries are copied out of the map before any Python object is made, so the conversions run
  // on plain strings.
  return list_of(*entries, [&](const auto& e) { return make(e.first, e.second); }).release();
}

PyRef to_dict(PyObject* self) {
  std::optional<AttrsDictView::Entries> entries = view_of(self).entries();
  // An empty PyRef is the failure signal here; both callers test it before using the dict.
  if (!entries) return PyRef();
  return dict_of(*entries, [](const std::string& value) { return to_py(value); });
}

// The key argument of subscript, membership and get, which must be a str.
bool key_of(PyObject* key, std::string* out) {
  if (from_py(key, out)) return true;
  // The conversion's own error stays set and gains the note "while processing 'key'".
  note_argument("key");
  return false;
}

Py_ssize_t view_len(PyObject* self) {
  std::optional<std::size_t> n = view_of(self).size();
  // -1 is the length slot's error return, and it is only returned with the view's read error
  // already set.
  return n ? static_cast<Py_ssize_t>(*n) : -1;
}

PyObject* view_subscript(PyObject* self, PyObject* key) {
  std::string name;
  if (!key_of(key, &name)) return nullptr;
  auto value = view_of(self).get_value(name);
  // The outer optional is empty when the read failed, with the error set; the inner one is empty
  // when the name is absent.
  if (!value) return nullptr;
  if (!*value) {
    // The key object itself becomes the KeyError's argument, as a dict raises it.
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return to_py(**value).release();
}

int view_contains(PyObject* self, PyObject* key) {
  std::string name;
  if (!key_of(key, &name)) return -1;
  auto value = view_of(self).get_value(name);
  if (!value) return -1;
  // 1, 0 and -1 are the membership slot's answers for present, absent and error.
  return value->has_value() ? 1 : 0;
}

PyObject* view_keys(PyObject* self, PyObject*) {
  return entries_to_list(self, [](const std::string& name, const std::string&) { return to_py(name); });
}

PyObject* view_iter(PyObject* self) {
  // The iterator walks a list of keys made once, so later writes to a live trial do not change an
  // iterator already made.
  PyRef keys = PyRef::steal(view_keys(self, nullptr));
  return keys ? PyObject_GetIter(keys.get()) : nullptr;
}

PyObject* view_values(PyObject* self, PyObject*) {
  return entries_to_list(self, [](const std::string&, const std::string& value) { return to_py(value); });
}

PyObject* view_items(PyObject* self, PyObject*) {
  return entries_to_list(self, [](const std::string& name, const std::string& value) {
    PyRef k = to_py(name), v = to_py(value);
    // PyTuple_Pack takes its own references to k and v; if either conversion failed the row is an
    // empty PyRef.
    return k && v ? PyRef::steal(PyTuple_Pack(2, k.get(), v.get())) : PyRef();
  });
}

PyObject* view_to_dict(PyObject* self, PyObject*) { return to_dict(self).release(); }

constexpr Param kGetParams[] = {{"key"}, {"default", kOptional, "None"}};
constexpr Signature kGetSig("get", kGetParams, Receiver::kSelf);
constexpr Signature kKeysSig("keys", Receiver::kSelf);
constexpr Signature kValuesSig("values", Receiver::kSelf);
constexpr Signature kItemsSig("items", Receiver::kSelf);
constexpr Signature kToDictSig("to_dict", Receiver::kSelf);

PyObject* view_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kGetSig> a;
  std::string name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"key">(&name)) return nullptr;
  auto value = view_of(self).get_value(name);
  if (!value) return nullptr;
  // A left-out default is null and gives None; a default given explicitly, None included, is
  // returned with a new reference because the caller owns the result.
  if (!*value) return PyRef::new_ref(a.arg<"default">() != nullptr ? a.arg<"default">() : Py_None).release();
  return to_py(**value).release();
}

PyObject* view_str(PyObject* self) {
  std::optional<AttrsDictView::Entries> entries = view_of(self).entries();
  if (!entries) return nullptr;
  // Written without escaping, unlike a dict's repr.
  std::string text = "{";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i > 0) text += ", ";
    // For the entries ("a", "1") and ("b", "2") the text is {'a': '1', 'b': '2'}; a quote inside a
    // name or value stays unescaped.
    text += "'" + (*entries)[i].first + "': '" + (*entries)[i].second + "'";
  }
  text += "}";
  return to_py(text).release();
}

PyObject* view_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons get NotImplemented, so Python tries the other operand and otherwise
  // raises TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  PyRef mine = to_dict(self);
  if (!mine) return nullptr;
  // Another view is compared through its own dict; any other object, such as a plain dict, is
  // compared with this view's dict under Python's rules, so a view equals a dict holding the same
  // str entries.
  PyRef theirs = is_instance(other, attrs_dict_view_type()) ? to_dict(other) : PyRef::new_ref(other);
  if (!theirs) return nullptr;
  return PyObject_RichCompare(mine.get(), theirs.get(), op);
}

PyMethodDef kMethods[] = {
    method_def<view_get, kGetSig, "The value of key, or default when there is none.">(),
    method_def<view_keys, kKeysSig, "A new list of the names.">(),
    method_def<view_values, kValuesSig, "A new list of the values.">(),
    method_def<view_items, kItemsSig, "A new list of (name, value) tuples.">(),
    method_def<view_to_dict, kToDictSig, "A new dict of the entries.">(),
    {nullptr, nullptr, 0, nullptr},
};

// Both length slots use view_len, so len() answers through the mapping and the sequence protocol
// alike.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<AttrsDictView>)},
    {Py_mp_length, slot<view_len>()},
    {Py_sq_length, slot<view_len>()},
    {Py_tp_iter, slot<view_iter>()},
    {Py_mp_subscript, slot<view_subscript>()},
    {Py_sq_contains, slot<view_contains>()},
    {Py_tp_richcompare, slot<view_richcompare>()},
    {Py_tp_repr, slot<view_str>()},
    {Py_tp_str, slot<view_str>()},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("A read-only mapping of one kind of a trial's attributes.")},
    {0, nullptr},
};

// No hash: views are compared by their entries. The class belongs to no module, so its type name has
// no module part. A spec name without a dot makes the interpreter warn (DeprecationWarning, an error
// under -W error) while making the class, so it is made as a built-in and its name shortened after.
constexpr char kQualifiedName[] = "builtins.AttrsDictView";
// Py_TPFLAGS_DISALLOW_INSTANTIATION keeps Python code from calling the class; views are made in
// C++ and boxed by attrs_view_to_py.
PyType_Spec kSpec = {kQualifiedName, sizeof(Boxed<AttrsDictView>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

bool drop_module_part(PyTypeObject* type) {
  // sizeof("builtins.") - 1 is 9, the prefix without its terminator, so tp_name points at
  // "AttrsDictView" inside the same static string.
  type->tp_name = kQualifiedName + sizeof("builtins.") - 1;
  return true;
}

constinit TypeCell attrs_dict_view_class(&kSpec, drop_module_part);

// The (name, value) pairs of an items() result, which must be a sequence of 2-tuples of str.
bool pairs_from_items(PyObject* items, AttrsDictView::Entries* out) {
  if (!check_sequence(items)) return false;
  return for_each_sequence_item(items, [&](PyObject* item) {
    // A failing item raises and returns false, which ends the walk with the error set; pairs
    // already taken stay in out.
    if (!PyTuple_Check(item)) return bool(raise_not_instance(item, "tuple"));
    if (PyTuple_GET_SIZE(item) != 2) {
      return bool(raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                              std::to_string(PyTuple_GET_SIZE(item))));
    }
    std::string name, value;
    if (!from_py(PyTuple_GET_ITEM(item, 0), &name) || !from_py(PyTuple_GET_ITEM(item, 1), &value)) return false;
    out->emplace_back(std::move(name), std::move(value));
    return true;
  });
}

}  // namespace

AttrsDictView AttrsDictView::from_trial(const AttrMap& attrs, AttrKind kind) {
  AttrsDictView view(kind);
  for (const auto& [key, value] : attrs) {
    // Only entries of `kind` are copied, so a snapshot's own_ never holds the other kind.
    if (key.kind == kind) view.own_.emplace(key, value);
  }
  return view;
}

AttrsDictView AttrsDictView::live(SharedStorage storage, std::uint32_t trial_id, AttrKind kind) {
  AttrsDictView view(kind);
  // A live view stores only where to read; own_ stays empty and every operation reads the trial
  // again.
  view.storage_ = std::move(storage);
  view.trial_id_ = trial_id;
  return view;
}

template <typename F>
auto AttrsDictView::read(F&& f) const -> std::optional<decltype(f(std::declval<const AttrMap&>()))> {
  // A snapshot read cannot fail; its result is simply wrapped in the optional.
  if (storage_ == nullptr) return f(own_);
  // For a live view, a trial that cannot be read yields nullopt with the Python error set, and f
  // is not called.
  return read_cached_trial(*storage_, trial_id_, kStorageGuardFailedQuoted,
                           [&](const PersistedTrial& trial) { return f(trial.attrs); });
}

std::optional<AttrsDictView::Entries> AttrsDictView::entries() const {
  return read([this](const AttrMap& attrs) {
    Entries out;
    for (const auto& [key, value] : attrs) {
      // The name is copied into a std::string so the entries stay valid after the storage read
      // ends.
      if (key.kind == kind_) out.emplace_back(std::string(key.name.as_str()), value);
    }
    return out;
  });
}

std::optional<std::optional<std::string>> AttrsDictView::get_value(std::string_view name) const {
  // Every key of a map is interned, so a name never interned is absent, and stays uninterned.
  std::optional<AttrKey> key = AttrKey::find(kind_, name);
  return read([&key](const AttrMap& attrs) -> std::optional<std::string> {
    // A name that was never interned has no key at all, and is treated as absent without
    // searching.
    auto it = key ? attrs.find(*key) : attrs.end();
    if (it == attrs.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::size_t> AttrsDictView::size() const {
  return read([this](const AttrMap& attrs) {
    std::size_t n = 0;
    // A trial's map holds both kinds, so only entries of kind_ are counted.
    for (const auto& entry : attrs) n += entry.first.kind == kind_ ? 1 : 0;
    return n;
  });
}

PyTypeObject* attrs_dict_view_type() { return attrs_dict_view_class.get(); }

PyRef attrs_view_to_py(AttrsDictView view) { return box(attrs_dict_view_type(), std::move(view)); }

bool attrs_from_py(PyObject* o, AttrKind kind, AttrMap* out) {
  // On failure, out keeps whatever entries were converted before the error.
  out->clear();
  // A dict is walked directly; every other object, a view included, is read through its items().
  if (PyDict_Check(o)) {
    return for_each_dict_item(o, [&](PyObject* k, PyObject* v) {
      std::string name, value;
      if (!from_py(k, &name) || !from_py(v, &value)) return false;
      (*out)[AttrKey{kind, InternedString::intern(name)}] = std::move(value);
      return true;
    });
  }
  // An object without items() makes this call raise, and the conversion fails with that error.
  PyRef items = PyRef::steal(PyObject_CallMethod(o, "items", nullptr));
  AttrsDictView::Entries pairs;
  if (!items || !pairs_from_items(items.get(), &pairs)) return false;
  // A name that repeats in items() keeps its last value.
  for (auto& [name, value] : pairs) (*out)[AttrKey{kind, InternedString::intern(name)}] = std::move(value);
  return true;
}

bool attrs_from_py(PyObject* user_attrs, PyObject* system_attrs, AttrMap* out) {
  AttrMap system;
  // The user entries go straight into out and the system entries into their own map, each keyed by
  // kind.
  if (!attrs_from_py(user_attrs, AttrKind::kUser, out) || !attrs_from_py(system_attrs, AttrKind::kSystem, &system)) {
    return false;
  }
  // Keys of different kinds never collide, so merge moves every system entry into out.
  out->merge(system);
  return true;
}

}  // namespace corvane::py
