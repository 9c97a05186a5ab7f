#include "core/parzen_estimator/probability_distributions.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "core/check.h"
#include "core/distribution.h"
#include "core/parzen_estimator/lanes.h"

namespace corvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNegHalfLog2Pi = -0.9189385332046727;
// The smallest positive normal double: the floor under a log-scale cell edge that would reach zero.
constexpr double kMinPositive = 2.2250738585072014e-308;
// Below this, exp rounds to +0: e^-746 is under half the smallest subnormal.
constexpr double kExpUnderflow = -746.0;

void truncate_to_shorter(std::vector<double>& a, std::vector<double>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  a.resize(n);
  b.resize(n);
}

// std::log that remembers its last argument: most bandwidths equal the lower clip, so runs of equal ones are
// common and each would cost a logarithm.
class LastLog {
 public:
  double operator()(double x) {
    if (std::bit_cast<std::uint64_t>(x) != last_bits_) {
      last_bits_ = std::bit_cast<std::uint64_t>(x);
      last_log_ = std::log(x);
    }
    return last_log_;
  }

 private:
  std::uint64_t last_bits_ = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  double last_log_ = std::numeric_limits<double>::quiet_NaN();
};

// The standardised bounds (lo - mu) / sigma and (hi - mu) / sigma of every kernel, in one vectorised pass:
// building an estimator computes them for every observation of every parameter.
CORVANE_VECTOR_VERSIONS(void standardise_bounds(const double* mus, const double* sigmas, std::size_t n, double lo,
                                                double hi, double* lows, double* highs) {
  std::size_t j = 0;
  for (; j + lanes::kDoubles <= n; j += lanes::kDoubles) {
    const lanes::Doubles mu = lanes::load<lanes::Doubles>(mus + j), sigma = lanes::load<lanes::Doubles>(sigmas + j);
    lanes::store(lows + j, (lo - mu) / sigma);
    lanes::store(highs + j, (hi - mu) / sigma);
  }
  for (; j < n; ++j) {
    lows[j] = (lo - mus[j]) / sigmas[j];
    highs[j] = (hi - mus[j]) / sigmas[j];
  }
})

// ln(Phi(b) - Phi(a)) of standardised bounds, taking the common case of all the mass without a call.
TruncNormResult kernel_log_mass(double a, double b) {
  return spans_all_mass(a, b) ? TruncNormResult(-0.0) : log_diff_cdf(a, b);
}

// The log_norms of kernels that have at least 8.61 bandwidths of room on both sides inside [lo, hi] and the
// bandwidth `common`, in one pass that vectorises; NaN for the others, which the caller computes. Such
// kernels' standardised bounds (lo - mu) / sigma and (hi - mu) / sigma, as divided in floating point, land
// beyond -8.6 and 8.6 even after every rounding, so spans_all_mass holds for them and their log mass is
// -0.0: the log_norm is (-ln sqrt(2 pi) - ln common) - -0.0, with no division and no logarithm of its own.
// Most kernels of an estimator are such: their bandwidth is the lower clip.
CORVANE_VECTOR_VERSIONS(void interior_log_norms(const double* mus, const double* sigmas, std::size_t n, double lo,
                                                double hi, double common, double common_log_norm, double* log_norms) {
  const lanes::Doubles nan = lanes::Doubles{} + std::numeric_limits<double>::quiet_NaN();
  const double room = 8.61 * common;
  const bool usable = common > 0.0 && common < kInfinity;
  std::size_t j = 0;
  for (; j + lanes::kDoubles <= n; j += lanes::kDoubles) {
    const lanes::Doubles mu = lanes::load<lanes::Doubles>(mus + j), sigma = lanes::load<lanes::Doubles>(sigmas + j);
    const lanes::Doubles known = lanes::Doubles{} + common_log_norm;
    // One selection per condition: combining the conditions' masks first would turn them into vectors lane by
    // lane where the vector unit keeps masks apart.
    const lanes::Doubles inside = hi - mu >= room ? known : nan;
    const lanes::Doubles above_low = mu - lo >= room ? inside : nan;
    lanes::store(log_norms + j, sigma == common ? above_low : nan);
  }
  for (; j < n; ++j) {
    log_norms[j] = sigmas[j] == common && mus[j] - lo >= room && hi - mus[j] >= room
                       ? common_log_norm
                       : std::numeric_limits<double>::quiet_NaN();
  }
  if (!usable) {
    for (j = 0; j < n; ++j) log_norms[j] = std::numeric_limits<double>::quiet_NaN();
  }
})

