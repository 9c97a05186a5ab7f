// How values are spelled in the SQLite file: the distribution document of trial_params, the state and
// direction texts, and the rows of trial_values and trial_intermediate_values.
//
// Objective values are written as doubles with value_type "FINITE", infinities included; files written by
// other programs may hold an infinite objective as NULL with "INF_POS" or "INF_NEG", as the
// intermediate-value table does, and those read back as the infinities. Intermediate values that are not
// finite are stored as NULL with "NAN", "INF_POS" or "INF_NEG".
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"
#include "core/error.h"
#include "core/values.h"

namespace corvane::sqlite {

// The distribution of parameter `param_name` and, for a categorical document whose "choices" is an array,
// its labels. Failures: kStorageError "JSON serialization failed: {}"; a "size" above kMaxCategoricalSize
// names the parameter.
Result<std::pair<Distribution, std::optional<std::vector<CategoryLabel>>>> json_to_distribution(
    std::string_view text, std::string_view param_name);

// "RUNNING", "COMPLETE", "PRUNED", "WAITING", "FAIL" and back; any other text is no state.
std::string_view state_text(TrialState state);
std::optional<TrialState> state_from_text(std::string_view text);
// "COMPLETE", "PRUNED" and "FAIL"; every other stored text counts as unfinished.
bool is_finished_text(std::string_view text);

// "MINIMIZE" or "MAXIMIZE" and back.
std::string_view direction_text(Direction direction);
std::optional<Direction> direction_from_text(std::string_view text);

// The columns whose texts name a value of a fixed set.
enum class NamingColumn { kTrialState, kDirection };

// kStorageError for a text of `column` that names no value of it, as another program may store:
// "Invalid text {text} in column {table.column} of {row}: expected {the texts it takes}", the text
// quoted (and cut after 40 characters) since it may hold anything. `row` says whose row it is, as
// "study 's' (study_id=1, trial_id=2)".
Error unknown_text(NamingColumn column, std::string_view text, std::string_view row);

// An objective value read from (value, value_type): the value, else the infinity its type names, else
// NaN. A bound NaN is stored as NULL, so a NaN another program wrote reads back as one; the comparisons
// of trials leave it out.
double objective_value(std::optional<double> value, std::string_view type);

// An intermediate value read from (intermediate_value, intermediate_value_type), and the pair written
// for a value. "FINITE" without a value reads as NaN, as an objective value does; an unknown type fails.
Result<double> intermediate_value(std::optional<double> value, std::string_view type);
std::pair<std::optional<double>, std::string_view> intermediate_value_row(double value);

}  // namespace corvane::sqlite
