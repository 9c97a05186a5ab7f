/*
 * Exposes a stored study to Python as PersistedStudy, a boxed StudyRecord whose five fields are
 * read and written through getset descriptors, and converts between it and the native
 * PersistedStudy both ways. Reads build a fresh Python value each time. Writes convert into a copy
 * of the field before replacing it. persisted_study_to_py sorts the native attributes into user
 * and system maps by kind. persisted_study_from_py reads the five attributes by name from any
 * object that has them.
 */
#include "python/persisted_study.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "python/attrs.h"
#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/direction.h"

namespace corvane::py {
namespace {

using TextMap = std::unordered_map<std::string, std::string>;

// The record's fields. Each assignment converts the whole new value before replacing the field, so a
// refused value leaves the record as it was.
struct StudyRecord {
  std::uint32_t id = 0;
  std::string name;
  std::vector<Direction> directions;
  TextMap user_attrs;
  TextMap system_attrs;
};

StudyRecord& record_of(PyObject* self) { return unbox<StudyRecord>(self); }

PyRef field_to_py(std::uint32_t v) { return to_py(v); }
PyRef field_to_py(const std::string& v) { return to_py(v); }
PyRef field_to_py(const std::vector<Direction>& v) { return directions_to_py(v); }
PyRef field_to_py(const TextMap& v) {
  return dict_of(v, [](const std::string& text) { return to_py(text); });
}

// The closure of each attribute is its name, for the note on a refused value.
template <auto Field>
PyObject* get_field(PyObject* self, void*) {
  // Hands the newly built object to the caller. A returned dict is therefore a copy, and mutating
  // it leaves the record unchanged.
  return field_to_py(record_of(self).*Field).release();
}

template <auto Field>
int set_field(PyObject* self, PyObject* value, void* name) {
  // A null value means `del obj.field`. No field can be deleted.
  if (value == nullptr) {
    raise(PyExc_TypeError, "can't delete attribute");
    return -1;
  }
  // Converting into a copy keeps the record untouched when from_py refuses. For example, a
  // directions list with one bad item leaves the old directions in place.
  auto converted = record_of(self).*Field;
  if (!from_py(value, &converted)) {
    // `name` is the closure string from kGetSet, so the note names the attribute that was refused.
    note_argument(static_cast<const char*>(name));
    return -1;
  }
  record_of(self).*Field = std::move(converted);
  return 0;
}

std::string map_text(const TextMap& map) {
  std::string out = "{";
  bool first = true;
  // Entries follow the unordered map's iteration order, which is unspecified.
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += quote_debug(key) + ": " + quote_debug(value);
  }
  return out + "}";
}

std::string study_text(const StudyRecord& r) {
  // The name is written unquoted and the directions are left out. An empty study with id 3 and
  // name s gives "id=3 name=s user_attrs={} system_attrs={}".
  return "id=" + std::to_string(r.id) + " name=" + r.name + " user_attrs=" + map_text(r.user_attrs) +
         " system_attrs=" + map_text(r.system_attrs);
}

PyObject* study_str(PyObject* self) { return to_py(study_text(record_of(self))).release(); }

PyObject* study_repr(PyObject* self) {
  PyRef class_name = PyRef::steal(PyType_GetName(Py_TYPE(self)));
  if (!class_name) return nullptr;
  // Takes the runtime type's name, so a subclass shows its own name, followed by the quoted str
  // text in parentheses.
  return PyUnicode_FromFormat("%U(%s)", class_name.get(), quote_debug(study_text(record_of(self))).c_str());
}

constexpr Param kNewParams[] = {
    {"id"}, {"name"}, {"directions"}, {"user_attrs", kOptional, "None"}, {"system_attrs", kOptional, "None"}};
constexpr Signature kNewSig("PersistedStudy", kNewParams);

PyObject* study_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  StudyRecord r;
  std::optional<TextMap> user_attrs, system_attrs;
  // The checks run left to right, and the first argument that fails stops the call with nothing
  // boxed.
  if (!a.parse(args, kwargs) || !a.get<"id">(&r.id) || !a.get<"name">(&r.name) || !a.get<"directions">(&r.directions) ||
      !a.get_optional<"user_attrs">(&user_attrs) || !a.get_optional<"system_attrs">(&system_attrs)) {
    return nullptr;
  }
  // Attribute maps that were not given stay empty.
  if (user_attrs) r.user_attrs = std::move(*user_attrs);
  if (system_attrs) r.system_attrs = std::move(*system_attrs);
  return box(type, std::move(r)).release();
}

