// The reading of an objective's result into objective values, shared by Study.optimize (the objective's
// return value) and Study.tell (the values given), and the warning both give for values that cannot complete
// a trial. Which values can complete a trial is the core's rule (told_values_fault, core/study.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>
#include <vector>

namespace corvane::py {

// The objective values of `result`: an int or float gives one value; any other iterable but a mapping one
// value per item (ints read as signed 64-bit integers, other items by float()). Nullopt with the Python
// error set: RuntimeError "Failed to extract f64: {}" for an int too large for a float, RuntimeError
// "Objective function must return either int, float or tuple[int | float]. error={}" for a result that
// cannot be iterated or is a mapping (a dict, a collections.abc.Mapping), and an item's own conversion
// error unchanged.
std::optional<std::vector<double>> objective_result_to_values(PyObject* result);

// Issues a UserWarning with `text`. False with the exception set when the warning machinery raises
// (warnings turned into errors).
bool warn_user(std::string_view text);

}  // namespace corvane::py