// The smallest of n values (NaN ones skipped), +inf for none, in a loop that vectorises.
CORVANE_VECTOR_VERSIONS(double smallest(const double* values, std::size_t n) {
  lanes::Doubles least = lanes::Doubles{} + kInfinity;
  std::size_t j = 0;
  for (; j + lanes::kDoubles <= n; j += lanes::kDoubles) {
    const lanes::Doubles v = lanes::load<lanes::Doubles>(values + j);
    least = v < least ? v : least;
  }
  double result = kInfinity;
  for (std::size_t l = 0; l < lanes::kDoubles; ++l) result = least[l] < result ? least[l] : result;
  for (; j < n; ++j) result = values[j] < result ? values[j] : result;
  return result;
})

// Kernels truncated to [lo, hi] given on the kernels' scale, keeping the parameter's own bounds.
ContinuousKernels continuous_kernels(std::vector<double> mus, std::vector<double> sigmas, double low, double high,
                                     double lo, double hi) {
  truncate_to_shorter(mus, sigmas);
  const std::size_t n = mus.size();
  std::vector<double> log_norms(n);
  LastLog log_sigma;
  const double common = smallest(sigmas.data(), n);
  interior_log_norms(mus.data(), sigmas.data(), n, lo, hi, common, kNegHalfLog2Pi - log_sigma(common) - -0.0,
                     log_norms.data());
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isnan(log_norms[j])) continue;
    TruncNormResult r = kernel_log_mass((lo - mus[j]) / sigmas[j], (hi - mus[j]) / sigmas[j]);
    log_norms[j] = (!r || r.value() == -kInfinity) ? -kInfinity : kNegHalfLog2Pi - log_sigma(sigmas[j]) - r.value();
  }
  return {std::move(mus), std::move(sigmas), std::move(log_norms), low, high};
}

DiscreteKernels discrete_kernels(std::vector<double> mus, std::vector<double> sigmas, double low, double high,
                                 double step, double lo, double hi) {
  truncate_to_shorter(mus, sigmas);
  const std::size_t n = mus.size();
  std::vector<double> std_lows(n), std_highs(n), log_masses(n);
  standardise_bounds(mus.data(), sigmas.data(), n, lo, hi, std_lows.data(), std_highs.data());
  for (std::size_t j = 0; j < n; ++j) {
    TruncNormResult r = kernel_log_mass(std_lows[j], std_highs[j]);
    log_masses[j] = r ? r.value() : -kInfinity;
  }
  return {std::move(mus),
          std::move(sigmas),
          std::move(std_lows),
          std::move(std_highs),
          std::move(log_masses),
          low,
          high,
          step};
}

// Rounds a draw onto the grid anchored at low (halves away from zero) and clamps it into the bounds; a
// NaN bound leaves the value alone. A grid of whole numbers is rounded in integers, since in doubles y - low
// loses its last bit past 2**53 and an odd draw of a wide integer range would become even.
double snap_to_grid(double y, double low, double high, double step) {
  if (auto point = nearest_whole_grid_point(low, high, step, y, Halfway::kUp)) return *point;
  double v = std::round((y - low) / step) * step + low;
  v = std::fmax(v, low);
  return std::fmin(v, high);
}

// The term of a discrete kernel for the standardised cell [lo, hi] of a point, relative to the kernel's
// mass inside the parameter's bounds.
double discrete_term(double lo, double hi, double std_low, double std_high, double log_mass) {
  if (hi <= std_low || lo >= std_high) return -kInfinity;
  lo = std::fmax(lo, std_low);
  hi = std::fmin(hi, std_high);
  if (lo >= hi) return -kInfinity;
  TruncNormResult r = log_diff_cdf(lo, hi);
  if (!r) return -kInfinity;
  const double term = r.value() - log_mass;
  return term == -kInfinity ? -kInfinity : term;
}

// The largest entry, NaN entries skipped; -inf when there is none. Four independent running maxima keep
// the comparisons from waiting on each other; the maximum does not depend on the order of comparison.
double max_ignoring_nan(std::span<const double> values) {
  auto larger = [](double m, double v) { return v > m ? v : m; };  // NaN never compares greater
  double m0 = -kInfinity, m1 = -kInfinity, m2 = -kInfinity, m3 = -kInfinity;
  std::size_t j = 0;
  for (; j + 4 <= values.size(); j += 4) {
    m0 = larger(m0, values[j]);
    m1 = larger(m1, values[j + 1]);
    m2 = larger(m2, values[j + 2]);
    m3 = larger(m3, values[j + 3]);
  }
  for (; j < values.size(); ++j) m0 = larger(m0, values[j]);
  return larger(larger(m0, m1), larger(m2, m3));
}

