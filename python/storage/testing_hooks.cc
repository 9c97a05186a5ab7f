// Test hooks for the storages that users' Python objects make (a user's storage object mirrored by
// ToNativeStorage, a user's backend object behind CachedStorage), built only into the test build of the
// module (python/CMakeLists.txt) and registered by testing_module.cc:
//
// run_storage_contract(factories) runs the storage contract suite (core/storage_contract_test.h) over
// them. The objects are Python code, so the suite runs inside the interpreter that made them, once per
// process (tests/test_storage_contract.py). Each factory is called for every case and returns (storage,
// another): two storage arguments as create_study takes them, the second a further handle on the same
// store (None: the same handle).
//
// storage_view(storage) resolves a storage argument as create_study does and returns the view that a
// user's sampler receives over it, whose 24 methods reach every storage operation of the adapter.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/storage_contract_test.h"
#include "python/binding/args.h"
#include "python/binding/gil.h"
#include "python/binding/py_error.h"
#include "python/storage/to_python.h"
#include "python/study_args.h"

namespace corvane::py {
namespace {

// The factories of the one run; borrowed from the hook's argument for the run.
PyObject* g_factories = nullptr;

class PythonTestStore : public TestStore {
 public:
  explicit PythonTestStore(const char* row) {
    GilAcquire attached;
    PyObject* factory = g_factories != nullptr ? PyDict_GetItemString(g_factories, row) : nullptr;
    if (factory == nullptr) throw std::runtime_error(std::string("no factory for the row ") + row);
    PyRef made = PyRef::steal(PyObject_CallNoArgs(factory));
    if (!made) throw std::runtime_error(take_error_display());
    PyObject *one = nullptr, *two = nullptr;
    if (!PyArg_ParseTuple(made.get(), "OO", &one, &two)) throw std::runtime_error(take_error_display());
    if (!resolve_storage(one, &one_)) throw std::runtime_error(take_error_display());
    if (two != Py_None && !resolve_storage(two, &two_)) throw std::runtime_error(take_error_display());
  }
  ~PythonTestStore() override {
    GilAcquire attached;
    one_ = {};
    two_ = {};
  }

  SharedStorage handle() override { return one_.handle; }
  SharedStorage another_handle() override { return two_.handle ? two_.handle : one_.handle; }

 private:
  Resolved<SharedStorage> one_;
  Resolved<SharedStorage> two_;
};

template <const char* Row>
std::unique_ptr<TestStore> make_store() {
  return std::make_unique<PythonTestStore>(Row);
}

constexpr char kUserStorage[] = "user_storage";
constexpr char kUserBackend[] = "user_backend";
constexpr char kUserBackendDiscarding[] = "user_backend_discarding";

// A user's storage: the mirror never empties a slot, whatever the object does with discards.
const StorageFactory kRows[] = {
    {kUserStorage, false, make_store<kUserStorage>},
    {kUserBackend, false, make_store<kUserBackend>},
    {kUserBackendDiscarding, true, make_store<kUserBackendDiscarding>},
};
CORVANE_INSTANTIATE_STORAGE_CONTRACT(UserObjects, kRows);

constexpr Param kRunParams[] = {{"factories"}};
constexpr Signature kRunSig("run_storage_contract", kRunParams);

// Runs the suite, printing GoogleTest's report to standard output; returns its exit code (0 when every
// case passed). Once per process: GoogleTest registers its cases once.
PyObject* run_storage_contract(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kRunSig> a;
  BorrowedDict factories;
  if (!a.parse(args, nargs, kwnames) || !a.get<"factories">(&factories)) return nullptr;
  static bool ran = false;
  if (ran) return raise(PyExc_RuntimeError, "the storage contract suite runs once per process");
  ran = true;
  g_factories = factories.dict;
  int argc = 1;
  char name[] = "run_storage_contract";
  char* argv[] = {name, nullptr};
  ::testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    GilRelease unlocked;
    result = RUN_ALL_TESTS();
    std::fflush(stdout);
  }
  g_factories = nullptr;
  return PyLong_FromLong(result);
}

constexpr Param kViewParams[] = {{"storage"}};
constexpr Signature kViewSig("storage_view", kViewParams);

PyObject* storage_view(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kViewSig> a;
  Resolved<SharedStorage> resolved;
  if (!a.parse(args, nargs, kwnames) || !resolve_storage(a.arg<"storage">(), &resolved)) return nullptr;
  return to_python_storage(std::move(resolved.handle)).release();
}

}  // namespace

PyMethodDef storage_contract_def() { return method_def<run_storage_contract, kRunSig>(); }
PyMethodDef storage_view_def() { return method_def<storage_view, kViewSig>(); }

}  // namespace corvane::py
