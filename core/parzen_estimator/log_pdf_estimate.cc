#include "core/parzen_estimator/log_pdf_estimate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/parzen_estimator/lanes.h"

namespace corvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUlp = 0x1p-52;
// Below this many components the exact log density is about as cheap as the estimate.
constexpr std::size_t kExactBelow = 64;
// Components are screened in blocks of this many, one continuous parameter after another.
constexpr std::size_t kBlock = 16;
// The screening works on single-precision differences of at most this much (in units of z / sqrt 2) off the
// true ones, which it covers with a margin; parameters whose kernels are too narrow for that relative to
// their range leave the mixture to the exact path.
constexpr double kScreenDeviation = 1e-4;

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

using lanes::largest_lane;
using lanes::load;
using Lanes = lanes::Doubles;
using IntLanes = lanes::Int64s;
using Floats = lanes::Floats;
constexpr std::size_t kLanes = lanes::kDoubles;
static_assert(kBlock == lanes::kFloats && kBlock % kLanes == 0);

// std::bit_cast by copying, which the undefined-behaviour sanitizer of GCC 12 also takes for vector types.
template <typename To, typename From>
[[gnu::always_inline]] inline To reinterpret(const From& from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

// The integer type of the same width as T, for the exponent bits.
template <typename T>
using IntOf = std::conditional_t<std::is_same_v<T, double>, std::int64_t, IntLanes>;

// exp(x) for x >= -700 (smaller x are taken as -700), on one double or on lanes alike: x is reduced by
// multiples of ln 2 to |r| <= ln(2) / 2, where the Taylor series of e^r to r^kDegree is used. To r^13 the
// remainder is below 5e-18; to r^8, below 3e-10, which suits coarse estimates, where what is left out weighs
// far more.
template <int kDegree, typename T>
[[gnu::always_inline]] inline T exp_polynomial(const T& exponent) {
  T x = exponent;
  static_assert(kDegree == 8 || kDegree == 13);
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
  constexpr double kLn2High = 0x1.62e42feep-1;  // few bits, so that k * kLn2High is exact
  constexpr double kLn2Low = 0x1.a39ef35793c76p-33;
  const T low = x - x - 700.0;
  x = x > -700.0 ? x : low;
  const T t = x * kLog2e + kShift;
  const T k = t - kShift;
  const T r = (x - k * kLn2High) - k * kLn2Low;
  T p;
  if constexpr (kDegree == 13) {
    p = r * (1.0 / 6227020800.0) + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
  } else {
    p = r * (1.0 / 40320.0) + 1.0 / 5040.0;
  }
  if constexpr (kDegree == 13) p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const IntOf<T> k_int = reinterpret<IntOf<T>>(t) - std::bit_cast<std::int64_t>(kShift);
  return p * reinterpret<T>((k_int + 1023) << 52);
}

// Estimates within this reach use the shorter series: their error is dominated by what they leave out.
constexpr double kCoarseReach = 30.0;

// Each full block's largest entry of `values` into `maxima`; returns the largest |entry| among the finite ones.
CORVANE_VECTOR_VERSIONS(double block_maxima(const double* values, std::size_t n, std::size_t n_blocks, double* maxima) {
  Lanes largest = {};
  const Lanes infinity = Lanes{} + kInfinity;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    const Lanes low = load<Lanes>(values + b * kBlock), high = load<Lanes>(values + b * kBlock + kLanes);
    maxima[b] = largest_lane(low > high ? low : high);
    for (const Lanes v : {low, high}) {
      const Lanes magnitude = v == -infinity ? Lanes{} : (v < 0.0 ? -v : v);
      largest = magnitude > largest ? magnitude : largest;
    }
  }
  double result = largest_lane(largest);
  for (std::size_t j = n_blocks * kBlock; j < n; ++j) {
    if (values[j] != -kInfinity) result = std::max(result, std::fabs(values[j]));
  }
  return result;
})

// What packing one continuous parameter learns of its lists.
struct ContinuousSummary {
  double largest_scale;
  double largest_offset;  // the largest |mu - origin|
  double max_abs_log_norm;  // over the finite log_norms
  bool usable;  // finite centres, positive finite bandwidths, no log_norm NaN or +inf
};