// The standardised grid cell of x under component j of a linear discrete kernel set; the cell of an end
// point is open towards the outside.
std::pair<double, double> discrete_cell(const DiscreteTruncNormDistributions& d, double x, std::size_t j) {
  const double z = (x - d.mus[j]) / d.sigmas[j];
  return {x <= d.low ? -kInfinity : z - d.std_half_steps[j], x >= d.high ? kInfinity : z + d.std_half_steps[j]};
}

// The edges of x's grid cell on the log scale, shared by every component.
struct LogCellEdges {
  double ln_lo, ln_hi;
  bool at_low, at_high;
};

LogCellEdges log_cell_edges(const DiscreteTruncLogNormDistributions& d, double x) {
  return {std::log(std::fmax(x - d.step / 2.0, kMinPositive)), std::log(x + d.step / 2.0), x <= d.low, x >= d.high};
}

std::pair<double, double> discrete_cell(const DiscreteTruncLogNormDistributions& d, const LogCellEdges& e,
                                        std::size_t j) {
  return {e.at_low ? -kInfinity : (e.ln_lo - d.mus[j]) / d.sigmas[j],
          e.at_high ? kInfinity : (e.ln_hi - d.mus[j]) / d.sigmas[j]};
}

// ln w for each weight, -inf where w <= 0. TPE sampling the parameters of a trial one by one builds one
// estimator per parameter from the same weights, so each thread remembers its last two lists; equal bits
// give equal logarithms.
std::vector<double> log_of_weights(const std::vector<double>& weights) {
  struct Entry {
    std::vector<double> weights, logs;
  };
  thread_local Entry entries[2];
  thread_local std::size_t next = 0;
  for (const Entry& e : entries) {
    if (e.weights.size() == weights.size() &&
        std::memcmp(e.weights.data(), weights.data(), weights.size() * sizeof(double)) == 0) {
      return e.logs;
    }
  }
  Entry& e = entries[next];
  next = 1 - next;
  e.weights = weights;
  e.logs.resize(weights.size());
  for (std::size_t j = 0; j < weights.size(); ++j) e.logs[j] = weights[j] > 0.0 ? std::log(weights[j]) : -kInfinity;
  return e.logs;
}

struct Drawer {
  Rng& rng;
  std::size_t j;

  TruncNormResult operator()(const TruncNormDistributions& d) const {
    const double mu = d.mus[j], sigma = d.sigmas[j];
    TruncNormResult y = rvs(rng, (d.low - mu) / sigma, (d.high - mu) / sigma, mu, sigma);
    if (!y) return y;
    return std::fmin(std::fmax(y.value(), d.low), d.high);
  }
  TruncNormResult operator()(const TruncLogNormDistributions& d) const {
    const double mu = d.mus[j], sigma = d.sigmas[j];
    TruncNormResult y = rvs(rng, (std::log(d.low) - mu) / sigma, (std::log(d.high) - mu) / sigma, mu, sigma);
    if (!y) return y;
    return std::fmin(std::fmax(std::exp(y.value()), d.low), d.high);
  }
  TruncNormResult operator()(const DiscreteTruncNormDistributions& d) const {
    const double mu = d.mus[j], sigma = d.sigmas[j];
    const double half = d.step / 2.0;
    TruncNormResult y = rvs(rng, (d.low - half - mu) / sigma, (d.high + half - mu) / sigma, mu, sigma);
    if (!y) return y;
    return snap_to_grid(y.value(), d.low, d.high, d.step);
  }
  TruncNormResult operator()(const DiscreteTruncLogNormDistributions& d) const {
    const double mu = d.mus[j], sigma = d.sigmas[j];
    const double half = d.step / 2.0;
    const double lo = std::fmax(d.low - half, kMinPositive);
    const double hi = std::fmax(d.high + half, kMinPositive);
    TruncNormResult y = rvs(rng, (std::log(lo) - mu) / sigma, (std::log(hi) - mu) / sigma, mu, sigma);
    if (!y) return y;
    return snap_to_grid(std::exp(y.value()), d.low, d.high, d.step);
  }
  TruncNormResult operator()(const CategoricalDistributions& d) const {
    std::span<const double> row = d.row(j);
    double total = 0.0;
    for (double p : row) total += p;
    if (row.empty() || !(total > 0.0)) {
      return TruncNormError{TruncNormError::Kind::kTinyProbabilityMass, total, total};
    }
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53 * total;
    double running = 0.0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      running += row[i];
      if (running >= u) return static_cast<double>(i);
    }
    return static_cast<double>(row.size() - 1);
  }
};

