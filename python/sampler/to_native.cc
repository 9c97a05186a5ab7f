/*
 * Adapts any Python object into a core Sampler: each core call takes the study's attributes from
 * the storage first, then enters with_object, which refuses a call back from the same thread,
 * serialises calls under one mutex and attaches the interpreter. Inside, call_method builds fresh
 * context and storage objects and calls the object's method by name, and the answer is converted
 * back and checked against its distribution. SamplerObjectShare counts the Python holders of an
 * adapter so that the object's references are split between them and the adapter.
 */
#include "python/sampler/to_native.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/attr.h"
#include "core/format.h"
#include "core/storage_lock.h"
#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/distribution.h"
#include "python/exception.h"
#include "python/sampler/context.h"
#include "python/storage/to_python.h"
#include "python/trial_state.h"

namespace corvane::py {
namespace {

// The pending exception as the adapter's error, located at the call that failed.
Error failed_in_python(std::source_location location = std::source_location::current()) {
  // The error kind is always kSamplerError, whatever exception the object raised.
  return error_from_pending(ErrorKind::kSamplerError, location);
}

// The study's attribute map, for the category labels of the distributions handed to the object. The
// lock is released before the object is called. `poisoned_what` words a poisoned lock (lock_storage).
Result<AttrMap> study_attrs(RwLock<Storage>& storage, std::uint32_t study_id, std::string_view poisoned_what) {
  // Taken and dropped here, before with_object, so the storage lock is never held while the
  // object's mutex is held.
  auto locked = lock_storage(storage, ErrorKind::kStorageError, poisoned_what);
  if (!locked) return locked.error();
  Result<const PersistedStudy*> study = (*locked)->get_study(study_id);
  if (!study) return study.error();
  return (*study)->attrs;
}

// A Distribution object for `distribution`; a categorical one carries its labels when all are stored.
PyRef distribution_object(const Distribution& distribution, const AttrMap& attrs, std::string_view name) {
  std::optional<std::vector<CategoryLabel>> labels;
  // Only a categorical distribution looks up labels; any other kind leaves labels empty.
  if (auto* c = distribution.as_categorical()) labels = get_category_labels(attrs, name, c->cardinality);
  return distribution_to_py(PyDistribution{distribution, std::move(labels)});
}

// object.name(ctx, storage, *rest): the context and storage objects are made here. Null with the Python
// error set.
template <std::size_t N>
PyRef call_method(PyObject* object, const char* name, const SamplerContext& context, SharedStorage storage,
                  const std::array<PyObject*, N>& rest) {
  PyRef method_name = PyRef::steal(PyUnicode_InternFromString(name));
  PyRef ctx = sampler_context_to_py(context);
  // The storage object is made only when the context object was, so the first pending error is the
  // one reported.
  PyRef view = ctx ? to_python_storage(std::move(storage)) : PyRef();
  if (!method_name || !view) return PyRef();
  // args[0] is the receiver, so the count N + 3 covers the object, ctx, the storage and the N
  // further arguments; with N = 2 five entries are sent.
  std::array<PyObject*, N + 3> args{object, ctx.get(), view.get()};
  for (std::size_t i = 0; i < N; ++i) {
    // A null entry is an argument whose construction already set the Python error, which
    // failed_in_python then reports.
    if (rest[i] == nullptr) return PyRef();  // an argument object that could not be made
    args[i + 3] = rest[i];
  }
  return PyRef::steal(
      PyObject_VectorcallMethod(method_name.get(), args.data(), (N + 3) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Nothing a sampler proposes may reach the storage unless its distribution contains it.
Status check_contained(std::string_view name, const Distribution& distribution, double value) {
  // The check runs after the object has answered, so a value it proposes is refused before
  // anything is stored.
  if (distribution.contains(value)) return ok_status();
  return Error(ErrorKind::kSamplerError, "The sampler proposed the value " + format_float_plain(value) +
                                             " for parameter '" + std::string(name) + "', which its distribution " +
                                             distribution.debug_string() + " does not contain.");
}

}  // namespace

// calls_ holds false only because Mutex<bool> needs a value.
ToNativeSampler::ToNativeSampler(PyObject* object) : object_(object), calls_(false) { Py_INCREF(object_); }

ToNativeSampler::~ToNativeSampler() {
  // holders_ is zero by now, since every share goes before its core study or trial, so this is the
  // single reference the adapter keeps.
  PyRef own = PyRef::steal(object_);
  release_attached(own);
}

template <typename Call>
auto ToNativeSampler::with_object(Call&& call) -> decltype(call()) {
  // Read before taking the mutex: a call back on the thread that already holds it would otherwise
  // block on its own lock.
  if (calling_thread_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    return Error(ErrorKind::kSamplerError,
                 "The sampler object was called again from inside one of its own methods on the same thread");
  }
  auto guard = calls_.lock();
  if (!guard) {
    return poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire sampler object guard");
  }
  // Stored only once the mutex is held, so at most one thread id is ever recorded.
  calling_thread_.store(std::this_thread::get_id(), std::memory_order_release);
  struct Leave {
    std::atomic<std::thread::id>& thread;
    // Leave is declared before attached, so the interpreter is detached first, then the id is
    // cleared, and the guard is released last.
    ~Leave() { thread.store(std::thread::id(), std::memory_order_release); }
  } leave{calling_thread_};
  // The interpreter is attached only after the mutex is won, so a thread waiting for the mutex
  // never holds the interpreter.
  GilAcquire attached;
  return call();
}

Status ToNativeSampler::before_trial(const SamplerContext& context, SharedStorage storage) {
  return with_object([&]() -> Status {
    // The object's answer is discarded; only a raised exception counts.
    PyRef result = call_method<0>(object_, "before_trial", context, std::move(storage), {});
    if (!result) return failed_in_python();
    return ok_status();
  });
}

Result<double> ToNativeSampler::sample_independent(const SamplerContext& context, SharedStorage storage,
                                                   std::string_view param_name, const Distribution& distribution) {
  // Read before entering the object, so the labels are fixed for the whole call.
  Result<AttrMap> attrs = study_attrs(*storage, context.study_id, kStorageGuardText);
  if (!attrs) return attrs.error();
  Result<double> value = with_object([&]() -> Result<double> {
    PyRef name = to_py(param_name);
    PyRef dist = name ? distribution_object(distribution, *attrs, param_name) : PyRef();
    PyRef result = call_method<2>(object_, "sample_independent", context, std::move(storage), {name.get(), dist.get()});
    double v = 0;
    // A result that float conversion refuses is reported as a sampler failure, like an exception
    // raised inside the method.
    if (!result || !from_py(result.get(), &v)) return failed_in_python();
    return v;
  });
  if (!value) return value;
  if (Status contained = check_contained(param_name, distribution, *value); !contained) return contained.error();
  return value;
}

bool ToNativeSampler::support_joint_sampling() {
  Result<bool> supported = with_object([&]() -> Result<bool> {
    // Looked up again at every call, so the object may change its answer between trials.
    PyRef attr = PyRef::steal(PyObject_GetAttrString(object_, "support_joint_sampling"));
    bool flag = false;
    if (!attr || !from_py(attr.get(), &flag)) {
      // Cleared so that a missing attribute or a failed conversion leaves no pending error behind
      // the false answer.
      PyErr_Clear();
      return false;
    }
    return flag;
  });
  // A refused or poisoned with_object also answers false rather than failing.
  return supported && *supported;
}

Result<ParamValues> ToNativeSampler::sample_joint(const SamplerContext& context, SharedStorage storage,
                                                  const SearchSpace& search_space) {
  Result<AttrMap> attrs = study_attrs(*storage, context.study_id, "");
  if (!attrs) return attrs.error();
  Result<ParamValues> values = with_object([&]() -> Result<ParamValues> {
    PyRef space = PyRef::steal(PyDict_New());
    for (const auto& [name, distribution] : search_space) {
      // A failed PyDict_New with an empty search space skips this loop, but call_method then sees
      // the null entry and fails.
      if (!space || !dict_set(space.get(), name, distribution_object(distribution, *attrs, name))) {
        return failed_in_python();
      }
    }
    PyRef result = call_method<1>(object_, "sample_joint", context, std::move(storage), {space.get()});
    ParamValues out;
    if (!result || !from_py(result.get(), &out)) return failed_in_python();
    return out;
  });
  if (!values) return values;
  // Names outside the search space are dropped by the study; only the ones it keeps are checked.
  for (const auto& [name, value] : *values) {
    auto it = search_space.find(name);
    if (it == search_space.end()) continue;
    // The first value outside its distribution fails the whole joint sample.
    if (Status contained = check_contained(name, it->second, value); !contained) return contained.error();
  }
  return values;
}

Status ToNativeSampler::after_trial(const SamplerContext& context, SharedStorage storage,
                                    const TrialStateValues& state_values) {
  return with_object([&]() -> Status {
    PyRef state = trial_state_to_py(state_values.state());
    PyRef values =
        state_values.is_complete() ? list_of(state_values.values(), [](double v) { return to_py(v); }) : PyRef::none();
    PyRef result = call_method<2>(object_, "after_trial", context, std::move(storage), {state.get(), values.get()});
    if (!result) return failed_in_python();
    return ok_status();
  });
}

// dynamic_cast leaves adapter_ null for a built-in sampler, so the share holds nothing. Worked
// count: the first holder moves holders_ from 0 to 1 and adds no reference (one in all); a second
// moves it to 2 and adds one (two in all).
SamplerObjectShare::SamplerObjectShare(const SharedSampler& sampler)
    : adapter_(dynamic_cast<ToNativeSampler*>(sampler.get())) {
  // The first holder takes over the adapter's own reference; each further one adds its own.
  if (adapter_ != nullptr && adapter_->holders_.fetch_add(1) > 0) Py_INCREF(adapter_->object_);
}

// The source is emptied, so its destructor changes neither the count nor any reference.
SamplerObjectShare::SamplerObjectShare(SamplerObjectShare&& other) noexcept
    : adapter_(std::exchange(other.adapter_, nullptr)) {}

// Worked count: with two holders the first to go sees 2, drops one reference and leaves one; the
// last sees 1 and drops nothing.
SamplerObjectShare::~SamplerObjectShare() {
  // The last holder hands its reference back to the adapter, which keeps the object alive until it goes.
  if (adapter_ != nullptr && adapter_->holders_.fetch_sub(1) > 1) Py_DECREF(adapter_->object_);
}

// The adapter takes its own reference to o, so the caller keeps its own.
SharedSampler to_native_sampler(PyObject* o) { return std::make_shared<ToNativeSampler>(o); }

}  // namespace corvane::py
