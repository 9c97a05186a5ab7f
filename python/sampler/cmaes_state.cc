/*
 * Builds the state's `cmaes.CMA` optimizer over the unit box of a numeric space and forwards ask
 * and tell to it, attaching to the interpreter for the length of each call. build must succeed
 * before ask or tell, which return kUnexpected until then. Each Python failure leaves its
 * exception pending, and error_from_pending turns it into the returned error. build stores nothing
 * unless the optimizer and its population size were both obtained.
 */
#include "python/sampler/cmaes_state.h"

#include <array>

#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/exception.h"

namespace corvane::py {
namespace {

constexpr double kSigma0 = 1.0 / 6.0;  // a third of the box's half-width: the box holds +-3 sigma
// Multiplied by the parameter count in build, so three numeric parameters give n_max_resampling =
// 30.
constexpr std::uint64_t kResamplingPerParam = 10;

Error missing_optimizer() { return Error(ErrorKind::kUnexpected); }

PyRef import(const char* name) { return PyRef::steal(PyImport_ImportModule(name)); }

// numpy.array(list_made_by(...)); null with the Python error set.
PyRef numpy_array(PyObject* numpy, PyRef list) {
  if (!list) return list;
  return PyRef::steal(PyObject_CallMethod(numpy, "array", "O", list.get()));
}

}  // namespace

CmaEsSamplerState::~CmaEsSamplerState() { release_attached(optimizer); }

Status CmaEsSamplerState::build(const SearchSpace& numeric_space) {
  Result<SearchSpaceTransform> made = SearchSpaceTransform::make(numeric_space);
  if (!made) return made.error();
  const std::size_t n = made->param_names().size();

  GilAcquire attached;
  PyRef numpy = import("numpy");
  // cmaes is imported only after numpy succeeded, so a failed numpy import is the pending
  // exception reported as kMissingDependency.
  PyRef cmaes = numpy ? import("cmaes") : PyRef();
  if (!cmaes) return error_from_pending(ErrorKind::kMissingDependency);

  // The mean is the box's centre, one 0.5 per parameter name: [0.5, 0.5] for two parameters.
  PyRef mean = numpy_array(numpy.get(), list_of(made->param_names(), [](const auto&) { return to_py(0.5); }));
  PyRef bounds = numpy_array(numpy.get(), list_of(made->encoded_bounds(), [](const std::pair<double, double>& b) {
                               return list_of(std::array{b.first, b.second}, [](double x) { return to_py(x); });
                             }));
  PyRef kwargs = PyRef::steal(PyDict_New());
  // The chain stops at the first null object or failed insertion, with its Python error pending.
  // seed and population_size are added only when set; otherwise the package's own defaults apply.
  bool filled = mean && bounds && kwargs && dict_set(kwargs.get(), "mean", std::move(mean)) &&
                dict_set(kwargs.get(), "sigma", to_py(kSigma0)) &&
                dict_set(kwargs.get(), "bounds", std::move(bounds)) &&
                dict_set(kwargs.get(), "n_max_resampling", to_py(kResamplingPerParam * n)) &&
                (!seed || dict_set(kwargs.get(), "seed", to_py(*seed))) &&
                (!popsize || dict_set(kwargs.get(), "population_size", to_py(*popsize)));
  if (!filled) return error_from_pending(ErrorKind::kSamplerError);
  PyRef cma_class = PyRef::steal(PyObject_GetAttrString(cmaes.get(), "CMA"));
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  // CMA is called with keyword arguments only. A null class or tuple skips the call, and its
  // pending error reaches the check below.
  PyRef made_optimizer =
      cma_class && no_args ? PyRef::steal(PyObject_Call(cma_class.get(), no_args.get(), kwargs.get())) : PyRef();
  PyRef size = made_optimizer ? PyRef::steal(PyObject_GetAttrString(made_optimizer.get(), "population_size")) : PyRef();
  std::uint64_t read_back = 0;
  // population_size is read back so the stored size is the one the optimizer uses, whether or not
  // popsize was given.
  if (!size || !from_py(size.get(), &read_back)) return error_from_pending(ErrorKind::kSamplerError);

  // The fields are assigned only after every Python step succeeded, so a failed build leaves the
  // state unbuilt.
  optimizer = std::move(made_optimizer);
  population_size = read_back;
  search_space = numeric_space;
  transform.emplace(std::move(*made));
  return ok_status();
}

Result<std::vector<double>> CmaEsSamplerState::ask() const {
  if (!optimizer) return missing_optimizer();
  GilAcquire attached;
  PyRef asked = PyRef::steal(PyObject_CallMethod(optimizer.get(), "ask", nullptr));
  PyRef listed = asked ? PyRef::steal(PyObject_CallMethod(asked.get(), "tolist", nullptr)) : PyRef();
  std::vector<double> point;
  if (!listed || !from_py(listed.get(), &point)) return error_from_pending(ErrorKind::kSamplerError);
  return point;
}

Status CmaEsSamplerState::tell(const std::vector<CmaEsSolution>& solutions) const {
  if (!optimizer) return missing_optimizer();
  GilAcquire attached;
  // Each solution becomes a (list of coordinates, value) tuple; a failed conversion at any step
  // yields a null reference in place of the tuple.
  PyRef batch = list_of(solutions, [](const CmaEsSolution& s) {
    PyRef point = list_of(s.first, [](double x) { return to_py(x); });
    PyRef value = point ? to_py(s.second) : PyRef();
    return value ? PyRef::steal(PyTuple_Pack(2, point.get(), value.get())) : PyRef();
  });
  PyRef told = batch ? PyRef::steal(PyObject_CallMethod(optimizer.get(), "tell", "O", batch.get())) : PyRef();
  if (!told) return error_from_pending(ErrorKind::kSamplerError);
  return ok_status();
}

}  // namespace corvane::py
