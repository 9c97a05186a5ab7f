/*
 * Exposes stored trials to Python as the immutable PersistedTrial class, backed either by an owned
 * record or by a handle on a trial kept in a shared storage. Every property goes through
 * PyPersistedTrial::read, which copies what it needs out of the record, under the storage lock for
 * a handle, and turns that copy into Python objects only after the lock is released. Categorical
 * parameters are shown as their choices through category_labels, which is consulted only after the
 * read, never inside its callback. A Python error is set exactly when a function returns null or
 * nullopt.
 */
#include "python/persisted_trial.h"

#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "core/distribution.h"
#include "core/format.h"
#include "python/attrs.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/category_label.h"
#include "python/datetime.h"
#include "python/distribution.h"
#include "python/exception.h"
#include "python/storage/write.h"
#include "python/trial_args.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// Poisoned-lock messages (exception.h): most properties report the bare text, `constraints` and
// `get_user_attr` add the lock's failure in its debug form.
const PyPersistedTrial& trial_of(PyObject* self) { return unbox<PyPersistedTrial>(self); }

// The converter handed to dict_of for the maps of doubles: internal params, intermediate values
// and constraints.
PyRef as_float(double v) { return to_py(v); }

// One parameter paired with its distribution, copied out of the record so that it outlives the
// lock.
struct ParamEntry {
  std::string name;
  double value;
  Distribution distribution;
};

// The record's parameters with their distributions, or the name of a parameter without one.
struct CollectedParams {
  // In the record's parameter order, up to the first parameter that has no distribution.
  std::vector<ParamEntry> params;
  // Kept so that choices can be looked up after the read, when the record is no longer reachable.
  std::uint32_t study_id = 0;
  std::optional<std::string> missing;
};

// The missing name is only noted inside the callback and raised afterwards, because the callback
// passed to read must not touch Python.
std::optional<CollectedParams> collect_params(const PyPersistedTrial& trial) {
  std::optional<CollectedParams> c = trial.read(kStorageGuardFailed, [](const PersistedTrial& t) {
    CollectedParams out;
    out.study_id = t.study_id;
    for (const auto& [name, value] : t.params) {
      auto it = t.distributions.find(name);
      if (it == t.distributions.end()) {
        out.missing = name;
        break;
      }
      out.params.push_back({name, value, it->second});
    }
    return out;
  });
  // A null `c` already carries the Python error set by read; only a missing distribution adds a
  // ValueError here.
  if (c && c->missing) {
    raise(PyExc_ValueError, "No distribution for " + *c->missing);
    return std::nullopt;
  }
  return c;
}

// The distributions of the record, each with its choices when it is categorical and they are known.
std::optional<std::map<std::string, PyDistribution>> collect_distributions(const PyPersistedTrial& trial) {
  struct Collected {
    std::vector<std::pair<std::string, Distribution>> pairs;
    std::uint32_t study_id;
  };
  // Only the pairs are copied under the read. The choices are looked up afterwards, since
  // category_labels may set a Python error and, for a handle, takes the storage's write side.
  std::optional<Collected> c = trial.read(kStorageGuardFailed, [](const PersistedTrial& t) {
    Collected out{{}, t.study_id};
    for (const auto& entry : t.distributions) out.pairs.push_back(entry);
    return out;
  });
  if (!c) return std::nullopt;
  std::map<std::string, PyDistribution> out;
  for (auto& [name, d] : c->pairs) {
    // Inner nullopt choices are kept as they are, meaning the choices are unknown, rather than
    // being treated as an error.
    PyDistribution value{d, std::nullopt};
    if (const CategoricalDistribution* cat = d.as_categorical()) {
      auto labels = trial.category_labels(c->study_id, name, cat->cardinality);
      if (!labels) return std::nullopt;
      value.category_labels = std::move(*labels);
    }
    // The std::map keeps the result sorted by name, so dict_of and trial_str list distributions in
    // name order.
    out.insert_or_assign(name, std::move(value));
  }
  return out;
}

