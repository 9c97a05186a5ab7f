/*
 * Checks PersistedTrial records and reads their constraint attributes. validate checks one trial
 * on its own, while validate_trials checks the complete trials of a study against each other and
 * against the study's direction count. constraints and constraints_or_nan share one scan of the
 * system attributes in read_constraints and differ only in whether an unreadable text becomes an
 * error or a NaN.
 */
#include "core/record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.h"

namespace corvane {
PersistedTrial PersistedTrial::make(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number) {
  PersistedTrial trial;
  trial.trial_id = trial_id;
  trial.study_id = study_id;
  trial.number = number;
  return trial;
}

Status PersistedTrial::validate() const {
  // Values are checked for NaN only when the trial is complete; any other state passes this step.
  // Infinite values pass, since only isnan is tested.
  if (state.is_complete()) {
    for (double v : state.values()) {
      if (std::isnan(v)) return Error(ErrorKind::kStorageError, "values should not contain NaN.");
    }
  }
  // The count check runs before any lookup by name, so two parameters with one distribution report
  // both counts rather than a missing name.
  if (params.size() != distributions.size()) {
    return Error(ErrorKind::kStorageError, "The number of parameters " + std::to_string(params.size()) +
                                               " and distributions " + std::to_string(distributions.size()) +
                                               " don't match.");
  }
  for (const auto& [name, value] : params) {
    auto it = distributions.find(name);
    if (it == distributions.end()) {
      return Error(ErrorKind::kStorageError, "Parameter '" + name + "' is not found in distributions.");
    }
    // A distribution that values cannot be drawn from is reported before containment is tested, so
    // an empty categorical gets its own message instead of a value error.
    if (auto fault = sampling_fault(it->second, name)) return Error(ErrorKind::kStorageError, std::move(*fault));
    if (!it->second.contains(value)) {
      return Error(ErrorKind::kStorageError, "The value " + format_float_plain(value) + " of parameter '" + name +
                                                 "' isn't contained in the distribution " + it->second.debug_string() +
                                                 ".");
    }
  }
  return ok_status();
}

namespace {

// The constraint attributes of `attrs` by name, a text that is no float read as NaN. The first such
// attribute met goes to `*unreadable` when it is given.
std::unordered_map<std::string, double> read_constraints(const AttrMap& attrs, const AttrMap::value_type** unreadable) {
  std::unordered_map<std::string, double> result;
  for (const auto& entry : attrs) {
    const auto& [key, text] = entry;
    // Only system attributes hold constraints; a user attribute with the same prefix is skipped.
    if (key.kind != AttrKind::kSystem) continue;
    std::string_view name = key.name.as_str();
    if (!name.starts_with(kConstraintsPrefix)) continue;
    double value = 0;
    if (!parse_float_text(text, &value)) {
      value = std::numeric_limits<double>::quiet_NaN();
      // Only the first unreadable entry in the map's iteration order is kept for the error; later
      // ones still read as NaN.
      if (unreadable != nullptr && *unreadable == nullptr) *unreadable = &entry;
    }
    // The name is the key after the prefix, so a key of exactly "constraints:" yields the empty
    // name.
    result.emplace(std::string(name.substr(kConstraintsPrefix.size())), value);
  }
  return result;
}

}  // namespace

Result<std::unordered_map<std::string, double>> PersistedTrial::constraints() const {
  const AttrMap::value_type* unreadable = nullptr;
  std::unordered_map<std::string, double> result = read_constraints(attrs, &unreadable);
  if (unreadable == nullptr) return result;
  const auto& [key, text] = *unreadable;
  // The message tells an empty text apart from any other text that is no float, then names the
  // constraint, the trial number and the quoted text.
  return Error(ErrorKind::kUnexpected,
               std::string("Failed to parse constraint as f64 : ") +
                   (text.empty() ? "cannot parse float from empty string" : "invalid float literal") +
                   " (constraint '" + std::string(key.name.as_str().substr(kConstraintsPrefix.size())) + "' of trial " +
                   std::to_string(number) + " holds " + quote_debug(text) + ")");
}

std::unordered_map<std::string, double> PersistedTrial::constraints_or_nan() const {
  return read_constraints(attrs, nullptr);
}

bool PersistedTrial::has_rankable_values(std::size_t n_objectives) const {
  // A complete trial whose value count differs from n_objectives is not rankable, whatever its
  // values are.
  if (!state.is_complete() || state.values().size() != n_objectives) return false;
  return std::none_of(state.values().begin(), state.values().end(), [](double v) { return std::isnan(v); });
}

Status validate_trials(std::span<const PersistedTrial* const> trials, std::size_t n_directions) {
  const PersistedTrial* first = nullptr;
  // The first complete trial in span order sets the expected value count; with no complete trial
  // there is nothing to compare, and any direction count passes.
  for (const PersistedTrial* t : trials) {
    if (t->state.is_complete()) {
      first = t;
      break;
    }
  }
  if (first == nullptr) return ok_status();
  std::size_t n = first->state.values().size();
  // Sizes are compared among the trials before against n_directions, so trials of mixed sizes
  // report that mismatch even when one of them matches the directions.
  for (const PersistedTrial* t : trials) {
    if (t->state.is_complete() && t->state.values().size() != n) {
      return Error(ErrorKind::kUnexpected, "Some completed trials' values have different sizes.");
    }
  }
  if (n != n_directions) {
    return Error(ErrorKind::kUnexpected, "Some completed trial's values has different size from directions.");
  }
  // The NaN scan runs last, so it is reached only when every complete trial has the right count.
  for (const PersistedTrial* t : trials) {
    if (!t->state.is_complete()) continue;
    for (double v : t->state.values()) {
      if (std::isnan(v)) return Error(ErrorKind::kUnexpected, "Some trial's values contain f64::NAN.");
    }
  }
  return ok_status();
}

}  // namespace corvane
