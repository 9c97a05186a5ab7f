// ToNativeSampler: any Python object used as a study's sampler. Each core sampler call becomes a call of
// the object's method of the same name, looked up at every call:
//
//   before_trial(ctx, storage)                              result ignored
//   sample_independent(ctx, storage, name, distribution)    a number (float() conversion)
//   sample_joint(ctx, storage, search_space)                a dict from name to number
//   after_trial(ctx, storage, state, values)                result ignored
//   support_joint_sampling                                  an attribute, true only for True (or NumPy's)
//
// `ctx` is a new SamplerContext and `storage` a new ToPythonStorage over the study's storage for every
// call; distributions carry the study's category labels when all of them are stored. Every Python
// failure becomes a kSamplerError whose message is "{exception type}: {str(exception)}". A value that
// its distribution does not contain (NaN, outside [low, high], an index past the choices) is refused
// with a kSamplerError before anything is stored; one it contains but that lies between grid points (1.7
// for an integer) is passed on as it is, and the trial records it at the nearest grid point.
//
// Thread safety: a mutex serialises every call into the object, across threads and across the studies
// and trials sharing the adapter, so the object is never entered by two threads at once. The storage
// lock is taken and released before that mutex; the interpreter is attached only while the mutex is held.
// A call made by the object back into its own study on the same thread fails instead of deadlocking.
//
// Garbage collection: the object may refer back to its study or trials, closing a cycle through this
// adapter. Each Python object that holds the adapter (a Study, a Trial) holds a SamplerObjectShare, which
// owns one of the adapter's references to the object and shows that reference to the collector: the
// adapter holds exactly as many references as it has Python holders (one of its own while it has none),
// so every reference is visited once, by its owner, and a holder that stays alive keeps the object alive.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <string_view>
#include <thread>

#include "core/rw_lock.h"
#include "core/sampler.h"
#include "python/binding/py_ref.h"

namespace corvane::py {

class ToNativeSampler : public Sampler {
 public:
  // Takes a reference to `object` (None included). REQUIRES: the interpreter is held.
  explicit ToNativeSampler(PyObject* object);
  // Drops the adapter's own reference, attached to the interpreter, from any thread.
  ~ToNativeSampler() override;
  ToNativeSampler(const ToNativeSampler&) = delete;
  ToNativeSampler& operator=(const ToNativeSampler&) = delete;

  Status before_trial(const SamplerContext& context, SharedStorage storage) override;
  Result<double> sample_independent(const SamplerContext& context, SharedStorage storage, std::string_view param_name,
                                    const Distribution& distribution) override;
  // Never fails: a missing attribute, any value but True, or any failure answers false.
  bool support_joint_sampling() override;
  Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                   const SearchSpace& search_space) override;
  Status after_trial(const SamplerContext& context, SharedStorage storage,
                     const TrialStateValues& state_values) override;

  // The user's object, borrowed. Never changes.
  PyObject* object() const { return object_; }

 private:
  friend class SamplerObjectShare;

  // Runs call() (with the interpreter attached, returning a Result) under the object's mutex.
  template <typename Call>
  auto with_object(Call&& call) -> decltype(call());

  PyObject* const object_;
  // The Python objects holding this adapter; it holds max(1, holders_) references to object_. Atomic, as
  // free-threaded interpreters may make and destroy holders on several threads at once.
  std::atomic<std::size_t> holders_{0};
  // Serialises the calls into object_; the value is unused.
  Mutex<bool> calls_;
  // The thread inside a call, to refuse a call back from the object on that thread.
  std::atomic<std::thread::id> calling_thread_{};
};

// The share of a user sampler's object owned by one Python holder of the sampler (a Study or a Trial);
// empty for the built-in samplers. Made and destroyed with the interpreter held, and destroyed before the
// holder's core study or trial (which keeps the adapter alive): declare it after that member.
//
// The references are counted by hand rather than each held in a PyRef: they are interchangeable and pass
// between holders through the count alone. The first holder takes over the adapter's reference and the last
// hands one back, and these are seldom the same holder, so no holder can own "its" reference in a slot of its
// own. Keeping the adapter's reference in a PyRef that the first and the last holder move in and out would
// need a lock around the count and that slot, since free-threaded interpreters make and destroy holders on
// several threads at once; the atomic count needs none.
class SamplerObjectShare {
 public:
  explicit SamplerObjectShare(const SharedSampler& sampler);
  SamplerObjectShare(SamplerObjectShare&& other) noexcept;
  SamplerObjectShare& operator=(SamplerObjectShare&&) = delete;
  ~SamplerObjectShare();

  // Visits the owned reference, for the holder's tp_traverse.
  int traverse(visitproc visit, void* arg) const {
    if (adapter_ != nullptr) Py_VISIT(adapter_->object_);
    return 0;
  }

 private:
  ToNativeSampler* adapter_;  // borrowed: the holder's core study or trial keeps it alive
};

// A new ToNativeSampler over `o`. REQUIRES: the interpreter is held.
SharedSampler to_native_sampler(PyObject* o);

}  // namespace corvane::py