// Looks up every categorical parameter's choices first and builds the dict only once none of those
// lookups has failed.
PyRef params_to_py(const PyPersistedTrial& trial) {
  std::optional<CollectedParams> c = collect_params(trial);
  if (!c) return PyRef();
  std::map<std::string, std::optional<std::vector<CategoryLabel>>> labels;
  for (const ParamEntry& p : c->params) {
    if (const CategoricalDistribution* cat = p.distribution.as_categorical()) {
      auto l = trial.category_labels(c->study_id, p.name, cat->cardinality);
      if (!l) return PyRef();
      labels[p.name] = std::move(*l);
    }
  }
  // Only another program writing into a shared storage leaves a value that no integer or choice stands
  // for (NaN, also as SQLite's NULL, or an index beyond the choices); the error says where it is, so that
  // the record can be found and mended, rather than showing 0 or the first choice in its place.
  auto unshowable = [&](const ParamEntry& p, const std::string& what, const std::string& why) {
    // The message names the parameter, the trial number and the stored float, plus the `why`
    // suffix when there is one.
    raise(PyExc_ValueError, "Internal representation of " + what + ": parameter '" + p.name + "' of trial " +
                                std::to_string(trial.number()) + " holds " + format_float_plain(p.value) + why);
    return PyRef();
  };
  // A null dict from a failed PyDict_New is returned as it is, with its Python error.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const ParamEntry& p : c->params) {
    PyRef value;
    if (p.distribution.as_float() != nullptr) {
      value = to_py(p.value);
    } else if (p.distribution.as_int() != nullptr || !labels[p.name]) {
      if (std::isnan(p.value)) return unshowable(p, "integer value is not a number", "");
      value = to_py(truncate_to_i64(p.value));
    } else {
      const std::vector<CategoryLabel>& choices = *labels[p.name];
      // The index is computed before the NaN test, but the test below rejects NaN however it
      // truncates. With 3 choices, a stored 3.0 gives index 3, which fails `index >= 3`.
      std::uint64_t index = truncate_to_index(p.value);
      if (std::isnan(p.value) || index >= choices.size()) {
        return unshowable(p, "categorical value is out of range",
                          ", which is no index of its " + std::to_string(choices.size()) + " choices");
      }
      value = category_label_to_py(choices[index]);
    }
    // dict_set takes ownership of `value`; a failed set leaves its error and discards the partly
    // built dict.
    if (!dict_set(dict.get(), p.name, std::move(value))) return PyRef();
  }
  return dict;
}

// The objective values of a complete record, nullopt (no Python error) otherwise.
std::optional<std::optional<std::vector<double>>> read_values(const PyPersistedTrial& trial) {
  // The outer optional is the read's failure; the inner nullopt means the trial is not complete,
  // which the getters show as None.
  return trial.read(kStorageGuardFailed, [](const PersistedTrial& t) -> std::optional<std::vector<double>> {
    if (!t.state.is_complete()) return std::nullopt;
    return t.state.values();
  });
}

// A handle gets a live view that reads the storage by trial_id each time, while an owned record
// gets a view built from its attribute map.
AttrsDictView attrs_view(const PyPersistedTrial& trial, AttrKind kind) {
  if (const PyPersistedTrial::Stored* s = trial.as_stored()) return AttrsDictView::live(s->storage, s->trial_id, kind);
  // An owned record is read without a lock and cannot fail.
  return *trial.read(kStorageGuardFailed,
                     [kind](const PersistedTrial& t) { return AttrsDictView::from_trial(t.attrs, kind); });
}

// ---- properties ----

PyObject* get_id(PyObject* self, void*) { return to_py(trial_of(self).trial_id()).release(); }
// These three and get_state answer from cached fields without any read, so they never fail.
PyObject* get_study_id(PyObject* self, void*) { return to_py(trial_of(self).study_id()).release(); }
PyObject* get_number(PyObject* self, void*) { return to_py(trial_of(self).number()).release(); }
PyObject* get_state(PyObject* self, void*) { return trial_state_to_py(trial_of(self).state()).release(); }

PyObject* get_values(PyObject* self, void*) {
  auto values = read_values(trial_of(self));
  if (!values) return nullptr;
  // Not complete gives None; a complete trial gives a list, possibly empty.
  if (!*values) Py_RETURN_NONE;
  return list_of(**values, [](double v) { return to_py(v); }).release();
}

