// _corvane_importance_bench: where the time of the importance evaluator's multi-objective choice of its
// best trials goes, for bench/importance.py. On given objective rows (minimised, in the trials' order) it
// times the non-dominated ranking alone, then the whole choice (ranking, fronts, hypervolume subset
// selection) as the evaluator makes it; the difference is the subset selection. Run it on a fresh thread:
// the subset selection remembers its last result per thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "core/multi_objective/nds.h"
#include "importance/ped_anova.h"
#include "python/binding/args.h"
#include "python/binding/module_def.h"
#include "python/binding/sealed.h"

namespace corvane::py {
namespace {

constexpr Param kSplitParams[] = {{"rows"}, {"width"}, {"quantile"}};
constexpr Signature kSplitSig("time_top_trials", kSplitParams);

// time_top_trials(rows, width, quantile) -> (ranking seconds, whole choice seconds)
PyObject* time_top_trials(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  NamedArgs<kSplitSig> a;
  UsableTrials trials;
  double quantile = 0;
  if (!a.parse(args, nargs, kwnames) || !a.get<"rows">(&trials.rows) || !a.get<"width">(&trials.width) ||
      !a.get<"quantile">(&quantile)) {
    return nullptr;
  }
  if (trials.width < 2 || trials.rows.size() % trials.width != 0 || !(0 < quantile && quantile < 1)) {
    return raise(PyExc_ValueError, "rows of at least two objectives and a quantile in (0, 1) are required");
  }
  trials.trial_ids.resize(trials.rows.size() / trials.width);
  const std::vector<Direction> directions(trials.width, Direction::kMinimize);
  const auto k = static_cast<std::size_t>(std::ceil(quantile * static_cast<double>(trials.size())));
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const std::vector<multi_objective::Row> rows = multi_objective::row_views(trials.rows, trials.width);
  const std::vector<std::size_t> ranks = multi_objective::fast_non_dominated_sort_partial(rows, k);
  const auto ranked = Clock::now();
  const std::vector<std::size_t> top = get_top_quantile_trials(directions, trials, quantile);
  const auto chosen = Clock::now();
  if (ranks.size() != trials.size() || top.size() != k) return raise(PyExc_RuntimeError, "unexpected choice");
  return Py_BuildValue("(dd)", std::chrono::duration<double>(ranked - start).count(),
                       std::chrono::duration<double>(chosen - ranked).count());
}

PyMethodDef kFunctions[] = {
    {"time_top_trials", method<time_top_trials>(), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef bench_def =
    module_def("_corvane_importance_bench", "Split timings of the importance benchmark.", kFunctions);

}  // namespace
}  // namespace corvane::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__corvane_importance_bench() {
  return PyModule_Create(&corvane::py::bench_def);
}