struct TermAdder {
  double x;
  std::span<double> acc;

  bool operator()(const TruncNormDistributions& d) const {
    if (x < d.low || x > d.high) return false;
    add_continuous_terms(d, x, 0.0);  // subtracting 0 changes no bit
    return true;
  }
  bool operator()(const TruncLogNormDistributions& d) const {
    if (x <= 0.0 || x < d.low || x > d.high) return false;
    const double y = std::log(x);
    add_continuous_terms(d, y, y);  // the density of x = e^y carries the factor 1/x
    return true;
  }
  // The hot loop: flat arrays and no branches, so that the compiler vectorises it. `y` is the point on the
  // kernels' scale; `log_jacobian` is subtracted from every term.
  void add_continuous_terms(const ContinuousKernels& d, double y, double log_jacobian) const {
    const double* mu = d.mus.data();
    const double* sigma = d.sigmas.data();
    const double* log_norm = d.log_norms.data();
    double* out = acc.data();
    const std::size_t n = acc.size();
    for (std::size_t j = 0; j < n; ++j) {
      const double z = (y - mu[j]) / sigma[j];
      out[j] += -0.5 * z * z + log_norm[j] - log_jacobian;
    }
  }
  bool operator()(const DiscreteTruncNormDistributions& d) const {
    add_discrete_terms(d, [&](std::size_t j) { return discrete_cell(d, x, j); });
    return true;
  }
  bool operator()(const DiscreteTruncLogNormDistributions& d) const {
    if (x <= 0.0) return false;
    const LogCellEdges edges = log_cell_edges(d, x);
    add_discrete_terms(d, [&](std::size_t j) { return discrete_cell(d, edges, j); });
    return true;
  }
  // Adds each live component's term for the point's standardised cell, which cell(j) gives as (lo, hi).
  template <typename Cell>
  void add_discrete_terms(const DiscreteKernels& d, Cell cell) const {
    for (std::size_t j = 0; j < acc.size(); ++j) {
      if (acc[j] == -kInfinity) continue;
      if (d.log_masses[j] == -kInfinity) {
        acc[j] = -kInfinity;
        continue;
      }
      const auto [lo, hi] = cell(j);
      acc[j] += discrete_term(lo, hi, d.std_lows[j], d.std_highs[j], d.log_masses[j]);
    }
  }
  bool operator()(const CategoricalDistributions& d) const {
    const std::size_t i = truncate_to_index(x);
    for (std::size_t j = 0; j < acc.size(); ++j) {
      if (acc[j] == -kInfinity) continue;
      if (i >= d.n_choices()) return false;
      acc[j] += d.log_row(j)[i];
    }
    return true;
  }
};

}  // namespace

TruncNormDistributions TruncNormDistributions::make(std::vector<double> mus, std::vector<double> sigmas, double low,
                                                    double high) {
  return {continuous_kernels(std::move(mus), std::move(sigmas), low, high, low, high)};
}

TruncLogNormDistributions TruncLogNormDistributions::make(std::vector<double> mus, std::vector<double> sigmas,
                                                          double low, double high) {
  return {continuous_kernels(std::move(mus), std::move(sigmas), low, high, std::log(low), std::log(high))};
}

DiscreteTruncNormDistributions DiscreteTruncNormDistributions::make(std::vector<double> mus, std::vector<double> sigmas,
                                                                    double low, double high, double step) {
  DiscreteTruncNormDistributions d{discrete_kernels(std::move(mus), std::move(sigmas), low, high, step, low, high), {}};
  d.std_half_steps.resize(d.sigmas.size());
  for (std::size_t j = 0; j < d.sigmas.size(); ++j) d.std_half_steps[j] = step / (d.sigmas[j] + d.sigmas[j]);
  return d;
}

