// What parameter-importance evaluation shares: the evaluator interface, the target by which trials are
// ranked, the usable trials as an evaluation reads them, and the normalisation of a result.
//
// The trials are copied out of the storage once, under its lock, and only in the parts that an evaluation
// reads: the trial id, the ranking values and each parameter's distribution and internal value, the
// parameters laid out as columns. Whole trial records (attributes, timestamps, intermediate values) are
// never copied, and no parameter is looked up by name after the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/record.h"
#include "core/study.h"

namespace corvane {

// Parameter name to importance. The iteration order is unspecified and differs from run to run.
using ImportanceMap = std::unordered_map<std::string, double>;

// The value by which a complete trial is ranked, the smallest best, in place of its objective values.
// It is called under the write side of the study's storage lock, so it must not use that storage, and it
// must give the same value each time it sees the same trial.
using TargetFunction = std::function<double(const PersistedTrial&)>;

// The first objective value of a complete trial.
// REQUIRES: the trial is complete and has at least one value.
double default_target(const PersistedTrial& trial);

// One parameter across the usable trials, one entry per trial in the trials' order.
struct ParamColumn {
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  std::string name;
  // The distinct distributions of the parameter (Distribution equality), in order of first appearance.
  std::vector<Distribution> distributions;
  // Per trial: the position of its distribution in `distributions`, kAbsent when it lacks the parameter.
  std::vector<std::uint32_t> distribution_of;
  // Per trial: the internal value; 0 where the parameter is absent.
  std::vector<double> values;
};

// The usable trials of a study: the complete trials with usable ranking values, in storage order.
struct UsableTrials {
  std::vector<std::uint32_t> trial_ids;
  // True when `rows` holds target values (one per trial) instead of objective values.
  bool by_target = false;
  // Values per trial in `rows`: 1 with a target, else the number of directions (at least 1).
  std::size_t width = 1;
  // The trials' ranking values, `width` per trial, as recorded (not negated for maximised objectives).
  std::vector<double> rows;
  // Every parameter of the usable trials, ordered by name (byte-wise).
  std::vector<ParamColumn> params;

  std::size_t size() const { return trial_ids.size(); }
  std::span<const double> row(std::size_t i) const { return std::span<const double>(rows).subspan(i * width, width); }
};

// The usable trials of `study`: complete trials with one value per direction. With a target, such a trial
// is usable when its target value is finite; the target is called once for each of them, in storage
// order. Without one, it is usable when it has values and all are finite. So a trial stored without
// values, or by another program with another number of them, is left out rather than breaking the
// ranking. A parameter value that the trial's distribution does not hold (beyond the range, NaN, an
// index beyond the choices) counts as absent.
// kUnexpected when the storage lock was poisoned; an error of the storage's get_trials as it came.
Result<UsableTrials> get_filtered_trials(const Study& study, const TargetFunction* target);

// Each value divided by the sum of all values (summed in the map's order); when that sum is zero, each
// value becomes 1 / (number of entries). A NaN sum counts as not zero.
ImportanceMap normalize_importances(const ImportanceMap& importances);

class ImportanceEvaluator {
 public:
  virtual ~ImportanceEvaluator() = default;

  // The importance of each parameter of `params` (when given, in its order; a missing name is an error),
  // else of every parameter of the usable trials. Trials are ranked by `target` when given, else by their
  // objective values. Runs on the caller's thread; takes the study's storage lock only while copying the
  // trials.
  virtual Result<ImportanceMap> evaluate_with(const Study& study, const std::optional<std::vector<std::string>>& params,
                                              const TargetFunction* target) const = 0;
};

}  // namespace corvane
