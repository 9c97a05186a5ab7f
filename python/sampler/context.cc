/*
 * Defines the Python type SamplerContext as a boxed copy of the core SamplerContext. The
 * constructor takes all four fields, the getters read them back, and converting a Python object
 * copies its box out. The type object comes from a TypeCell over kSpec, and both boxing and
 * conversion obtain it through sampler_context_type().
 */
#include "python/sampler/context.h"

#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/binding/type_cell.h"
#include "python/direction.h"

namespace corvane::py {
namespace {

// None of the four carries a default, so each must be passed by keyword, as in
// SamplerContext(study_id=..., trial_number=..., trial_id=..., directions=...).
constexpr Param kNewParams[] = {{"study_id", kKeywordOnly},
                                {"trial_number", kKeywordOnly},
                                {"trial_id", kKeywordOnly},
                                {"directions", kKeywordOnly}};
constexpr Signature kNewSig("SamplerContext", kNewParams);

PyObject* context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  NamedArgs<kNewSig> a;
  SamplerContext c;
  // Conversion stops at the first failing field, leaving its Python exception set and discarding
  // the partly filled c.
  if (!a.parse(args, kwargs) || !a.get<"study_id">(&c.study_id) || !a.get<"trial_number">(&c.trial_number) ||
      !a.get<"trial_id">(&c.trial_id) || !a.get<"directions">(&c.directions)) {
    return nullptr;
  }
  return box(type, std::move(c)).release();
}

// One getter template serves the three integer fields, each instantiation bound to a pointer to
// member.
template <auto Field>
PyObject* get_id(PyObject* self, void*) {
  return to_py(unbox<SamplerContext>(self).*Field).release();
}

PyObject* get_directions(PyObject* self, void*) {
  return directions_to_py(unbox<SamplerContext>(self).directions).release();
}

PyGetSetDef kGetSet[] = {
    {"study_id", sealed<get_id<&SamplerContext::study_id>>, nullptr, "The study's id.", nullptr},
    {"trial_number", sealed<get_id<&SamplerContext::trial_number>>, nullptr, "The trial's number in its study.",
     nullptr},
    {"trial_id", sealed<get_id<&SamplerContext::trial_id>>, nullptr, "The trial's id.", nullptr},
    {"directions", sealed<get_directions>, nullptr, "The study's directions, a new list on each read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, slot<context_new>()},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SamplerContext>)},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(signature_doc<kNewSig>())},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python, so the instance check
// below meets only SamplerContext objects themselves.
PyType_Spec kSpec = {"corvane.SamplerContext", sizeof(Boxed<SamplerContext>), 0, Py_TPFLAGS_DEFAULT, kSlots};
constinit TypeCell sampler_context_class(&kSpec);

}  // namespace

PyTypeObject* sampler_context_type() { return sampler_context_class.get(); }

PyRef sampler_context_to_py(const SamplerContext& context) { return box(sampler_context_type(), context); }

bool FromPy<SamplerContext>::convert(PyObject* o, SamplerContext* out) {
  PyTypeObject* cls = sampler_context_type();
  // A null type object fails the conversion before any instance check.
  if (cls == nullptr) return false;
  if (!is_instance(o, cls)) return raise_not_instance(o, "SamplerContext");
  *out = unbox<SamplerContext>(o);
  return true;
}

}  // namespace corvane::py
