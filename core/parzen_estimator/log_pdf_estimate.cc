#include "core/parzen_estimator/log_pdf_estimate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// Several copies of the scan, each for a wider vector unit, chosen when the program loads. The arithmetic of
// an estimate needs no bit-for-bit agreement between them.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__) && !defined(__clang__)
#define CORVANE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define CORVANE_VECTOR_CLONES
#endif

namespace corvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Below this many components the exact log density is about as cheap as the estimate.
constexpr std::size_t kExactBelow = 64;
// Components are scanned in blocks of this many, one parameter after another, so that the inner loops run
// over contiguous stretches of each parameter's lists and a block can be dropped as a whole.
constexpr std::size_t kLanes = 8;
constexpr double kUlp = 0x1p-52;

// A categorical point as a choice index, as the kernels read it: truncated toward zero and saturated;
// negative values and NaN give 0.
std::size_t choice_index(double x) {
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
  return x > 0.0 ? static_cast<std::size_t>(x) : 0;
}

bool any_nan(const std::vector<double>& values) {
  return std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

// Whether every entry is below +inf (NaN is not).
bool below_infinity(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return v < kInfinity; });
}

// Centres and bandwidths for which no term is NaN at a finite point: finite centres, positive finite
// bandwidths.
bool usable_kernels(const std::vector<double>& mus, const std::vector<double>& sigmas) {
  return std::all_of(mus.begin(), mus.end(), [](double v) { return std::isfinite(v); }) &&
         std::all_of(sigmas.begin(), sigmas.end(), [](double v) { return v > 0.0 && std::isfinite(v); });
}

}  // namespace

// A point's data per parameter.
struct LogPdfEstimate::Point {
  struct Coordinate {
    double x;  // the point's value
    double y;  // continuous sets: the value on the kernels' scale
    const double* log_probs;  // categorical sets: component 0's log probability of the point's choice
    std::size_t stride;  // categorical sets: the distance between two components' entries
  };
  std::vector<Coordinate> coordinates;
  std::vector<double> rest;  // rest[p]: the most that parameters p, p + 1, ... add to any component
  double jacobian = 0.0;  // subtracted once from every component: the sum of ln x over log-scale parameters
};

namespace {

inline double exp_polynomial(double x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
  constexpr double kLn2High = 0x1.62e42feep-1;  // few bits, so that k * kLn2High is exact
  constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
  x = std::fmax(x, -700.0);
  const double t = x * kLog2e + kShift;
  const double k = t - kShift;
  const double r = (x - k * kLn2High) - k * kLn2Low;  // |r| <= ln(2) / 2
  // Taylor series to r^13: the remainder is below 5e-18.
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const std::int64_t k_int = std::bit_cast<std::int64_t>(t) - std::bit_cast<std::int64_t>(kShift);
  return p * std::bit_cast<double>(static_cast<std::uint64_t>(k_int + 1023) << 52);
}

}  // namespace

double fast_exp(double x) { return exp_polynomial(x); }