PyObject* get_value(PyObject* self, void*) {
  auto values = read_values(trial_of(self));
  if (!values) return nullptr;
  // A complete trial with no values also gives None rather than an IndexError.
  if (!*values || (*values)->empty()) Py_RETURN_NONE;
  return to_py((*values)->front()).release();
}

PyObject* get_distributions(PyObject* self, void*) {
  auto distributions = collect_distributions(trial_of(self));
  if (!distributions) return nullptr;
  return dict_of(*distributions, [](const PyDistribution& d) { return distribution_to_py(d); }).release();
}

// Raw internal floats, so categorical parameters appear as their stored index, not as a choice.
PyObject* get_internal_params(PyObject* self, void*) {
  auto params = trial_of(self).read(kStorageGuardFailed, [](const PersistedTrial& t) { return t.params; });
  return params ? dict_of(*params, as_float).release() : nullptr;
}

// `field` (the getter's closure) is the attribute's name, for the error on a text that is no datetime.
template <TrialTime PersistedTrial::*Field>
PyObject* get_datetime(PyObject* self, void* field) {
  // The number and trial_id are taken in the same read as the text, so the error location
  // describes the same record.
  auto read = trial_of(self).read(kStorageGuardFailed,
                                  [](const PersistedTrial& t) { return std::tuple(t.*Field, t.number, t.trial_id); });
  if (!read) return nullptr;
  const auto& [text, number, trial_id] = *read;
  if (!text) Py_RETURN_NONE;
  // For example, "datetime_start of trial 4 (trial_id=17)".
  const std::string where = std::string(static_cast<const char*>(field)) + " of trial " + std::to_string(number) +
                            " (trial_id=" + std::to_string(trial_id) + ")";
  return naive_utc_to_datetime(*text, where).release();
}

PyObject* get_intermediate_values(PyObject* self, void*) {
  auto steps = trial_of(self).read(kStorageGuardFailed, [](const PersistedTrial& t) { return t.intermediate_values; });
  return steps ? dict_of(*steps, as_float).release() : nullptr;
}

PyObject* get_params(PyObject* self, void*) { return params_to_py(trial_of(self)).release(); }

template <AttrKind Kind>
PyObject* get_attrs(PyObject* self, void*) {
  return attrs_view_to_py(attrs_view(trial_of(self), Kind)).release();
}

// Two failures are possible: the read itself, or a constraints() result that holds an error, which
// raise_error converts.
PyObject* get_constraints(PyObject* self, void*) {
  auto constraints =
      trial_of(self).read(kStorageGuardFailedDebug, [](const PersistedTrial& t) { return t.constraints(); });
  if (!constraints) return nullptr;
  if (!*constraints) return raise_error(constraints->error());
  return dict_of(**constraints, as_float).release();
}

// Only `key` may be positional; decoder and default must be passed by name.
constexpr Param kGetUserAttrParams[] = {
    {"key"}, {"decoder", kOptional | kKeywordOnly, "None"}, {"default", kOptional | kKeywordOnly, "None"}};
constexpr Signature kGetUserAttrSig("get_user_attr", kGetUserAttrParams, Receiver::kSelf);

PyObject* trial_get_user_attr(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kGetUserAttrSig> a;
  std::string name;
  if (!a.parse(args, nargs, kwnames) || !a.get<"key">(&name)) return nullptr;
  auto value =
      trial_of(self).read(kStorageGuardFailedDebug, [&name](const PersistedTrial& t) -> std::optional<std::string> {
        // A name that has no key yet cannot be in any record, so it is treated as absent without
        // creating a key.
        std::optional<AttrKey> key = AttrKey::find(AttrKind::kUser, name);  // interns nothing
        auto it = key ? t.attrs.find(*key) : t.attrs.end();
        if (it == t.attrs.end()) return std::nullopt;
        return it->second;
      });
  if (!value) return nullptr;
  // A new reference is returned, to the given default or to None.
  if (!*value) return PyRef::new_ref(a.given<"default">() ? a.arg<"default">() : Py_None).release();
  PyRef text = to_py(**value);
  // Without a decoder the raw string is returned; a failed conversion also leaves here, with its
  // error set.
  if (!text || !a.given<"decoder">()) return text.release();
  // Whatever the decoder returns or raises is passed straight to the caller.
  return PyObject_CallOneArg(a.arg<"decoder">(), text.get());
}