// Packs one continuous parameter's screening data, in one pass that vectorises: for each full block,
// `stride` floats apart, the single-precision centres relative to `origin` and then the scales; and every
// component's double scale. Adds each block's largest log_norm to its bound.
CORVANE_VECTOR_VERSIONS(ContinuousSummary pack_continuous(const double* mus, const double* sigmas,
                                                          const double* log_norms, std::size_t n, std::size_t n_blocks,
                                                          double origin, std::size_t stride, float* packed,
                                                          double* scales, double* block_bound) {
  using HalfFloats = float __attribute__((vector_size(32)));
  const Lanes infinity = Lanes{} + kInfinity, zero = {}, one = zero + 1.0;
  Lanes largest_scale = zero, largest_offset = zero, largest_log_norm = zero, faults = zero;
  for (std::size_t b = 0; b < n_blocks; ++b, packed += stride) {
    Lanes most = -infinity;
    for (std::size_t half = 0; half < kBlock; half += kLanes) {
      const std::size_t j = b * kBlock + half;
      const Lanes mu = load<Lanes>(mus + j), sigma = load<Lanes>(sigmas + j), log_norm = load<Lanes>(log_norms + j);
      const Lanes scale = 0.7071067811865476 / sigma;
      std::memcpy(scales + j, &scale, sizeof scale);
      const HalfFloats centres = __builtin_convertvector(mu - origin, HalfFloats);
      const HalfFloats narrow_scales = __builtin_convertvector(scale, HalfFloats);
      std::memcpy(packed + half, &centres, sizeof centres);
      std::memcpy(packed + kBlock + half, &narrow_scales, sizeof narrow_scales);
      most = log_norm > most ? log_norm : most;
      largest_scale = scale > largest_scale ? scale : largest_scale;
      const Lanes difference = mu - origin;
      const Lanes offset = difference < 0.0 ? -difference : difference;
      largest_offset = offset > largest_offset ? offset : largest_offset;
      const Lanes magnitude = log_norm == -infinity ? zero : (log_norm < 0.0 ? -log_norm : log_norm);
      largest_log_norm = magnitude > largest_log_norm ? magnitude : largest_log_norm;
      // Every comparison fails for NaN, so each counts a fault unless its value is fit.
      faults += (offset < infinity ? zero : one) + (sigma > 0.0 ? zero : one) + (sigma < infinity ? zero : one) +
                (log_norm < infinity ? zero : one);
    }
    block_bound[b] += largest_lane(most);
  }
  ContinuousSummary summary{largest_lane(largest_scale), largest_lane(largest_offset), largest_lane(largest_log_norm),
                            largest_lane(faults) == 0.0};
  for (std::size_t j = n_blocks * kBlock; j < n; ++j) {
    scales[j] = 0.7071067811865476 / sigmas[j];
    summary.largest_offset = std::max(summary.largest_offset, std::fabs(mus[j] - origin));
    if (log_norms[j] != -kInfinity)
      summary.max_abs_log_norm = std::max(summary.max_abs_log_norm, std::fabs(log_norms[j]));
    summary.usable = summary.usable && std::fabs(mus[j] - origin) < kInfinity && sigmas[j] > 0.0 &&
                     sigmas[j] < kInfinity && log_norms[j] < kInfinity;
  }
  return summary;
})

}  // namespace

double fast_exp(double x, bool coarse) { return coarse ? exp_polynomial<8>(x) : exp_polynomial<13>(x); }

// A point's data per parameter, and its scan: the best component's estimated log density so far and the
// estimates of the components kept.
struct LogPdfEstimate::Point {
  struct Coordinate {
    double x;  // the point's value
    double y;  // continuous sets: the value on the kernels' scale
    std::size_t choice;  // categorical sets
  };
  std::vector<Coordinate> coordinates;
  std::vector<float> relative;  // per continuous slot: y minus the parameter's origin, for the screening
  double jacobian = 0.0;  // subtracted once from every component: the sum of ln x over log-scale parameters
  double best = -kInfinity;
  std::vector<double> kept;  // the first n_kept entries hold the estimates
  std::size_t n_kept = 0;
};

