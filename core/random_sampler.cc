#include "core/random_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/check.h"

namespace corvane {
namespace {

Error nothing_to_draw(const Distribution& distribution) {
  return Error(ErrorKind::kSamplerError, "Cannot sample from the distribution " + distribution.debug_string());
}

// A draw that is uniform in log(value) over [low, high], inside the bounds although exp(log(x)) may round
// past x. A range too narrow for its logarithms to differ (2**53 - 2 to 2**53) is drawn uniformly: it has
// no log scale to speak of, and a uniform draw over an empty range would never end.
// REQUIRES: 0 < low < high.
double log_uniform(Rng& rng, double low, double high) {
  const double log_low = std::log(low), log_high = std::log(high);
  if (!(log_low < log_high)) return rng.uniform_f64(low, high);
  return std::clamp(std::exp(rng.uniform_f64(log_low, log_high)), low, high);
}

// Step indexes up to this are exact as doubles.
constexpr std::int64_t kMaxExactCount = std::int64_t{1} << 53;

// Rounding to the nearest integer with halves away from zero, as a step index.
double nearest_step(double offset, double step) { return std::round(offset / step); }

}  // namespace

std::shared_ptr<RandomSampler> RandomSampler::seed_from_u64(std::uint64_t seed) {
  return std::make_shared<RandomSampler>(Rng::seed_from_u64(seed));
}

Result<double> RandomSampler::sample_independent(const SamplerContext&, SharedStorage, std::string_view,
                                                 const Distribution& distribution) {
  return sample(distribution);
}

Result<double> RandomSampler::sample(const Distribution& distribution) {
  if (distribution.is_single()) return distribution.single_value();
  auto rng = rng_.lock();
  if (!rng) return poisoned_lock_error(ErrorKind::kSamplerError, "Failed to acquire RNG guard");
  return sample_uniform(*rng, distribution);
}

Result<ParamValues> RandomSampler::sample_joint(const SamplerContext&, SharedStorage, const SearchSpace&) {
  internal_fault("the random sampler does not sample jointly", __FILE__, __LINE__);
}

Result<double> sample_uniform(Rng& rng, const Distribution& distribution) {
  if (!draws_from_range(distribution)) return nothing_to_draw(distribution);
  if (const FloatDistribution* f = distribution.as_float()) {
    if (!f->log) {
      if (!f->step) return rng.uniform_f64(f->low, f->high);
      double step = *f->step;
      std::int64_t n = float_step_count(f->low, f->high, step);
      if (n >= kMaxExactCount) {
        // More grid points than doubles count exactly (1e300 / 1e-300): a uniform draw taken to the grid.
        return std::clamp(f->low + nearest_step(rng.uniform_f64(f->low, f->high) - f->low, step) * step, f->low,
                          f->high);
      }
      double k = static_cast<double>(rng.uniform_i64(0, n));
      return std::min(f->low + step * k, f->high);
    }
    double v = log_uniform(rng, f->low, f->high);
    if (!f->step) return v;
    double step = *f->step;
    double value = f->low + nearest_step(v - f->low, step) * step;
    return std::clamp(value, f->low, f->high);
  }
  if (const IntDistribution* i = distribution.as_int()) {
    if (!i->log) {
      auto n = static_cast<std::uint64_t>((static_cast<__int128>(i->high) - i->low) / i->step);
      auto k = static_cast<__int128>(rng.uniform_u64(0, n));
      return static_cast<double>(static_cast<std::int64_t>(i->low + k * i->step));
    }
    double low = static_cast<double>(i->low), high = static_cast<double>(i->high);
    double step = static_cast<double>(i->step);
    double v = log_uniform(rng, low, high);
    double max_k = std::floor((high - low) / step);
    double k = std::clamp(nearest_step(v - low, step), 0.0, std::isnan(max_k) ? 0.0 : max_k);
    return k * step + low;
  }
  return static_cast<double>(rng.index(distribution.as_categorical()->cardinality));
}

bool draws_from_range(const Distribution& distribution) { return !sampling_fault(distribution); }

}  // namespace corvane
