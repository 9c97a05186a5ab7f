/*
 * Defines the Python TrialState enumeration on the shared EnumClass helper. It adds a `name`
 * property and an `is_finished` method that defers to the core's `is_finished`. Turning states
 * into Python objects and back goes through the one class instance.
 */
#include "python/trial_state.h"

#include "python/binding/args.h"
#include "python/binding/sealed.h"
#include "python/enum_class.h"

namespace corvane::py {
namespace {

PyObject* state_name(PyObject* self, void*) { return to_py(EnumClass::value_of(self).name).release(); }

PyObject* state_is_finished(PyObject* self, PyObject*) {
  return to_py(is_finished(static_cast<TrialState>(EnumClass::value_of(self).value))).release();
}

// The position in this list is the member's value, so the order must match the core's TrialState
// numbering.
constexpr const char* kNames[] = {"RUNNING", "COMPLETE", "PRUNED", "WAITING", "FAIL"};

constexpr Signature kIsFinishedSig("is_finished", Receiver::kSelf);

PyMethodDef kMethods[] = {
    method_def<state_is_finished, kIsFinishedSig, "Whether the state is final: COMPLETE, PRUNED or FAIL.">(),
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kGetSet[] = {
    {"name", sealed<state_name>, nullptr, "The member's name, for example \"COMPLETE\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// constinit makes sure this is set up at compile time, so it is ready before any dynamic
// initialisation that might use it.
constinit EnumClass trial_state_class("corvane.TrialState", kNames, /*hashable=*/true, kMethods, kGetSet);

}  // namespace

PyTypeObject* trial_state_type() { return trial_state_class.type(); }

PyRef trial_state_to_py(TrialState state) { return trial_state_class.member(static_cast<std::uint8_t>(state)); }

bool FromPy<TrialState>::convert(PyObject* o, TrialState* out) {
  std::uint8_t v = 0;
  // extract refuses anything that is not one of this class's members.
  if (!trial_state_class.extract(o, &v)) return false;
  *out = static_cast<TrialState>(v);
  return true;
}

}  // namespace corvane::py