LogPdfEstimate::LogPdfEstimate(const MixtureOfProductDistribution& mixture) : mixture_(mixture) {
  const std::size_t n = mixture.n_components();
  const std::vector<double>& log_weights = mixture.log_weights();
  exact_ = n < kExactBelow || !below_infinity(log_weights);
  if (exact_) return;
  n_blocks_ = (n - 1) / kBlock;
  block_bound_.resize(n_blocks_);
  max_abs_log_weight_ = block_maxima(log_weights.data(), n, n_blocks_, block_bound_.data());
  for (const Distributions& kernels : mixture.distributions()) {
    n_continuous_ += std::holds_alternative<TruncNormDistributions>(kernels) ||
                     std::holds_alternative<TruncLogNormDistributions>(kernels);
  }
  // Left uninitialised: every entry is written below.
  packed_.reset(new float[n_blocks_ * n_continuous_ * 2 * kBlock]);

  // Every term of every component must be a number or -inf at any finite point, or a block holding a NaN
  // could be dropped before the NaN showed; mixtures that break this are left to the exact path. The
  // screening data of a block bound the rest: weights, log_norms and discrete terms here, categorical
  // maxima per choice with the point.
  params_.reserve(mixture.distributions().size());
  std::size_t next_slot = 0;
  for (const Distributions& kernels : mixture.distributions()) {
    Param param;
    param.kernels = &kernels;
    std::visit(
        [&](const auto& set) {
          using Set = std::decay_t<decltype(set)>;
          if constexpr (std::is_base_of_v<ContinuousKernels, Set>) {
            param.kind = Kind::kContinuous;
            param.mus = set.mus.data();
            param.sigmas = set.sigmas.data();
            param.log_norms = set.log_norms.data();
            param.slot = next_slot++;
            // Centres and points are taken relative to the middle of the parameter's range, so that single
            // precision keeps their differences to a fraction of the spread.
            const bool log = std::is_same_v<Set, TruncLogNormDistributions>;
            const double low = log ? std::log(set.low) : set.low, high = log ? std::log(set.high) : set.high;
            param.origin = 0.5 * low + 0.5 * high;
            param.scales.reset(new double[n]);
            const ContinuousSummary summary = pack_continuous(
                param.mus, param.sigmas, param.log_norms, n, n_blocks_, param.origin, n_continuous_ * 2 * kBlock,
                packed_.get() + param.slot * 2 * kBlock, param.scales.get(), block_bound_.data());
            param.max_abs_log_norm = summary.max_abs_log_norm;
            magnitude_slack_ += 2.0 * param.max_abs_log_norm;
            const double spread = std::max({high - param.origin, param.origin - low, summary.largest_offset});
            // The single-precision z / sqrt 2 is off by at most about 2^-23 of the spread times the scale,
            // plus 4e-7 of itself; see the screening in scan.
            exact_ = exact_ || !summary.usable || !(2.5e-7 * spread * summary.largest_scale <= kScreenDeviation);
          } else if constexpr (std::is_base_of_v<DiscreteKernels, Set>) {
            param.kind = Kind::kDiscrete;
            exact_ = exact_ || !usable_kernels(set.mus, set.sigmas) ||
                     std::any_of(set.std_lows.begin(), set.std_lows.end(), [](double v) { return std::isnan(v); }) ||
                     std::any_of(set.std_highs.begin(), set.std_highs.end(), [](double v) { return std::isnan(v); }) ||
                     !below_infinity(set.log_masses);
            // A cell's mass never exceeds the mass inside the bounds, so a term is at most -log_mass.
            for (double m : set.log_masses) param.max_term = std::max(param.max_term, -m);
            magnitude_slack_ += 2.0 * param.max_term;
            for (std::size_t b = 0; b < n_blocks_; ++b) {
              double most = 0.0;
              for (std::size_t l = 0; l < kBlock; ++l) most = std::max(most, -set.log_masses[b * kBlock + l]);
              block_bound_[b] += most;
            }
          } else {
            param.kind = Kind::kCategorical;
            categorical_.push_back(params_.size());
            param.choices = set.n_choices();
            param.choice_max_offset = choice_max_.size();
            choice_max_.resize(choice_max_.size() + n_blocks_ * param.choices, -kInfinity);
            double* maxima = choice_max_.data() + param.choice_max_offset;
            for (std::size_t b = 0; b < n_blocks_; ++b, maxima += param.choices) {
              for (std::size_t l = 0; l < kBlock; ++l) {
                std::span<const double> row = set.log_row(b * kBlock + l);
                for (std::size_t i = 0; i < param.choices; ++i) maxima[i] = std::max(maxima[i], row[i]);
              }
            }
            for (std::size_t j = 0; j < set.n_rows(); ++j) {
              for (double v : set.log_row(j)) exact_ = exact_ || !(v < kInfinity);
            }
          }
        },
        kernels);
    params_.push_back(std::move(param));
  }
  // Single-precision squares and sums: each square is at least (1 - 2.1e-4) times the true one less the
  // deviation, and the sum of n_continuous_ of them loses at most n_continuous_ * 6e-8 of itself.
  shrink_ = (1.0 - 3e-4) / (1.0 + 1e-7 * static_cast<double>(n_continuous_));
}