DiscreteTruncLogNormDistributions DiscreteTruncLogNormDistributions::make(std::vector<double> mus,
                                                                          std::vector<double> sigmas, double low,
                                                                          double high, double step) {
  return {discrete_kernels(std::move(mus), std::move(sigmas), low, high, step, std::log(low), std::log(high))};
}

CategoricalDistributions CategoricalDistributions::make(const std::vector<std::vector<double>>& rows) {
  CategoricalDistributions d;
  d.n_rows_ = rows.size();
  d.n_choices_ = rows.empty() ? 0 : rows.front().size();
  d.probs_.reserve(d.n_rows_ * d.n_choices_);
  for (const std::vector<double>& row : rows) {
    CORVANE_CHECK(row.size() == d.n_choices_, "categorical rows must have the same length");
    d.probs_.insert(d.probs_.end(), row.begin(), row.end());
  }
  d.log_probs_.resize(d.probs_.size());
  for (std::size_t i = 0; i < d.probs_.size(); ++i) {
    d.log_probs_[i] = d.probs_[i] <= 0.0 ? -kInfinity : std::log(d.probs_[i]);
  }
  return d;
}

std::optional<NumericRange> numeric_range(const Distribution& distribution) {
  if (const FloatDistribution* f = distribution.as_float()) return NumericRange{f->low, f->high, f->step, f->log};
  if (const IntDistribution* i = distribution.as_int()) {
    return NumericRange{static_cast<double>(i->low), static_cast<double>(i->high), static_cast<double>(i->step),
                        i->log};
  }
  return std::nullopt;
}

Distributions make_numerical_kernels(std::vector<double> mus, std::vector<double> sigmas, const NumericRange& range) {
  if (!range.step) {
    if (range.log) return TruncLogNormDistributions::make(std::move(mus), std::move(sigmas), range.low, range.high);
    return TruncNormDistributions::make(std::move(mus), std::move(sigmas), range.low, range.high);
  }
  if (range.log) {
    return DiscreteTruncLogNormDistributions::make(std::move(mus), std::move(sigmas), range.low, range.high,
                                                   *range.step);
  }
  return DiscreteTruncNormDistributions::make(std::move(mus), std::move(sigmas), range.low, range.high, *range.step);
}

TruncNormResult draw_component(const Distributions& kernels, Rng& rng, std::size_t j) {
  return std::visit(Drawer{rng, j}, kernels);
}

bool add_log_pdf_terms(const Distributions& kernels, double x, std::span<double> acc) {
  return std::visit(TermAdder{x, acc}, kernels);
}

double log_pdf_term(const Distributions& kernels, double x, std::size_t j) {
  struct Term {
    double x;
    std::size_t j;
    double continuous(const ContinuousKernels& d, double y, double log_jacobian) const {
      const double z = (y - d.mus[j]) / d.sigmas[j];
      return -0.5 * z * z + d.log_norms[j] - log_jacobian;
    }
    double operator()(const TruncNormDistributions& d) const { return continuous(d, x, 0.0); }
    double operator()(const TruncLogNormDistributions& d) const {
      const double y = std::log(x);
      return continuous(d, y, y);
    }
    double discrete(const DiscreteKernels& d, std::pair<double, double> cell) const {
      if (d.log_masses[j] == -kInfinity) return -kInfinity;
      return discrete_term(cell.first, cell.second, d.std_lows[j], d.std_highs[j], d.log_masses[j]);
    }
    double operator()(const DiscreteTruncNormDistributions& d) const { return discrete(d, discrete_cell(d, x, j)); }
    double operator()(const DiscreteTruncLogNormDistributions& d) const {
      return discrete(d, discrete_cell(d, log_cell_edges(d, x), j));
    }
    double operator()(const CategoricalDistributions& d) const { return d.log_row(j)[truncate_to_index(x)]; }
  };
  return std::visit(Term{x, j}, kernels);
}

MixtureOfProductDistribution::MixtureOfProductDistribution(std::vector<std::string> names,
                                                           std::vector<Distributions> distributions,
                                                           std::vector<double> weights, std::vector<double> log_weights,
                                                           double log_weight_sum, std::size_t n_components)
    : param_names_(std::move(names)),
      distributions_(std::move(distributions)),
      log_weights_(std::move(log_weights)),
      weights_(std::move(weights)),
      component_chooser_(std::make_shared<Chooser>()),
      log_weight_sum_(log_weight_sum),
      n_components_(n_components) {}

