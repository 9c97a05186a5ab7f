/*
 * Defines the Python class Distribution, whose objects can only be made by its class methods
 * float, int and categorical. Each method parses a fixed signature and builds the core
 * distribution. Numeric ranges have high aligned to the step grid, and categorical ones keep their
 * choices as labels beside a bare count. make_sampleable then refuses any domain that cannot be
 * sampled before boxing it. to_dict turns a value back into a dict keyed by the core class name;
 * str and repr are both built from that dict, and FromPy reads an argument back as a copy.
 */
#include "python/distribution.h"

#include "core/format.h"
#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/category_label.h"

namespace corvane::py {
namespace {

// A new object of class `cls` holding `value`; ValueError with the reason when no value could be drawn
// from it (sampling_fault), since every sampler and storage would refuse it later.
PyObject* make_sampleable(PyObject* cls, PyDistribution value) {
  if (std::optional<std::string> fault = sampling_fault(value.distribution)) return raise(PyExc_ValueError, *fault);
  // `cls` is the class the method was called on, so the new object is boxed as that class.
  return box(reinterpret_cast<PyTypeObject*>(cls), std::move(value)).release();
}

constexpr Param kFloatParams[] = {{"low"}, {"high"}, {"log", kOptional, "False"}, {"step", kOptional, "None"}};
constexpr Signature kFloatSig("float", kFloatParams, Receiver::kClass);

PyObject* distribution_float(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kFloatSig> a;
  // These are placeholders that the getters overwrite. The fields are low, high, step and log, and
  // step is read with get_optional, so the default None leaves it unset.
  FloatDistribution d{0, 0, std::nullopt, false};
  if (!a.parse(args, nargs, kwnames) || !a.get<"low">(&d.low) || !a.get<"high">(&d.high) || !a.get<"log">(&d.log) ||
      !a.get_optional<"step">(&d.step)) {
    return nullptr;
  }
  // The fault check sees the aligned range: low 0, high 1.1, step 0.25 becomes high 1.0 first.
  // Numeric domains carry no category labels.
  return make_sampleable(cls, {align_high_to_step(d), std::nullopt});
}

constexpr Param kIntParams[] = {{"low"}, {"high"}, {"log", kOptional, "False"}, {"step", kOptional, "1"}};
constexpr Signature kIntSig("int", kIntParams, Receiver::kClass);

PyObject* distribution_int(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kIntSig> a;
  // Unlike the float case, step is always present and defaults to 1; low 0, high 10, step 3 aligns
  // high to 9.
  IntDistribution d{0, 0, 1, false};
  if (!a.parse(args, nargs, kwnames) || !a.get<"low">(&d.low) || !a.get<"high">(&d.high) || !a.get<"log">(&d.log) ||
      !a.get<"step">(&d.step)) {
    return nullptr;
  }
  return make_sampleable(cls, {align_high_to_step(d), std::nullopt});
}

constexpr Param kCategoricalParams[] = {{"choices"}};
constexpr Signature kCategoricalSig("categorical", kCategoricalParams, Receiver::kClass);

PyObject* distribution_categorical(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kCategoricalSig> a;
  std::vector<CategoryLabel> labels;
  if (!a.parse(args, nargs, kwnames) || !a.get<"choices">(&labels)) return nullptr;
  // The core distribution keeps only the number of choices. The labels travel beside it in
  // PyDistribution so that to_dict can give them back, and an empty list gives cardinality 0,
  // which make_sampleable then checks.
  CategoricalDistribution d{labels.size()};
  return make_sampleable(cls, {d, std::move(labels)});
}

// Lists indices 0 to cardinality - 1 as Python objects: the stored labels when there are any,
// otherwise the bare indices, so cardinality 3 without labels gives [0, 1, 2]. Having fewer labels
// than the cardinality would index past the vector, so that case is refused first.
PyRef choices_to_py(const PyDistribution& value, std::size_t cardinality) {
  if (value.category_labels && value.category_labels->size() < cardinality) {
    raise(PyExc_ValueError, "Internal representation of categorical value is out of range");
    return PyRef();
  }
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (std::size_t i = 0; i < cardinality; ++i) {
    PyRef choice = value.category_labels ? category_label_to_py((*value.category_labels)[i])
                                         : to_py(static_cast<std::uint64_t>(i));
    if (!choice || PyList_Append(list.get(), choice.get()) < 0) return PyRef();
  }
  return list;
}

PyRef to_dict(const PyDistribution& value) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  PyObject* d = dict.get();
  bool ok = true;
  // The "type" entry names the core class. A float range without a step reports step as None,
  // while an integer range always reports its step.
  if (const FloatDistribution* f = value.distribution.as_float()) {
    ok = dict_set(d, "type", to_py("FloatDistribution")) && dict_set(d, "low", to_py(f->low)) &&
         dict_set(d, "high", to_py(f->high)) && dict_set(d, "log", to_py(f->log)) &&
         dict_set(d, "step", f->step ? to_py(*f->step) : PyRef::none());
  } else if (const IntDistribution* i = value.distribution.as_int()) {
    ok = dict_set(d, "type", to_py("IntDistribution")) && dict_set(d, "low", to_py(i->low)) &&
         dict_set(d, "high", to_py(i->high)) && dict_set(d, "log", to_py(i->log)) &&
         dict_set(d, "step", to_py(i->step));
  } else {
    ok = dict_set(d, "type", to_py("CategoricalDistribution")) &&
         dict_set(d, "choices", choices_to_py(value, value.distribution.as_categorical()->cardinality));
  }
  // The && chain stops at the first failed conversion or insertion, and the partly filled dict is
  // then discarded.
  return ok ? std::move(dict) : PyRef();
}

constexpr Signature kToDictSig("to_dict", Receiver::kSelf);

PyObject* distribution_to_dict(PyObject* self, PyObject*) { return to_dict(unbox<PyDistribution>(self)).release(); }

PyObject* distribution_str(PyObject* self) {
  PyRef dict = to_dict(unbox<PyDistribution>(self));
  // The str of a Distribution is the str of its dict, for example {'type': 'IntDistribution',
  // 'low': 0, 'high': 9, 'log': False, 'step': 3}.
  return dict ? PyObject_Str(dict.get()) : nullptr;
}

PyObject* distribution_repr(PyObject* self) {
  PyRef text = PyRef::steal(distribution_str(self));
  // The class name is fetched only when str succeeded, so one null check covers both failures.
  PyRef class_name = text ? PyRef::steal(PyType_GetName(Py_TYPE(self))) : PyRef();
  if (!class_name) return nullptr;
  std::string str;
  if (!from_py(text.get(), &str)) return nullptr;
  return PyUnicode_FromFormat("%U(%s)", class_name.get(), quote_debug(str).c_str());
}

PyMethodDef kMethods[] = {
    method_def<distribution_float, kFloatSig,
               "A float range; with a step, high is brought down onto the grid low + k * step.">(),
    method_def<distribution_int, kIntSig, "An integer range; high is brought down onto the grid low + k * step.">(),
    method_def<distribution_categorical, kCategoricalSig, "A choice among bool, int, float, str and None values.">(),
    method_def<distribution_to_dict, kToDictSig, "The distribution as a dict.">(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<PyDistribution>)},
    {Py_tp_str, slot<distribution_str>()},
    {Py_tp_repr, slot<distribution_repr>()},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("The domain of one parameter.")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves the class methods as the only way to make an object; each object
// is a Boxed<PyDistribution>.
PyType_Spec kSpec = {"corvane.Distribution", sizeof(Boxed<PyDistribution>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};
constinit TypeCell distribution_class(&kSpec);

}  // namespace

std::string PyDistribution::debug_string() const {
  std::string out = "PyDistribution { distribution: " + distribution.debug_string() + ", category_labels: ";
  if (!category_labels) {
    out += "None";
  } else {
    out += "Some([";
    for (std::size_t i = 0; i < category_labels->size(); ++i) {
      if (i > 0) out += ", ";
      out += (*category_labels)[i].debug_string();
    }
    out += "])";
  }
  return out + " }";
}

PyTypeObject* distribution_type() { return distribution_class.get(); }

PyRef distribution_to_py(PyDistribution value) { return box(distribution_type(), std::move(value)); }

bool FromPy<PyDistribution>::convert(PyObject* o, PyDistribution* out) {
  PyTypeObject* cls = distribution_type();
  if (cls == nullptr) return false;
  // is_instance also accepts subclasses; anything else gets a TypeError naming Distribution.
  if (!is_instance(o, cls)) return raise_not_instance(o, "Distribution");
  *out = unbox<PyDistribution>(o);
  return true;
}

}  // namespace corvane::py
