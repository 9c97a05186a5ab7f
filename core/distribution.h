// The domain of one parameter: a float range, an integer range or a number of categorical choices.
//
// Parameter values travel as one double, the internal value: a float as itself, an integer converted to
// double, a categorical choice as its index. Categorical distributions hold no choices; the choices are
// category labels in the study's system attributes (core/attr.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace corvane {

struct FloatDistribution {
  double low;
  double high;
  std::optional<double> step;
  bool log;
};

struct IntDistribution {
  std::int64_t low;
  std::int64_t high;
  std::int64_t step;
  bool log;
};

struct CategoricalDistribution {
  std::size_t cardinality;
};

class Distribution {
 public:
  using Variant = std::variant<FloatDistribution, IntDistribution, CategoricalDistribution>;

  Distribution(FloatDistribution d) : v_(d) {}
  Distribution(IntDistribution d) : v_(d) {}
  Distribution(CategoricalDistribution d) : v_(d) {}

  const Variant& variant() const { return v_; }
  const FloatDistribution* as_float() const { return std::get_if<FloatDistribution>(&v_); }
  const IntDistribution* as_int() const { return std::get_if<IntDistribution>(&v_); }
  const CategoricalDistribution* as_categorical() const { return std::get_if<CategoricalDistribution>(&v_); }

  // Succeeds when `next` is the same kind with the same log flag (float, int) or cardinality
  // (categorical); bounds and steps are not compared. Otherwise kIncompatibleDistribution.
  Status check_compatibility(const Distribution& next) const;

  // Whether only one value can be drawn: low == high, a stepped range shorter than one step (within
  // 1e-12 for floats), or a single choice. A log integer with low != high is never single.
  bool is_single() const;
  // That one value; kUnexpected for a distribution that is not single.
  Result<double> single_value() const;

  // Whether `value` may be stored for this distribution: low <= value <= high for floats and integers
  // (compared as doubles; NaN is outside), and for a categorical one an index not below 0 whose
  // truncation is below the cardinality. Steps are not checked.
  bool contains(double value) const;

  // "Float { low: 0.001, high: 1.0, step: None, log: true }" and the like.
  std::string debug_string() const;

  // Same kind and every field equal; floats compared numerically (NaN never equal, 0.0 == -0.0).
  friend bool operator==(const Distribution& a, const Distribution& b);

 private:
  Variant v_;
};

// What keeps values from being drawn from `distribution`, by the rules every distribution given from
// outside passes before it is sampled or stored (a suggestion, a Distribution built in Python, a trial
// added whole): low <= high; finite float bounds with a finite high - low; integer bounds within
// -2**53 and 2**53, since values travel as doubles; a log scale with low > 0; a finite step above 0; at
// least one choice. A NaN bound or step fails its comparison. The reason names the parameter `param_name` ("Invalid
// range for parameter 'x': expected low <= high, got low=1 and high=0.") or, without one, only what is invalid
// ("Invalid range: expected ..."). nullopt when values can be drawn.
std::optional<std::string> sampling_fault(const Distribution& distribution,
                                          std::optional<std::string_view> param_name = std::nullopt);

// A search space: parameter name to distribution, in name order so that samplers walk it reproducibly.
using SearchSpace = std::map<std::string, Distribution>;

// The number of whole steps that fit in [low, high] for a stepped float, counted with the tolerance of
// align_high_to_step so that a range that is a whole number of steps up to rounding keeps its top value.
// 0 when the range is empty, negative or NaN.
std::int64_t float_step_count(double low, double high, double step);

// The integer an internal value stands for: truncated toward zero, saturating at the signed 64-bit range;
// NaN gives 0.
std::int64_t truncate_to_i64(double value);

// The choice index an internal value stands for: truncated toward zero (2.9 is index 2), saturating at
// the largest unsigned 64-bit integer; NaN and values at or below 0 give 0.
std::uint64_t truncate_to_index(double value);

// The upper bound of a stepped float or integer distribution brought onto its step grid; every other
// distribution unchanged.
Distribution align_high_to_step(const Distribution& distribution);

// The value a trial records for a sampler's proposal `value`, so that the record and the objective hold
// one value that the distribution's own draws could give. For an integer distribution (log or not), the
// nearest point of the grid low + k * step, k counted in whole steps from low, found in exact integer
// arithmetic so that every integer on the grid comes back as it is, however wide the range. For a
// stepped float (log or not), a proposal within rounding of a grid point comes back as proposed (0.3 for
// the point 3 * 0.1, which the samplers write 0.30000000000000004), by the tolerance explained beside
// the code; one truly between grid points goes to the nearest one as the samplers write it, and so does
// high itself where align_high_to_step kept it just past that last point (1 for [0.1, 1] stepped by 0.3
// goes to 0.1 + 3 * 0.3 = 0.9999999999999999), as the samplers' draws clamped to high do. For both, a
// value exactly halfway between two points goes to the higher one, and nothing goes beyond low or high.
// For a categorical distribution, the index the value stands for (truncate_to_index). An unstepped
// float, and a value that the distribution does not contain, come back unchanged. REQUIRES for the grid:
// the distribution's high aligned to its step (align_high_to_step).
double nearest_grid_value(const Distribution& distribution, double value);

// Which of two grid points a value exactly halfway between them goes to.
enum class Halfway { kUp, kEven };

// For a grid of whole numbers (low, high and step whole, |low| and |high| at most 2**53, step > 0, low
// <= high), the point low + k * step nearest to `value`, a halfway value going by `halfway`, clamped
// into [low, high]. Computed in integers: the difference of two wide bounds, rounded once it passes
// 2**53 as (value - low) / step in doubles is, never enters. nullopt when the grid is not of whole numbers
// or `value` is NaN, for the caller to round in doubles.
std::optional<double> nearest_whole_grid_point(double low, double high, double step, double value, Halfway halfway);

// kIncompatibleDistribution for parameter `name`, which the study records as `stored`, when `offered`
// does not fit it: "Parameter 'x' is stored as Float { ... }; the suggestion asks for Int { ... }." with
// `offered_by` ("the suggestion asks for", "the added trial has") saying where `offered` came from. Every
// refusal of a distribution names the parameter and both distributions this one way.
Error incompatible_distribution(std::string_view name, const Distribution& stored, std::string_view offered_by,
                                const Distribution& offered);

}  // namespace corvane