// ---- text forms ----

std::string values_debug(const std::optional<std::vector<double>>& values) {
  // Not complete gives "None"; otherwise each value is formatted as Some([v0, v1]).
  if (!values) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i > 0) out += ", ";
    out += format_float_debug((*values)[i]);
  }
  return out + "])";
}

// Tolerates a null `o`, so it can take the result of a failed PyObject_Str directly.
bool text_of(PyRef o, std::string* out) { return o && from_py(o.get(), out); }

// Builds "number=… state=… values=… params=… distributions={…} user_attrs=… system_attrs=…". For a
// handle, each part is a separate read, and the first failure stops the whole method.
PyObject* trial_str(PyObject* self) {
  const PyPersistedTrial& trial = trial_of(self);
  std::string params, user_attrs, system_attrs;
  PyRef params_dict = params_to_py(trial);
  if (!params_dict || !text_of(PyRef::steal(PyObject_Str(params_dict.get())), &params)) return nullptr;
  PyRef user_view = attrs_view_to_py(attrs_view(trial, AttrKind::kUser));
  PyRef system_view = attrs_view_to_py(attrs_view(trial, AttrKind::kSystem));
  if (!user_view || !text_of(PyRef::steal(PyObject_Str(user_view.get())), &user_attrs)) return nullptr;
  if (!system_view || !text_of(PyRef::steal(PyObject_Str(system_view.get())), &system_attrs)) return nullptr;
  auto values = read_values(trial);
  if (!values) return nullptr;
  auto distributions = collect_distributions(trial);
  if (!distributions) return nullptr;
  std::string text = "number=" + std::to_string(trial.number()) +
                     " state=" + std::string(trial_state_name(trial.state())) + " values=" + values_debug(*values) +
                     " params=" + params + " distributions={";
  bool first = true;
  // The comma goes before every entry except the first, so an empty map gives "{}".
  for (const auto& [name, d] : *distributions) {
    if (!first) text += ", ";
    first = false;
    text += quote_debug(name) + ": " + d.debug_string();
  }
  text += "} user_attrs=" + user_attrs + " system_attrs=" + system_attrs;
  return to_py(text).release();
}

// The class name is fetched only when the text succeeded, so one null check covers both.
// PyType_GetName reports a subclass's own name.
PyObject* trial_repr(PyObject* self) {
  PyRef text = PyRef::steal(trial_str(self));
  PyRef class_name = text ? PyRef::steal(PyType_GetName(Py_TYPE(self))) : PyRef();
  if (!class_name) return nullptr;
  // %U takes the two str objects, giving for example PersistedTrial(number=0 state=…).
  return PyUnicode_FromFormat("%U(%U)", class_name.get(), text.get());
}

// ---- constructor ----

constexpr Param kNewParams[] = {
    {"trial_id", kKeywordOnly},
    {"study_id", kKeywordOnly},
    {"number", kKeywordOnly},
    {"state", kKeywordOnly},
    {"value", kKeywordOnly | kOptional, "None"},
    {"values", kKeywordOnly | kOptional, "None"},
    {"params", kKeywordOnly | kOptional, "None"},
    {"distributions", kKeywordOnly | kOptional, "None"},
    {"user_attrs", kKeywordOnly | kOptional, "None"},
    {"system_attrs", kKeywordOnly | kOptional, "None"},
    {"intermediate_values", kKeywordOnly | kOptional, "None"},
    {"datetime_start", kKeywordOnly | kOptional, "None"},
    {"datetime_complete", kKeywordOnly | kOptional, "None"},
};
// Every parameter is keyword-only; the first four have no default.
constexpr Signature kNewSig("PersistedTrial", kNewParams);