double LogPdfEstimate::component(const Point& point, std::size_t j) const {
  double sum = 0.0;
  for (std::size_t p = 0; p < params_.size(); ++p) {
    const Param& param = params_[p];
    const Point::Coordinate& c = point.coordinates[p];
    if (param.kind == Kind::kContinuous) {
      const double u = (c.y - param.mus[j]) * param.scales[j];
      sum += param.log_norms[j] - u * u;
    } else if (sum != -kInfinity) {
      sum += log_pdf_term(*param.kernels, c.x, j);
    }
  }
  const double log_weight = mixture_.log_weights()[j];
  return log_weight == -kInfinity ? -kInfinity : (sum - point.jacobian) + log_weight;
}

CORVANE_VECTOR_VERSIONS(void LogPdfEstimate::scan(const LogPdfEstimate& self, std::span<Point* const> points,
                                                  double reach) {
  const std::size_t n_continuous = self.n_continuous_;
  const std::size_t stride = n_continuous * 2 * kBlock;
  const double* log_weights = self.mixture_.log_weights().data();
  // A dropped block's components each have a log density below shrink_ times its single-precision sum of
  // squares (never positive) plus the block's bound and this margin, which covers the deviation per
  // parameter.
  const double margin = 1e-3 + 2.0 * kScreenDeviation * static_cast<double>(n_continuous);
  const double inverse_shrink = 1.0 / self.shrink_;
  // The blocks of a chunk are screened together, a few parameters at a time, and those still in reach go on
  // to the next few. Deciding block by block would make every decision a branch that waits on the block's
  // sums and is mispredicted once per block; here the decisions only fill a list. Between chunks the best
  // rises with the chunk's kept components.
  constexpr std::size_t kChunk = 32;
  struct Screened {
    std::size_t block;
    float floor;  // the single-precision sum of squares must stay above this
    Floats squares;
  };
  Screened screened[kChunk];
  auto kept_block = [&](Point & point, std::size_t block) __attribute__((always_inline)) {
    // The block's components in double precision, as component() gives them.
    for (std::size_t half = 0; half < kBlock; half += kLanes) {
      const std::size_t first = block * kBlock + half;
      Lanes sum = {};
      for (std::size_t p = 0; p < self.params_.size(); ++p) {
        const Param& param = self.params_[p];
        const Point::Coordinate& c = point.coordinates[p];
        if (param.kind == Kind::kContinuous) {
          const Lanes u = (c.y - load<Lanes>(param.mus + first)) * load<Lanes>(param.scales.get() + first);
          sum += load<Lanes>(param.log_norms + first) - u * u;
        } else {
          double terms[kLanes];
          for (std::size_t l = 0; l < kLanes; ++l) {
            terms[l] = sum[l] == -kInfinity ? 0.0 : log_pdf_term(*param.kernels, c.x, first + l);
          }
          sum += load<Lanes>(terms);
        }
      }
      const Lanes log_weight = load<Lanes>(log_weights + first);
      const Lanes d = log_weight == -kInfinity ? log_weight : (sum - point.jacobian) + log_weight;
      std::memcpy(point.kept.data() + point.n_kept, &d, sizeof d);
      point.n_kept += kLanes;
      point.best = std::max(point.best, lanes::largest_lane(d));
    }
  };
  // Newest blocks first: they carry the largest weights and lie where the study samples now, which is where
  // the points come from, so the best is found early and older blocks are dropped sooner.
  for (std::size_t end = self.n_blocks_; end > 0;) {
    const std::size_t begin = end > kChunk ? end - kChunk : 0;
    for (Point* point : points) {
      std::size_t live = 0;
      for (std::size_t block = end; block-- > begin;) {
        double bound = self.block_bound_[block] - point->jacobian + margin;
        for (std::size_t p : self.categorical_) {
          const Param& param = self.params_[p];
          bound += self.choice_max_[param.choice_max_offset + block * param.choices + point->coordinates[p].choice];
        }
        const double floor = (point->best - reach - bound) * inverse_shrink;
        // In single precision, lowered by more than its rounding so that no block within reach is dropped.
        const float narrow_floor = static_cast<float>(std::max(floor - 2.5e-7 * std::fabs(floor) - 1e-30, -3e38));
        screened[live] = {block, narrow_floor, Floats{}};
        live += 0.0 >= floor;
      }
      // A few parameters per round: a check costs about as much as a parameter, and one seldom decides.
      for (std::size_t c = 0; c < n_continuous && live > 0;) {
        const std::size_t stop = std::min(n_continuous, c == 0 ? std::size_t{4} : c + 2);
        std::size_t next = 0;
        for (std::size_t k = 0; k < live; ++k) {
          Screened& s = screened[k];
          const float* packed = self.packed_.get() + s.block * stride + c * 2 * kBlock;
          for (std::size_t d = c; d < stop; ++d, packed += 2 * kBlock) {
            const Floats u = (point->relative[d] - load<Floats>(packed)) * load<Floats>(packed + kBlock);
            s.squares -= u * u;
          }
          const bool keep = lanes::largest_lane(s.squares) >= s.floor;
          screened[next] = s;
          next += keep;
        }
        live = next;
        c = stop;
      }
      for (std::size_t k = 0; k < live; ++k) kept_block(*point, screened[k].block);
    }
    end = begin;
  }
})

