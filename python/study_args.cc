#include "python/study_args.h"

#include <string>

#include "python/binding/convert.h"
#include "python/binding/py_error.h"
#include "python/binding/type_cell.h"
#include "python/direction.h"
#include "python/sampler/resolve.h"
#include "python/sampler/to_native.h"
#include "python/storage/arguments.h"
#include "python/storage/in_memory.h"
#include "python/storage/to_native.h"
#include "python/storage/trial_queue/arguments.h"
#include "python/storage/trial_queue/in_memory.h"
#include "python/storage/trial_queue/to_native.h"

namespace corvane::py {

bool direction_from_py(PyObject* o, Direction* out) {
  if (is_instance(o, direction_type())) return from_py(o, out);
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) {
      PyErr_Clear();  // a text that is not valid UTF-8 is no direction either
    } else if (std::string_view(text, static_cast<std::size_t>(size)) == "minimize") {
      *out = Direction::kMinimize;
      return true;
    } else if (std::string_view(text, static_cast<std::size_t>(size)) == "maximize") {
      *out = Direction::kMaximize;
      return true;
    }
  }
  return raise(PyExc_ValueError, "Invalid direction. Please specify either `minimize` or `maximize`");
}

bool directions_from_py(PyObject* seq, std::vector<Direction>* out) {
  out->clear();
  return for_each_sequence_item(seq, [&](PyObject* item) {
    Direction d = Direction::kMinimize;
    if (!direction_from_py(item, &d)) return false;
    out->push_back(d);
    return true;
  });
}

bool resolve_storage(PyObject* o, Resolved<SharedStorage>* out) {
  std::optional<SharedStorage> builtin_storage = builtin_storage_of(o);
  // Any other object, None included, is a storage written in Python, mirrored at once.
  out->handle = builtin_storage ? std::move(*builtin_storage) : to_native_storage(o);
  if (!out->handle) return false;
  out->object = PyRef::new_ref(o);
  return true;
}

bool into_storage(PyObject* o, Resolved<SharedStorage>* out) {
  if (o != nullptr) return resolve_storage(o, out);
  out->object = new_in_memory_storage(&out->handle);
  return static_cast<bool>(out->object);
}

bool resolve_sampler(PyObject* o, Resolved<SharedSampler>* out) {
  std::optional<SharedSampler> builtin_sampler = builtin_sampler_of(o);
  // Any other object, None included, is a sampler written in Python; its methods are looked up when used.
  out->handle = builtin_sampler ? std::move(*builtin_sampler) : to_native_sampler(o);
  out->object = PyRef::new_ref(o);
  return true;
}

bool into_sampler(PyObject* o, Resolved<SharedSampler>* out) {
  if (o != nullptr) return resolve_sampler(o, out);
  out->object = new_default_tpe_sampler(&out->handle);
  return static_cast<bool>(out->object);
}

bool into_trial_queue(PyObject* o, Resolved<SharedTrialQueue>* out) {
  if (o == nullptr) {
    out->object = new_in_memory_trial_queue(&out->handle);
    return static_cast<bool>(out->object);
  }
  // Any other object is a queue written in Python; every study gets an adapter and a lock of its own.
  std::optional<SharedTrialQueue> builtin_queue = builtin_trial_queue_of(o);
  out->handle = builtin_queue ? std::move(*builtin_queue) : to_native_trial_queue(o);
  out->object = PyRef::new_ref(o);
  return true;
}

}  // namespace corvane::py