// Parses the arguments into the record and TrialArgs, lets fill_trial merge them, converts the
// datetimes, and validates last, so no invalid record is ever boxed.
PyObject* trial_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  PersistedTrial trial;
  TrialArgs t;
  if (!a.parse(args, kwargs) || !a.get<"trial_id">(&trial.trial_id) || !a.get<"study_id">(&trial.study_id) ||
      !a.get<"number">(&trial.number) || !a.get<"state">(&t.state) || !a.get_optional<"value">(&t.value) ||
      !a.get_optional<"values">(&t.values) || !a.get_optional<"params">(&t.params) ||
      !a.get_optional<"distributions">(&t.distributions) || !a.get_optional<"user_attrs">(&t.user_attrs) ||
      !a.get_optional<"system_attrs">(&t.system_attrs) ||
      !a.get_optional<"intermediate_values">(&t.intermediate_values)) {
    return nullptr;
  }
  // Filled by fill_trial with the attributes the owned object uses to show categorical choices.
  AttrMap label_attrs;
  if (!fill_trial(t, &trial, &label_attrs)) return nullptr;
  // Each pair names an argument and the record field it fills through a member pointer; a null
  // argument leaves that field unset.
  for (auto [given, field] : {std::pair{a.given_or_null<"datetime_start">(), &PersistedTrial::datetime_start},
                              {a.given_or_null<"datetime_complete">(), &PersistedTrial::datetime_complete}}) {
    if (given == nullptr) continue;
    std::string text;
    // Datetimes are stored as naive UTC text, which get_datetime converts back.
    if (!datetime_to_naive_utc(given, &text)) return nullptr;
    trial.*field = std::move(text);
  }
  // A failed validation becomes a Python error through raise_error.
  if (Status valid = trial.validate(); !valid) return raise_error(valid.error());
  return box(type, PyPersistedTrial::owned(std::move(trial), std::move(label_attrs))).release();
}

// The datetime entries pass their own names as closure, for get_datetime's error text. `id` and
// `_trial_id` share one getter.
PyGetSetDef kGetSet[] = {
    {"id", sealed<get_id>, nullptr, "The trial id.", nullptr},
    {"_trial_id", sealed<get_id>, nullptr, "The trial id, under the name that trial readers try second.", nullptr},
    {"study_id", sealed<get_study_id>, nullptr, "The id of the trial's study.", nullptr},
    {"number", sealed<get_number>, nullptr, "The trial's 0-based position in its study.", nullptr},
    {"state", sealed<get_state>, nullptr, "The TrialState (for a storage handle, when it was made).", nullptr},
    {"values", sealed<get_values>, nullptr, "The objective values of a complete trial, else None.", nullptr},
    {"value", sealed<get_value>, nullptr, "The first objective value of a complete trial, else None.", nullptr},
    {"distributions", sealed<get_distributions>, nullptr, "Parameter name to Distribution.", nullptr},
    {"internal_params", sealed<get_internal_params>, nullptr, "Parameter name to internal float value.", nullptr},
    {"datetime_start", sealed<get_datetime<&PersistedTrial::datetime_start>>, nullptr,
     "The start as a naive local datetime, or None.", const_cast<char*>("datetime_start")},
    {"datetime_complete", sealed<get_datetime<&PersistedTrial::datetime_complete>>, nullptr,
     "The completion as a naive local datetime, or None.", const_cast<char*>("datetime_complete")},
    {"intermediate_values", sealed<get_intermediate_values>, nullptr, "Step to intermediate value.", nullptr},
    {"params", sealed<get_params>, nullptr, "Parameter name to value, categorical ones as their choices.", nullptr},
    {"user_attrs", sealed<get_attrs<AttrKind::kUser>>, nullptr, "An AttrsDictView of the user attributes.", nullptr},
    {"system_attrs", sealed<get_attrs<AttrKind::kSystem>>, nullptr, "An AttrsDictView of the system attributes.",
     nullptr},
    {"constraints", sealed<get_constraints>, nullptr, "Constraint name to value.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The list is closed by a null sentinel, as CPython requires.
PyMethodDef kMethods[] = {
    method_def<trial_get_user_attr, kGetUserAttrSig,
               "The user attribute key, passed through decoder when given, or default when absent.">(),
    {nullptr, nullptr, 0, nullptr},
};

// dealloc_boxed destroys the boxed PyPersistedTrial, which releases the owned record or the
// storage handle.
PyType_Slot kSlots[] = {
    {Py_tp_new, slot<trial_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PyPersistedTrial>)},
    {Py_tp_str, slot<trial_str>()},
    {Py_tp_repr, slot<trial_repr>()},
    {Py_tp_getset, kGetSet},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig, "A stored trial.">())},
    {0, nullptr},
};