CORVANE_VECTOR_VERSIONS(double LogPdfEstimate::sum_exp(std::span<const double> kept, double best, double cut,
                                                       bool coarse) {
  // Lane-wise partial sums, added up at the end.
  auto run = [&]<int kDegree>() __attribute__((always_inline)) {
    Lanes partial = {};
    std::size_t i = 0;
    for (; i + kLanes <= kept.size(); i += kLanes) {
      const Lanes d = load<Lanes>(kept.data() + i);
      const Lanes zero = {};
      partial += d >= cut ? exp_polynomial<kDegree>(d - best) : zero;
    }
    double sum = 0.0;
    for (; i < kept.size(); ++i) sum += kept[i] >= cut ? exp_polynomial<kDegree>(kept[i] - best) : 0.0;
    for (std::size_t l = 0; l < kLanes; ++l) sum += partial[l];
    return sum;
  };
  return coarse ? run.template operator()<8>() : run.template operator()<13>();
})

std::optional<LogPdfEstimate::Value> LogPdfEstimate::estimate(const ParamValues& point, double reach) const {
  return estimate(std::span<const ParamValues>(&point, 1), reach).front();
}

std::optional<LogPdfEstimate::Value> LogPdfEstimate::prepare(const ParamValues& values, Point& point) const {
  const std::vector<std::string>& names = mixture_.param_names();
  const std::size_t n_params = params_.size();
  constexpr Value kOutside{-kInfinity, 0.0};
  if (n_params > 0 && values.empty()) return kOutside;
  point.coordinates.resize(n_params);
  point.relative.resize(n_continuous_);
  point.jacobian = 0.0;
  for (std::size_t p = 0; p < n_params; ++p) {
    auto it = values.find(names[p]);
    if (it == values.end()) return kOutside;
    const double x = it->second;
    // No estimate: the exact path answers.
    if (!std::isfinite(x)) return Value{kNaN, kNaN};
    Point::Coordinate& c = point.coordinates[p];
    c = {x, x, 0};
    bool outside = false;
    std::visit(
        [&](const auto& set) {
          using Set = std::decay_t<decltype(set)>;
          if constexpr (std::is_same_v<Set, TruncNormDistributions>) {
            outside = x < set.low || x > set.high;
          } else if constexpr (std::is_same_v<Set, TruncLogNormDistributions>) {
            outside = x <= 0.0 || x < set.low || x > set.high;
            if (!outside) c.y = std::log(x);
            point.jacobian += c.y;
          } else if constexpr (std::is_same_v<Set, DiscreteTruncLogNormDistributions>) {
            outside = x <= 0.0;
          } else if constexpr (std::is_same_v<Set, CategoricalDistributions>) {
            c.choice = truncate_to_index(x);
            outside = c.choice >= set.n_choices();
          }
        },
        *params_[p].kernels);
    if (outside) return kOutside;
    if (params_[p].kind == Kind::kContinuous)
      point.relative[params_[p].slot] = static_cast<float>(c.y - params_[p].origin);
  }
  // The prior and the newest components that fill no block first: they start the threshold.
  // Room for every component, filled from the front.
  if (point.kept.size() < mixture_.n_components()) point.kept.resize(mixture_.n_components());
  point.n_kept = 0;
  point.best = -kInfinity;
  for (std::size_t j = mixture_.n_components(); j-- > n_blocks_ * kBlock;) {
    const double d = component(point, j);
    if (std::isnan(d)) return Value{kNaN, kNaN};
    point.kept[point.n_kept++] = d;
    point.best = std::max(point.best, d);
  }
  return std::nullopt;
}

