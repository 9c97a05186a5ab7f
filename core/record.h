// The records in which every storage keeps a trial and a study, and the checks run on them.
//
// Both are plain values. A storage owns the records it holds and lends them out while its lock is held;
// a caller that keeps one copies it. A trial's parameters and distributions are compact containers
// (core/trial_params.h) read through lookups by name and iteration in name order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/attr.h"
#include "core/datetime.h"
#include "core/distribution.h"
#include "core/error.h"
#include "core/trial_params.h"
#include "core/values.h"

namespace corvane {

struct PersistedTrial {
  TrialStateValues state = TrialStateValues::running();
  TrialParams params;  // internal values
  TrialDistributions distributions;
  std::unordered_map<std::uint32_t, double> intermediate_values;
  AttrMap attrs;
  TrialTime datetime_start;
  TrialTime datetime_complete;
  std::uint32_t trial_id = 0;
  std::uint32_t study_id = 0;
  std::uint32_t number = 0;

  // A running trial with empty maps and no timestamps.
  static PersistedTrial make(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number);

  // Checks a record that comes from outside any storage: no NaN objective value, one distribution per
  // parameter, every distribution one that values can be drawn from (sampling_fault), every value inside
  // its distribution. Errors are kStorageError.
  Status validate() const;

  // The constraint values stored as system attributes "constraints:{name}"; kUnexpected on a text that is
  // no float, naming the trial, the constraint and the text.
  Result<std::unordered_map<std::string, double>> constraints() const;

  // The same values for ranking trials, where a text that is no float reads as NaN: a constraint not known
  // to be met, by no known amount. Only another program writing into a shared storage leaves such a text,
  // and one such trial must not stop every sampler of its study.
  std::unordered_map<std::string, double> constraints_or_nan() const;

  // Whether the trial is complete with one value per objective and none NaN: what ranking trials needs.
  // Another program sharing the storage may have stored a complete trial otherwise, which is left out.
  bool has_rankable_values(std::size_t n_objectives) const;
};

struct PersistedStudy {
  std::string study_name;
  std::vector<Direction> directions;
  AttrMap attrs;
  std::uint32_t study_id = 0;

  static PersistedStudy make(std::uint32_t study_id, std::string study_name, std::vector<Direction> directions) {
    return PersistedStudy{std::move(study_name), std::move(directions), {}, study_id};
  }
};

// Checks that the complete trials agree with each other and with the number of directions and hold no
// NaN. Trials in other states are ignored. Errors are kUnexpected.
Status validate_trials(std::span<const PersistedTrial* const> trials, std::size_t n_directions);

// The key prefixes of the system attributes that storages and samplers share.
inline constexpr std::string_view kConstraintsPrefix = "constraints:";
inline constexpr std::string_view kFixedParamsPrefix = "fixed_params:";

}  // namespace corvane