// Instances hold a Boxed<PyPersistedTrial>. BASETYPE allows Python subclasses, which trial_repr
// names.
PyType_Spec kSpec = {"corvane.PersistedTrial", sizeof(Boxed<PyPersistedTrial>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kSlots};
// persisted_trial_type returns this cell's type, and a null result from it is passed on by its
// callers.
constinit TypeCell persisted_trial_class(&kSpec);

}  // namespace

// Gives owned objects a non-null label map, which category_labels checks before anything else.
PyPersistedTrial PyPersistedTrial::owned(PersistedTrial trial, AttrMap category_label_attrs) {
  return PyPersistedTrial(std::make_unique<PersistedTrial>(std::move(trial)),
                          std::make_shared<const AttrMap>(std::move(category_label_attrs)));
}

// Snapshots the state and ids so that the four cached accessors never touch the storage.
PyPersistedTrial PyPersistedTrial::stored(const PersistedTrial& trial, SharedStorage storage) {
  return stored(Stored{trial.state.state(), trial.trial_id, trial.study_id, trial.number, std::move(storage)});
}

// A null label map sends category_labels to the storage.
PyPersistedTrial PyPersistedTrial::stored(Stored handle) { return PyPersistedTrial(std::move(handle), nullptr); }

// Each accessor answers from the handle's snapshot or from the owned record.
std::uint32_t PyPersistedTrial::trial_id() const {
  const Stored* s = as_stored();
  return s != nullptr ? s->trial_id : std::get<0>(source_)->trial_id;
}
std::uint32_t PyPersistedTrial::study_id() const {
  const Stored* s = as_stored();
  return s != nullptr ? s->study_id : std::get<0>(source_)->study_id;
}
std::uint32_t PyPersistedTrial::number() const {
  const Stored* s = as_stored();
  return s != nullptr ? s->number : std::get<0>(source_)->number;
}
TrialState PyPersistedTrial::state() const {
  const Stored* s = as_stored();
  return s != nullptr ? s->state : std::get<0>(source_)->state.state();
}

std::optional<PersistedTrial> PyPersistedTrial::record() const {
  return read(kStorageGuardFailed, [](const PersistedTrial& t) { return t; });
}

// Tries the object's own label map first, then the storage for a handle; with neither, the choices
// are unknown.
std::optional<std::optional<std::vector<CategoryLabel>>> PyPersistedTrial::category_labels(
    std::uint32_t study_id, std::string_view name, std::size_t cardinality) const {
  if (category_label_attrs_ != nullptr) return get_category_labels(*category_label_attrs_, name, cardinality);
  const Stored* s = as_stored();
  if (s == nullptr) return std::optional<std::vector<CategoryLabel>>();
  std::optional<std::vector<CategoryLabel>> labels;
  // A storage error becomes a PendingError that with_storage_written raises as a Python error,
  // reported here as `ok` being false.
  bool ok =
      with_storage_written(*s->storage, kStorageGuardFailed, [&](Storage& storage) -> std::optional<PendingError> {
        auto stored = storage.get_category_labels(study_id, name, cardinality);
        if (!stored) return PendingError(std::move(stored).error());
        labels = std::move(*stored);
        return std::nullopt;
      });
  if (!ok) return std::nullopt;
  return labels;
}

PyTypeObject* persisted_trial_type() { return persisted_trial_class.get(); }

PyRef persisted_trial_to_py(PyPersistedTrial trial) { return box(persisted_trial_type(), std::move(trial)); }

// Each trial is moved into its own object; on the first failure the partial list is released and
// null is returned.
PyRef persisted_trials_to_py(std::vector<PyPersistedTrial> trials) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (PyPersistedTrial& t : trials) {
    PyRef o = persisted_trial_to_py(std::move(t));
    if (!o || PyList_Append(list.get(), o.get()) < 0) return PyRef();
  }
  return list;
}

// The returned pointer lives only as long as `o`.
const PyPersistedTrial* persisted_trial_from_py(PyObject* o) {
  PyTypeObject* cls = persisted_trial_type();
  if (cls == nullptr) return nullptr;
  if (!is_instance(o, cls)) return raise_not_instance(o, "PersistedTrial");
  return &trial_of(o);
}

}  // namespace corvane::py
