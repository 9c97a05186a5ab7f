// The optimisation loop Study.optimize, and the judging of an objective's result that Study.tell
// shares with it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::py {

// The objective values of `result`: an int or float gives one value; any other iterable one value per
// item (ints read as signed 64-bit integers, other items by float()). Nullopt with the Python error
// set: RuntimeError "Failed to extract f64: {}" for an int too large for a float, RuntimeError
// "Objective function must return either int, float or tuple[int | float]. error={}" for a result that
// cannot be iterated, and an item's own conversion error unchanged.
std::optional<std::vector<double>> objective_result_to_values(PyObject* result);

// Why `values` cannot complete a trial of a study with `n_directions` objectives: "The value NaN is not
// acceptable" once per NaN value, joined with "; ", else a count that differs from n_directions;
// nullopt when they can. Infinite values are accepted.
std::optional<std::string> values_infeasible_reason(const std::vector<double>& values, std::size_t n_directions);

// Issues a UserWarning with `text`. False with the exception set when the warning machinery raises
// (warnings turned into errors).
bool warn_user(std::string_view text);

// Study.optimize(objective, n_trials, catch=None).
PyObject* study_optimize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace corvane::py