PyGetSetDef kGetSet[] = {
    {"id", sealed<get_field<&StudyRecord::id>>, sealed<set_field<&StudyRecord::id>>, "The study id.",
     const_cast<char*>("id")},
    {"name", sealed<get_field<&StudyRecord::name>>, sealed<set_field<&StudyRecord::name>>, "The study name.",
     const_cast<char*>("name")},
    {"directions", sealed<get_field<&StudyRecord::directions>>, sealed<set_field<&StudyRecord::directions>>,
     "One StudyDirection per objective.", const_cast<char*>("directions")},
    {"user_attrs", sealed<get_field<&StudyRecord::user_attrs>>, sealed<set_field<&StudyRecord::user_attrs>>,
     "The user attributes, a new dict on each read.", const_cast<char*>("user_attrs")},
    {"system_attrs", sealed<get_field<&StudyRecord::system_attrs>>, sealed<set_field<&StudyRecord::system_attrs>>,
     "The system attributes, a new dict on each read.", const_cast<char*>("system_attrs")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, slot<study_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<StudyRecord>)},
    {Py_tp_str, slot<study_str>()},
    {Py_tp_repr, slot<study_repr>()},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig, "A stored study.">())},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python subclass the type. Each instance's storage is
// Boxed<StudyRecord>.
PyType_Spec kSpec = {"corvane.PersistedStudy", sizeof(Boxed<StudyRecord>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                     kSlots};
constinit TypeCell persisted_study_class(&kSpec);

}  // namespace

PyTypeObject* persisted_study_type() { return persisted_study_class.get(); }

PyRef persisted_study_to_py(const PersistedStudy& study) {
  StudyRecord r{study.study_id, study.study_name, study.directions, {}, {}};
  // A kUser key goes to user_attrs and any other kind goes to system_attrs. A name repeated within
  // one kind keeps the last value.
  for (const auto& [key, value] : study.attrs) {
    (key.kind == AttrKind::kUser ? r.user_attrs : r.system_attrs)[std::string(key.name.as_str())] = value;
  }
  return box(persisted_study_type(), std::move(r));
}

bool persisted_study_from_py(PyObject* o, PersistedStudy* out) {
  auto attr = [o](const char* name) { return PyRef::steal(PyObject_GetAttrString(o, name)); };
  PyRef id = attr("id");
  // `out` is filled field by field, so on failure the fields converted before the failing one stay
  // written.
  if (!id || !from_py(id.get(), &out->study_id)) return false;
  PyRef name = attr("name");
  if (!name || !from_py(name.get(), &out->study_name)) return false;
  PyRef directions = attr("directions");
  if (!directions || !from_py(directions.get(), &out->directions)) return false;
  PyRef user_attrs = attr("user_attrs");
  // system_attrs is looked up only when user_attrs was found, so a single null check covers either
  // failed lookup with its error set.
  PyRef system_attrs = user_attrs ? attr("system_attrs") : PyRef();
  if (!system_attrs) return false;
  // PyDict_Check also accepts dict subclasses.
  if (!PyDict_Check(user_attrs.get()) || !PyDict_Check(system_attrs.get())) {
    return raise(PyExc_RuntimeError, "user_attrs and system_attrs must be a dict");
  }
  return attrs_from_py(user_attrs.get(), system_attrs.get(), &out->attrs);
}

}  // namespace corvane::py