std::optional<LogPdfEstimate::Value> LogPdfEstimate::finish(const Point& point, double reach) const {
  const double best = point.best;
  // All -inf, or beyond what the bound below can speak for: the exact path answers.
  if (!std::isfinite(best) || std::fabs(best) > 1e300) return std::nullopt;
  const bool coarse = reach <= kCoarseReach;
  const double sum = sum_exp(std::span<const double>(point.kept.data(), point.n_kept), best, best - reach, coarse);
  const double log_sum = std::log(sum);
  const double log_weight_sum = mixture_.log_weight_sum();
  const double value = best + log_sum - log_weight_sum;
  if (!std::isfinite(value)) return std::nullopt;

  // How far the estimate may be from the exact value, each part with room to spare:
  // - a component's log density differs from the exact one by the rounding of its parts: a few units of the
  //   last place of their magnitudes, per parameter. Those magnitudes exceed the negated sum of the parts by
  //   at most magnitude_slack_, and a component counted lies within reach of the best;
  const double n = static_cast<double>(mixture_.n_components());
  const double largest_magnitude =
      std::fabs(best) + reach + magnitude_slack_ + 2.0 * std::fabs(point.jacobian) + 2.0 * max_abs_log_weight_;
  const double component_error = static_cast<double>(params_.size() + 16) * kUlp * largest_magnitude;
  if (!(component_error < 1.0)) return std::nullopt;
  // - the components left out add at most e^(-reach + 1) each, relative to the largest;
  const double left_out = n * std::exp(-(reach - 1.0 - component_error));
  // - both sums round at every addition, and each exp is off by a few units of the last place, or by the
  //   remainder of the shorter series;
  const double sums = (2.0 * n + 8.0) * kUlp + (coarse ? 5e-10 : 4e-15);
  // - the final additions round with their operands' magnitudes.
  const double final = 4.0 * kUlp * (std::fabs(best) + std::fabs(log_sum) + std::fabs(log_weight_sum) + 1.0);
  return Value{value, 2.0 * (component_error + left_out + sums + final)};
}

std::vector<std::optional<LogPdfEstimate::Value>> LogPdfEstimate::estimate(std::span<const ParamValues> points,
                                                                           double reach) const {
  std::vector<std::optional<Value>> results(points.size());
  if (exact_) {
    for (std::size_t i = 0; i < points.size(); ++i) results[i] = Value{mixture_.log_pdf(points[i]), 0.0};
    return results;
  }
  thread_local std::vector<Point> states;
  if (states.size() < points.size()) states.resize(points.size());
  std::vector<Point*> scanned;
  std::vector<std::size_t> scanned_index;
  for (std::size_t i = 0; i < points.size(); ++i) {
    results[i] = prepare(points[i], states[i]);
    if (!results[i]) {
      scanned.push_back(&states[i]);
      scanned_index.push_back(i);
    } else if (std::isnan(results[i]->error)) {
      results[i].reset();
    }
  }
  scan(*this, scanned, reach);
  for (std::size_t k = 0; k < scanned.size(); ++k) results[scanned_index[k]] = finish(*scanned[k], reach);
  return results;
}

}  // namespace corvane
