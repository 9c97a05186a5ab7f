#include "core/random_sampler.h"

#include <cmath>
#include <limits>

#include "core/check.h"

namespace corvane {
namespace {

Error nothing_to_draw(const Distribution& distribution) {
  return Error(ErrorKind::kSamplerError, "Cannot sample from the distribution " + distribution.debug_string());
}

// A uniform float in [low, high) needs low < high and a finite width.
bool drawable_range(double low, double high) { return low < high && std::isfinite(high - low); }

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
      double k = static_cast<double>(rng.uniform_i64(0, n));
      return std::min(f->low + step * k, f->high);
    }
    double v = std::exp(rng.uniform_f64(std::log(f->low), std::log(f->high)));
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
    double v = std::exp(rng.uniform_f64(std::log(low), std::log(high)));
    double max_k = std::floor((high - low) / step);
    double k = std::clamp(nearest_step(v - low, step), 0.0, std::isnan(max_k) ? 0.0 : max_k);
    return k * step + low;
  }
  return static_cast<double>(rng.index(distribution.as_categorical()->cardinality));
}

bool draws_from_range(const Distribution& distribution) {
  if (sampling_fault(distribution)) return false;
  // A valid float range may still be too wide for a uniform draw.
  if (const FloatDistribution* f = distribution.as_float()) {
    return f->log ? drawable_range(std::log(f->low), std::log(f->high)) : drawable_range(f->low, f->high);
  }
  return true;
}

}  // namespace corvane
