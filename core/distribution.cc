#include "core/distribution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/format.h"

namespace corvane {
namespace {

constexpr double kFloatSingleTolerance = 1e-12;

// Tolerance within which a float range counts as a whole number of steps.
double step_tolerance(double range, double step) {
  return std::min(std::ldexp(1.0, -50) * std::max(range, step), std::ldexp(1.0, -26) * step);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// One broken rule of sampling_fault: what is invalid ("range", "step", "choices") and how.
struct Fault {
  const char* subject;
  std::string detail;
};

// Plain digits ("0.5", "1"), but huge magnitudes in exponent form ("1.7e308") rather than 309 digits.
std::string bound_text(double v) { return std::fabs(v) < 1e16 ? format_float_plain(v) : format_float_debug(v); }
std::string bound_text(std::int64_t v) { return std::to_string(v); }

// Values travel as doubles, which hold every integer exactly only up to this magnitude; beyond it a
// drawn value could fall outside the bounds or off the step.
constexpr std::int64_t kMaxExactInt = std::int64_t{1} << 53;

std::string bounds_text(auto low, auto high) { return "low=" + bound_text(low) + " and high=" + bound_text(high); }

// The rules of a float or integer range, one line each; the first broken one is reported.
// REQUIRES for the width rules: low <= high.
template <typename T>
std::optional<Fault> range_fault(T low, T high, std::optional<T> step, bool log) {
  if (!(low <= high)) return Fault{"range", "expected low <= high, got " + bounds_text(low, high)};
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(low) || !std::isfinite(high)) {
      return Fault{"range", "expected finite bounds, got " + bounds_text(low, high)};
    }
    // Samplers draw and model over high - low.
    if (!std::isfinite(high - low))
      return Fault{"range", "expected a finite high - low, got " + bounds_text(low, high)};
  } else {
    if (low < -kMaxExactInt || high > kMaxExactInt) {
      return Fault{"range", "expected bounds within -2**53 and 2**53, got " + bounds_text(low, high)};
    }
  }
  if (log && !(low > 0)) return Fault{"range", "a log scale needs low > 0, got low=" + bound_text(low)};
  if (step && !(*step > 0)) return Fault{"step", "expected a step above 0, got " + bound_text(*step)};
  if constexpr (std::is_floating_point_v<T>) {
    if (step && !std::isfinite(*step)) return Fault{"step", "expected a finite step, got " + bound_text(*step)};
    // Samplers model a stepped range as whole cells around its values: half a step beyond each bound.
    if (step && !std::isfinite((high + 0.5 * *step) - (low - 0.5 * *step))) {
      return Fault{"step", "expected a finite high - low + step, got " + bounds_text(low, high) +
                               " and step=" + bound_text(*step)};
    }
  }
  return std::nullopt;
}

std::optional<Fault> find_fault(const Distribution& distribution) {
  if (const FloatDistribution* f = distribution.as_float()) return range_fault(f->low, f->high, f->step, f->log);
  if (const IntDistribution* i = distribution.as_int())
    return range_fault(i->low, i->high, std::optional(i->step), i->log);
  if (distribution.as_categorical()->cardinality == 0) return Fault{"choices", "choices must not be empty"};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sampling_fault(const Distribution& distribution,
                                          std::optional<std::string_view> param_name) {
  std::optional<Fault> fault = find_fault(distribution);
  if (!fault) return std::nullopt;
  std::string reason = "Invalid " + std::string(fault->subject);
  if (param_name) reason += " for parameter '" + std::string(*param_name) + "'";
  return reason + ": " + fault->detail + ".";
}

Status Distribution::check_compatibility(const Distribution& next) const {
  bool compatible = false;
  if (auto* a = as_float(); a != nullptr && next.as_float() != nullptr) {
    compatible = a->log == next.as_float()->log;
  } else if (auto* ai = as_int(); ai != nullptr && next.as_int() != nullptr) {
    compatible = ai->log == next.as_int()->log;
  } else if (auto* ac = as_categorical(); ac != nullptr && next.as_categorical() != nullptr) {
    compatible = ac->cardinality == next.as_categorical()->cardinality;
  }
  if (!compatible) return Error(ErrorKind::kIncompatibleDistribution);
  return ok_status();
}

bool Distribution::contains(double value) const {
  if (auto* f = as_float()) return f->low <= value && value <= f->high;
  if (auto* i = as_int()) return static_cast<double>(i->low) <= value && value <= static_cast<double>(i->high);
  return value >= 0 && truncate_to_index(value) < as_categorical()->cardinality;
}

bool Distribution::is_single() const {
  if (auto* f = as_float()) {
    if (f->low == f->high) return true;
    // A stepped range holds a second value once it spans a whole step.
    return f->step.has_value() && (f->high - f->low) - *f->step < -kFloatSingleTolerance;
  }
  if (auto* i = as_int()) {
    if (i->low == i->high) return true;
    if (i->log) return false;
    return static_cast<__int128>(i->high) - i->low < i->step;
  }
  return as_categorical()->cardinality == 1;
}

Result<double> Distribution::single_value() const {
  if (!is_single()) {
    return Error(ErrorKind::kUnexpected, "Cannot get single value from non-single distribution: " + debug_string());
  }
  if (auto* f = as_float()) return f->low;
  if (auto* i = as_int()) return static_cast<double>(i->low);
  return 0.0;
}

std::string Distribution::debug_string() const {
  if (auto* f = as_float()) {
    return "Float { low: " + format_float_debug(f->low) + ", high: " + format_float_debug(f->high) +
           ", step: " + (f->step ? "Some(" + format_float_debug(*f->step) + ")" : std::string("None")) +
           ", log: " + bool_text(f->log) + " }";
  }
  if (auto* i = as_int()) {
    return "Int { low: " + std::to_string(i->low) + ", high: " + std::to_string(i->high) +
           ", step: " + std::to_string(i->step) + ", log: " + bool_text(i->log) + " }";
  }
  return "Categorical { cardinality: " + std::to_string(as_categorical()->cardinality) + " }";
}

bool operator==(const Distribution& a, const Distribution& b) {
  if (auto* fa = a.as_float()) {
    auto* fb = b.as_float();
    if (fb == nullptr || fa->log != fb->log || fa->step.has_value() != fb->step.has_value()) return false;
    return fa->low == fb->low && fa->high == fb->high && (!fa->step || *fa->step == *fb->step);
  }
  if (auto* ia = a.as_int()) {
    auto* ib = b.as_int();
    return ib != nullptr && ia->low == ib->low && ia->high == ib->high && ia->step == ib->step && ia->log == ib->log;
  }
  auto* cb = b.as_categorical();
  return cb != nullptr && a.as_categorical()->cardinality == cb->cardinality;
}

std::int64_t float_step_count(double low, double high, double step) {
  double range = high - low;
  double quotient = range / step;
  if (!(quotient > 0)) return 0;  // also NaN
  double whole = std::floor(quotient);
  double rounded = std::round(quotient);
  // (high - low) / step can land just below a whole number (0.2 / 0.1 = 1.9999999999999998).
  if (rounded > whole && std::fabs(range - rounded * step) <= step_tolerance(range, step)) whole = rounded;
  if (whole >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(whole);
}

std::int64_t truncate_to_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::uint64_t truncate_to_index(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

Distribution align_high_to_step(const Distribution& distribution) {
  if (auto* f = distribution.as_float()) {
    if (!f->step || !(f->low <= f->high) || !(*f->step > 0)) return distribution;
    double step = *f->step;
    double range = f->high - f->low;
    double r = std::fmod(range, step);
    // With more steps than doubles count exactly (1e300 / 1e-300) the top grid point rounds to high or
    // beyond it, even to inf: high then stays.
    const double top = f->low + std::floor(range / step) * step;
    if (std::min(r, step - r) > step_tolerance(range, step) && top < f->high) {
      FloatDistribution aligned = *f;
      aligned.high = top;
      return aligned;
    }
    return distribution;
  }
  if (auto* i = distribution.as_int()) {
    if (!(i->low <= i->high) || !(i->step > 0)) return distribution;
    __int128 span = static_cast<__int128>(i->high) - i->low;
    IntDistribution aligned = *i;
    aligned.high = static_cast<std::int64_t>(i->high - span % i->step);
    return aligned;
  }
  return distribution;
}

namespace {

// The grid point low + k * step nearest to `value`, clamped into [low, high], in integers wide enough
// for every sum below. A value is split into its whole part and its fraction; the fraction only decides
// between the two points around the whole part, so nothing is rounded.
// REQUIRES: step > 0, low <= high, low whole, value not NaN, bounds and step within 2**63.
double nearest_whole_point(__int128 low, __int128 high, __int128 step, double value, Halfway halfway) {
  if (value <= static_cast<double>(low)) return static_cast<double>(low);
  // Far beyond high (infinity too) the nearest point lies past high, and its grid index past 128 bits.
  if (!(value < 0x1p65)) return static_cast<double>(high);
  const double whole = std::floor(value);
  const double fraction = value - whole;  // exact for every double
  const __int128 offset = static_cast<__int128>(whole) - low;
  const __int128 below = offset / step, past = offset % step;
  // Up when past + fraction passes half a step: 2 * past + 2 * fraction against step, fraction in [0, 1).
  const __int128 room = step - 2 * past;
  bool up = false, tie = false;
  if (room < 0) {
    up = true;
  } else if (room == 0) {
    up = fraction > 0;
    tie = fraction == 0;
  } else if (room == 1) {
    up = fraction > 0.5;
    tie = fraction == 0.5;
  }
  if (tie) up = halfway == Halfway::kUp || below % 2 != 0;
  const __int128 point = low + (below + (up ? 1 : 0)) * step;
  return static_cast<double>(std::min(point, high));
}

}  // namespace

std::optional<double> nearest_whole_grid_point(double low, double high, double step, double value, Halfway halfway) {
  const bool whole_grid = step > 0 && low <= high && -0x1p53 <= low && high <= 0x1p53 && step <= 0x1p63 &&
                          std::floor(low) == low && std::floor(high) == high && std::floor(step) == step;
  if (!whole_grid || std::isnan(value)) return std::nullopt;
  return nearest_whole_point(static_cast<__int128>(low), static_cast<__int128>(high), static_cast<__int128>(step),
                             value, halfway);
}

double nearest_grid_value(const Distribution& distribution, double value) {
  if (!distribution.contains(value)) return value;
  if (distribution.as_categorical() != nullptr) return static_cast<double>(truncate_to_index(value));
  if (const auto* i = distribution.as_int()) {
    if (!(i->step > 0)) return value;
    return nearest_whole_point(i->low, i->high, i->step, value, Halfway::kUp);
  }
  const auto* f = distribution.as_float();
  if (!f->step || !(*f->step > 0)) return value;
  const double low = f->low, high = f->high, step = *f->step;
  const double top = static_cast<double>(float_step_count(low, high, step));
  // std::round takes halves away from zero, which for a value at or above low is up. Written as the
  // built-in samplers write their grid points, so that a point they drew comes back bit for bit.
  const double k = std::clamp(std::round((value - low) / step), 0.0, top);
  const double point = std::clamp(low + step * k, low, high);
  // A high kept within rounding of the grid but beyond its last point as written here (0.1 + 3 * 0.3 =
  // 0.9999999999999999 for a high of 1) is also what TPE's and CMA-ES's draws past the last point give
  // once clamped to high: it goes to that point, as such draws always have, so that they stay as drawn.
  if (value == high && point < high) return point;
  // A grid point written another way (0.3 where the samplers write 3 * 0.1 = 0.30000000000000004) differs
  // from the point as written here by a few units in the last place of the larger of the range and the
  // bounds: low and step are each rounded from what the user meant, step * k and the sum once more, and
  // the proposal once. The tolerance is the one align_high_to_step grants a range to count as a whole
  // number of steps, with the bounds' magnitude beside the range since a point is rounded at its own
  // magnitude: 2**-50 of that scale is four to eight units in its last place, room for those five
  // roundings of at most half a unit each, and 2**-26 of a step caps it so that a value truly between two
  // points (0.55) is never taken for one.
  const double scale = std::max({high - low, std::fabs(low), std::fabs(high)});
  if (std::fabs(value - point) <= step_tolerance(scale, step)) return value;
  return point;
}

Error incompatible_distribution(std::string_view name, const Distribution& stored, std::string_view offered_by,
                                const Distribution& offered) {
  return Error(ErrorKind::kIncompatibleDistribution, "Parameter '" + std::string(name) + "' is stored as " +
                                                         stored.debug_string() + "; " + std::string(offered_by) + " " +
                                                         offered.debug_string() + ".");
}

}  // namespace corvane