namespace {

// Eight components at once, in whatever vector registers the target has. The helpers taking and returning them
// are always inlined, so the warning that their calling convention depends on the target does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));

// Inlined into each copy of the scan, so that vectors never cross a call (whose convention differs between
// the copies).
[[gnu::always_inline]] inline Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline Lanes larger(Lanes a, Lanes b) { return a > b ? a : b; }

// The largest lane, by halving: a chain of dependent comparisons would stall the scan.
[[gnu::always_inline]] inline double largest_lane(Lanes v) {
  v = larger(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
  v = larger(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
  v = larger(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
  return v[0];
}

struct ContinuousSummary {
  double max_log_norm;
  double max_abs_log_norm;  // over the finite log_norms
  bool usable;  // finite centres, positive finite bandwidths, no log_norm NaN or +inf
};

// Fills scales[j] = sqrt(1/2) / sigmas[j] and summarises the lists, in one pass that vectorises.
CORVANE_VECTOR_CLONES
ContinuousSummary prepare_continuous(const double* mus, const double* sigmas, const double* log_norms, std::size_t n,
                                     double* scales) {
  double largest = -kInfinity, largest_abs = 0.0;
  unsigned bad = 0;
  for (std::size_t j = 0; j < n; ++j) {
    scales[j] = 0.7071067811865476 / sigmas[j];
    bad |= static_cast<unsigned>(!(std::fabs(mus[j]) < kInfinity)) |
           static_cast<unsigned>(!(sigmas[j] > 0.0 && sigmas[j] < kInfinity)) |
           static_cast<unsigned>(!(log_norms[j] < kInfinity));
    largest = std::max(largest, log_norms[j]);
    largest_abs = std::max(largest_abs, log_norms[j] == -kInfinity ? 0.0 : std::fabs(log_norms[j]));
  }
  return {largest, largest_abs, bad == 0};
}

}  // namespace

LogPdfEstimate::LogPdfEstimate(const MixtureOfProductDistribution& mixture) : mixture_(mixture) {
  const std::size_t n = mixture.n_components();
  if (n < kExactBelow || !below_infinity(mixture.log_weights())) {
    exact_ = true;
    return;
  }
  params_.reserve(mixture.distributions().size());
  for (const Distributions& kernels : mixture.distributions()) {
    Param param;
    param.kernels = &kernels;
    // A NaN anywhere in the kernels makes some term NaN, and with it the exact density; a block holding it
    // could be dropped before the NaN showed. Such mixtures are left to the exact path.
    bool unusable = false;
    std::visit(
        [&](const auto& set) {
          using Set = std::decay_t<decltype(set)>;
          if constexpr (std::is_base_of_v<ContinuousKernels, Set>) {
            param.kind = Kind::kContinuous;
            param.mus = set.mus.data();
            param.log_norms = set.log_norms.data();
            param.scales.resize(n);
            const ContinuousSummary summary =
                prepare_continuous(set.mus.data(), set.sigmas.data(), set.log_norms.data(), n, param.scales.data());
            unusable = !summary.usable;
            param.max_log_norm = summary.max_log_norm;
            param.max_abs_log_norm = summary.max_abs_log_norm;
            magnitude_slack_ += 2.0 * param.max_abs_log_norm;
          } else if constexpr (std::is_base_of_v<DiscreteKernels, Set>) {
            param.kind = Kind::kDiscrete;
            unusable = !usable_kernels(set.mus, set.sigmas) || any_nan(set.std_lows) || any_nan(set.std_highs) ||
                       !below_infinity(set.log_masses);
            // A cell's mass never exceeds the mass inside the bounds, so a term is at most -log_mass.
            for (double m : set.log_masses) param.max_term = std::fmax(param.max_term, -m);
            magnitude_slack_ += 2.0 * param.max_term;
          } else {
            param.kind = Kind::kCategorical;
            param.column_max.assign(set.n_choices(), -kInfinity);
            for (std::size_t j = 0; j < set.n_rows(); ++j) {
              std::span<const double> row = set.log_row(j);
              for (std::size_t i = 0; i < row.size(); ++i) {
                unusable = unusable || !(row[i] < kInfinity);
                param.column_max[i] = std::fmax(param.column_max[i], row[i]);
              }
            }
          }
        },
        kernels);
    if (unusable) {
      exact_ = true;
      return;
    }
    params_.push_back(std::move(param));
  }
  const std::vector<double>& log_weights = mixture.log_weights();
  for (double w : log_weights) {
    if (w != -kInfinity) max_abs_log_weight_ = std::fmax(max_abs_log_weight_, std::fabs(w));
  }
  for (std::size_t start = 0; start + 1 < n; start += kLanes) {
    const std::size_t end = std::min(start + kLanes, n - 1);
    block_max_log_weight_.push_back(*std::max_element(log_weights.begin() + start, log_weights.begin() + end));
  }
}

double LogPdfEstimate::estimated(const Point& point, std::size_t j) const {
  double sum = 0.0;
  for (std::size_t p = 0; p < params_.size(); ++p) {
    const Param& param = params_[p];
    const Point::Coordinate& c = point.coordinates[p];
    if (param.kind == Kind::kContinuous) {
      const double u = (c.y - param.mus[j]) * param.scales[j];
      sum += param.log_norms[j] - u * u;
    } else if (param.kind == Kind::kCategorical) {
      sum += c.log_probs[j * c.stride];
    } else {
      sum += log_pdf_term(*param.kernels, c.x, j);
    }
  }
  const double log_weight = mixture_.log_weights()[j];
  return log_weight == -kInfinity ? -kInfinity : (sum - point.jacobian) + log_weight;
}

CORVANE_VECTOR_CLONES
void LogPdfEstimate::scan(const LogPdfEstimate& self, const Point& point, double reach, std::vector<double>& kept,
                          double& best) {
  const std::size_t n = self.mixture_.n_components();
  const double* log_weights = self.mixture_.log_weights().data();
  std::size_t count = kept.size();
  kept.resize(count + n);
  // Newest components first: they carry the largest weights and lie where the study samples now, which is
  // where the points come from, so the best is found early and older blocks are dropped sooner.
  const std::size_t blocks = (n - 1) / kLanes;
  for (std::size_t j = blocks * kLanes; j + 1 < n; ++j) {
    const double d = self.estimated(point, j);
    kept[count++] = d;
    best = std::max(best, d);
  }
  for (std::size_t block = blocks; block-- > 0;) {
    const std::size_t start = block * kLanes;
    // The sums leave out the Jacobian, which every component shares; the threshold takes it back.
    const double floor = best - reach - self.block_max_log_weight_[block] + point.jacobian;
    Lanes sum = {};
    bool dropped = false;
    for (std::size_t p = 0; p < self.params_.size() && !dropped; ++p) {
      const Param& param = self.params_[p];
      const Point::Coordinate& c = point.coordinates[p];
      if (param.kind == Kind::kContinuous) {
        const Lanes u = (c.y - load(param.mus + start)) * load(param.scales.data() + start);
        sum += load(param.log_norms + start) - u * u;
      } else {
        double terms[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
          terms[l] = param.kind == Kind::kCategorical ? c.log_probs[(start + l) * c.stride]
                     : sum[l] == -kInfinity           ? 0.0
                                                      : log_pdf_term(*param.kernels, c.x, start + l);
        }
        sum += load(terms);
      }
      // Drop the block once none of its components can come within reach of the best.
      dropped = largest_lane(sum) < floor - point.rest[p + 1];
    }
    if (dropped) continue;
    const Lanes log_weight = load(log_weights + start);
    const Lanes d = log_weight == -kInfinity ? log_weight : (sum - point.jacobian) + log_weight;
    std::memcpy(kept.data() + count, &d, sizeof d);
    count += kLanes;
    best = std::max(best, largest_lane(d));
  }
  kept.resize(count);
}

CORVANE_VECTOR_CLONES
double LogPdfEstimate::sum_exp(const std::vector<double>& kept, double best, double cut) {
  // Lane-wise partial sums, so that the loop vectorises without reordering any one sum.
  double partial[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= kept.size(); i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double d = kept[i + l];
      partial[l] += d >= cut ? exp_polynomial(d - best) : 0.0;
    }
  }
  for (; i < kept.size(); ++i) partial[0] += kept[i] >= cut ? exp_polynomial(kept[i] - best) : 0.0;
  double sum = 0.0;
  for (double p : partial) sum += p;
  return sum;
}

std::optional<LogPdfEstimate::Value> LogPdfEstimate::estimate(const ParamValues& point, double reach) const {
  if (exact_) return Value{mixture_.log_pdf(point), 0.0};
  const std::vector<std::string>& names = mixture_.param_names();
  const std::size_t n_params = params_.size();
  const std::size_t n = mixture_.n_components();
  constexpr Value kOutside{-kInfinity, 0.0};
  if (n_params > 0 && point.empty()) return kOutside;

  // The point per parameter, the domain checks of the exact density, and the most each parameter can add.
  thread_local Point at;
  at.coordinates.resize(n_params);
  at.rest.assign(n_params + 1, 0.0);
  at.jacobian = 0.0;
  for (std::size_t p = 0; p < n_params; ++p) {
    auto it = point.find(names[p]);
    if (it == point.end()) return kOutside;
    const double x = it->second;
    if (!std::isfinite(x)) return std::nullopt;
    Point::Coordinate& c = at.coordinates[p];
    c = {x, x, nullptr, 0};
    double most = 0.0;
    bool outside = false;
    std::visit(
        [&](const auto& set) {
          using Set = std::decay_t<decltype(set)>;
          if constexpr (std::is_same_v<Set, TruncNormDistributions>) {
            outside = x < set.low || x > set.high;
            most = params_[p].max_log_norm;
          } else if constexpr (std::is_same_v<Set, TruncLogNormDistributions>) {
            outside = x <= 0.0 || x < set.low || x > set.high;
            if (!outside) c.y = std::log(x);
            at.jacobian += c.y;
            most = params_[p].max_log_norm;
          } else if constexpr (std::is_same_v<Set, DiscreteTruncNormDistributions>) {
            most = params_[p].max_term;
          } else if constexpr (std::is_same_v<Set, DiscreteTruncLogNormDistributions>) {
            outside = x <= 0.0;
            most = params_[p].max_term;
          } else {
            const std::size_t i = choice_index(x);
            outside = i >= set.n_choices();
            if (!outside) {
              c.log_probs = set.log_row(0).data() + i;
              c.stride = set.n_choices();
              most = params_[p].column_max[i];
            }
          }
        },
        *params_[p].kernels);
    if (outside) return kOutside;
    at.rest[p] = most;
  }
  for (std::size_t p = n_params; p-- > 0;) at.rest[p] += at.rest[p + 1];

  // The prior first: its density starts the threshold.
  double best = estimated(at, n - 1);
  if (std::isnan(best)) return std::nullopt;
  thread_local std::vector<double> kept;
  kept.assign(1, best);
  scan(*this, at, reach, kept, best);
  // All -inf, or beyond what the bound below can speak for: the exact path answers.
  if (!std::isfinite(best) || std::fabs(best) > 1e300) return std::nullopt;
  const double sum = sum_exp(kept, best, best - reach);
  const double log_sum = std::log(sum);
  const double log_weight_sum = mixture_.log_weight_sum();
  const double value = best + log_sum - log_weight_sum;
  if (!std::isfinite(value)) return std::nullopt;

  // How far the estimate may be from the exact value, each part with room to spare:
  // - a component's log density differs from the exact one by the rounding of its parts and of the
  //   scales: a few units of the last place of their magnitudes, per parameter. Those magnitudes exceed the
  //   negated sum of the parts by at most magnitude_slack_, and a component counted lies within reach of
  //   the best;
  const double largest_magnitude =
      std::fabs(best) + reach + magnitude_slack_ + 2.0 * std::fabs(at.jacobian) + 2.0 * max_abs_log_weight_;
  const double component_error = static_cast<double>(n_params + 16) * kUlp * largest_magnitude;
  if (!(component_error < 1.0)) return std::nullopt;
  // - the components left out add at most e^(-reach + 1) each, relative to the largest;
  const double left_out = static_cast<double>(n) * std::exp(-(reach - 1.0 - component_error));
  // - both sums round at every addition, and each exp is off by a few units of the last place;
  const double sums = static_cast<double>(2 * n + 8) * kUlp + 4e-15;
  // - the final additions round with their operands' magnitudes.
  const double final = 4.0 * kUlp * (std::fabs(best) + std::fabs(log_sum) + std::fabs(log_weight_sum) + 1.0);
  return Value{value, 2.0 * (component_error + left_out + sums + final)};
}

}  // namespace corvane
