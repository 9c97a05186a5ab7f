#include "core/transform.h"

#include <algorithm>
#include <cmath>

namespace corvane {
namespace {

std::pair<double, double> raw_range(const Distribution& distribution) {
  if (const auto* f = distribution.as_float()) {
    double half = f->step ? *f->step / 2 : 0.0;
    if (f->log) return {std::log(f->low) - half, std::log(f->high) + half};
    return {f->low - half, f->high + half};
  }
  const auto* i = distribution.as_int();
  double half = static_cast<double>(i->step) / 2;
  double low = static_cast<double>(i->low), high = static_cast<double>(i->high);
  if (i->log) {
    // Half a step below low reaches zero or below (low 1, step 2), whose logarithm is -inf or NaN: take
    // half the first grid cell's width in log space instead.
    const double ln_low = std::log(low);
    const double lower = low - half > 0 ? std::log(low - half) : ln_low - (std::log(low + 2 * half) - ln_low) / 2;
    return {lower, std::log(high + half)};
  }
  return {low - half, high + half};
}

// Clamps without asserting ordered bounds: inverted bounds (a distribution nothing refused) must not
// crash, so the lower bound wins.
double clamp_loose(double v, double low, double high) { return std::max(std::min(v, high), low); }

// Nearest integer, an exact half going to the even one.
double round_half_even(double x) { return std::nearbyint(x); }

// A grid of whole numbers is rounded in integers: in doubles y - low loses its last bit past 2**53, and a
// wide integer range would get only even values.
double snap(double y, double low, double high, double step) {
  if (auto point = nearest_whole_grid_point(low, high, step, y, Halfway::kEven)) return *point;
  return clamp_loose(round_half_even((y - low) / step) * step + low, low, high);
}

}  // namespace

Result<SearchSpaceTransform> SearchSpaceTransform::make(const SearchSpace& search_space) {
  if (search_space.empty()) {
    return Error(ErrorKind::kUnsupportedSearchSpace, "Cannot transform an empty search space");
  }
  SearchSpaceTransform t;
  // std::map orders its keys bytewise, which is the coordinate order.
  for (const auto& [name, distribution] : search_space) {
    if (distribution.as_categorical() != nullptr) {
      return Error(ErrorKind::kUnsupportedSearchSpace, "Categorical distribution is not supported: " + name);
    }
    t.param_names_.push_back(name);
    t.distributions_.push_back(distribution);
    t.raw_bounds_.push_back(raw_range(distribution));
    t.encoded_bounds_.emplace_back(0.0, 1.0);
  }
  return t;
}

Result<std::vector<double>> SearchSpaceTransform::transform(const ParamValues& params) const {
  std::vector<double> coordinates;
  coordinates.reserve(param_names_.size());
  for (std::size_t i = 0; i < param_names_.size(); ++i) {
    auto it = params.find(param_names_[i]);
    if (it == params.end()) {
      return Error(ErrorKind::kUnexpected, "Parameter configuration is missing: " + param_names_[i]);
    }
    const Distribution& d = distributions_[i];
    bool log = d.as_float() ? d.as_float()->log : d.as_int()->log;
    double x = log ? std::log(it->second) : it->second;
    auto [lo, hi] = raw_bounds_[i];
    coordinates.push_back(lo == hi ? 0.5 : (x - lo) / (hi - lo));
  }
  return coordinates;
}

Result<ParamValues> SearchSpaceTransform::untransform(const std::vector<double>& coordinates) const {
  if (coordinates.size() != param_names_.size()) {
    return Error(ErrorKind::kUnexpected, "Expected " + std::to_string(param_names_.size()) +
                                             " transformed parameters, got " + std::to_string(coordinates.size()));
  }
  ParamValues params;
  for (std::size_t i = 0; i < param_names_.size(); ++i) {
    auto [lo, hi] = raw_bounds_[i];
    double y = lo + (hi - lo) * coordinates[i];
    const Distribution& d = distributions_[i];
    double value = 0;
    if (const auto* f = d.as_float()) {
      double below_high = std::nextafter(f->high, -INFINITY);
      if (f->log) {
        value = std::exp(y);
        // A stepped range keeps to its grid on a log scale too, as every other sampler keeps it.
        if (f->step) {
          value = snap(value, f->low, f->high, *f->step);
        } else if (!d.is_single()) {
          value = clamp_loose(value, f->low, below_high);
        }
      } else if (f->step) {
        value = snap(y, f->low, f->high, *f->step);
      } else {
        value = f->low == f->high ? y : clamp_loose(y, f->low, below_high);
      }
    } else {
      const auto* n = d.as_int();
      double low = static_cast<double>(n->low), high = static_cast<double>(n->high);
      value = snap(n->log ? std::exp(y) : y, low, high, static_cast<double>(n->step));
    }
    params.emplace(param_names_[i], value);
  }
  return params;
}

}  // namespace corvane