MixtureOfProductDistribution MixtureOfProductDistribution::make(std::map<std::string, Distributions> kernels,
                                                                std::vector<double> weights) {
  const std::size_t n = weights.size();
  bool usable = n > 0 && n < (std::size_t{1} << 32);
  const double cap = usable ? DBL_MAX / static_cast<double>(n) : 0.0;
  bool any_positive = false;
  double total = -0.0;
  for (double w : weights) {
    usable = usable && w >= 0.0 && w <= cap;  // also refuses NaN
    any_positive = any_positive || w > 0.0;
    total += w;
  }
  CORVANE_CHECK(usable && any_positive, "weights must be non-empty and non-negative");

  std::vector<double> log_weights = log_of_weights(weights);

  std::vector<std::string> names;
  std::vector<Distributions> distributions;
  names.reserve(kernels.size());
  distributions.reserve(kernels.size());
  for (auto& [name, set] : kernels) {  // std::map walks names in ascending byte order
    names.push_back(name);
    distributions.push_back(std::move(set));
  }
  const double log_weight_sum = total > 0.0 ? std::log(total) : -kInfinity;
  return MixtureOfProductDistribution(std::move(names), std::move(distributions), std::move(weights),
                                      std::move(log_weights), log_weight_sum, n);
}

Status MixtureOfProductDistribution::draw_point(Rng& rng, std::size_t c, ParamValues& point) const {
  for (std::size_t p = 0; p < distributions_.size(); ++p) {
    TruncNormResult v = draw_component(distributions_[p], rng, c);
    if (v && !std::isnan(v.value())) {
      point.insert_or_assign(param_names_[p], v.value());
      continue;
    }
    if (std::holds_alternative<CategoricalDistributions>(distributions_[p])) {
      return Error(ErrorKind::kSamplerError,
                   "Categorical distribution has non-positive total probability for param " + param_names_[p]);
    }
    return Error(ErrorKind::kSamplerError, "Cannot draw param " + param_names_[p] + " from kernel " +
                                               std::to_string(c) + ": " +
                                               (v ? std::string("the draw is NaN") : v.error().debug_string()));
  }
  return ok_status();
}

Result<std::vector<ParamValues>> MixtureOfProductDistribution::sample(Rng& rng, std::size_t n,
                                                                      std::optional<std::size_t> fallback) const {
  std::call_once(component_chooser_->built, [&] { component_chooser_->table.emplace(weights_); });
  std::vector<ParamValues> out(n);
  for (ParamValues& point : out) {
    const std::size_t c = component_chooser_->table->sample(rng);
    Status drawn = draw_point(rng, c, point);
    if (!drawn && fallback && *fallback != c) drawn = draw_point(rng, *fallback, point);
    if (!drawn) return std::move(drawn).error();
  }
  return out;
}

double MixtureOfProductDistribution::log_pdf(const ParamValues& point) const {
  if (!distributions_.empty() && point.empty()) return -kInfinity;
  // One scratch buffer per thread: scoring many points must not allocate per point.
  thread_local std::vector<double> scratch;
  scratch.assign(n_components_, 0.0);
  std::span<double> acc(scratch);
  for (std::size_t p = 0; p < distributions_.size(); ++p) {
    auto it = point.find(param_names_[p]);
    if (it == point.end()) return -kInfinity;
    if (!add_log_pdf_terms(distributions_[p], it->second, acc)) return -kInfinity;
  }
  if (n_components_ == 0) return -kInfinity;
  for (std::size_t j = 0; j < n_components_; ++j) {
    acc[j] = log_weights_[j] == -kInfinity ? -kInfinity : acc[j] + log_weights_[j];
  }
  const double m = max_ignoring_nan(acc);
  if (m == -kInfinity) return -kInfinity;
  // exp of anything below -746 is exactly +0, so leaving it out changes no bit of the sum; it also spares
  // the library's slow underflow path, which far-away components would take. The terms that count are
  // first moved to the front, in order and without branches (whether a far component underflows is a coin
  // toss the branch predictor loses), then summed. NaN still goes through.
  std::size_t live = 0;
  for (std::size_t j = 0; j < n_components_; ++j) {
    const double d = acc[j] - m;
    acc[live] = d;
    live += !(d < kExpUnderflow);
  }
  double s = 0.0;
  for (std::size_t j = 0; j < live; ++j) s += std::exp(acc[j]);
  return m + std::log(s) - log_weight_sum_;
}

}  // namespace corvane
