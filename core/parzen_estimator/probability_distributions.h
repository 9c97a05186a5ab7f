// Kernel sets and the weighted mixture of product distributions built from them.
//
// A kernel set holds, for one parameter, one kernel per mixture component: component j of the mixture
// is the product over parameters of each set's j-th kernel. Kernels are truncated normals on the
// parameter's own scale or on its logarithm, discretised onto a step grid for stepped and integer
// parameters, or a probability row for categorical ones. Lists are flat and indexed by component so that
// scoring a point against every component is a loop over contiguous arrays.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/parzen_estimator/truncnorm.h"
#include "core/rng.h"
#include "core/sampler.h"

namespace corvane {

// What every continuous kernel set holds: one truncated normal per component.
struct ContinuousKernels {
  std::vector<double> mus;
  std::vector<double> sigmas;
  // Per kernel: -ln sqrt(2 pi) - ln sigma - ln(mass inside the bounds); -inf when that mass is zero.
  std::vector<double> log_norms;
  double low = 0.0;  // the parameter's own bounds
  double high = 0.0;
};

// A continuous parameter on a linear scale.
struct TruncNormDistributions : ContinuousKernels {
  // As many kernels as the shorter of the two lists.
  static TruncNormDistributions make(std::vector<double> mus, std::vector<double> sigmas, double low, double high);
};

// A continuous parameter on a logarithmic scale: mus and sigmas in natural-log space.
struct TruncLogNormDistributions : ContinuousKernels {
  static TruncLogNormDistributions make(std::vector<double> mus, std::vector<double> sigmas, double low, double high);
};

// What every discrete kernel set holds: one truncated normal per component, integrated over grid cells.
// The bounds are the parameter's own; a draw widens them by half a step so that the end points get whole
// grid cells.
struct DiscreteKernels {
  std::vector<double> mus;
  std::vector<double> sigmas;
  std::vector<double> std_lows;  // (low - mu) / sigma, on the kernels' scale
  std::vector<double> std_highs;  // (high - mu) / sigma
  std::vector<double> log_masses;  // ln(mass inside [low, high]); -inf when zero
  double low = 0.0;
  double high = 0.0;
  double step = 0.0;
};

// A stepped float or an integer on a linear scale.
struct DiscreteTruncNormDistributions : DiscreteKernels {
  std::vector<double> std_half_steps;  // step / (2 sigma)

  static DiscreteTruncNormDistributions make(std::vector<double> mus, std::vector<double> sigmas, double low,
                                             double high, double step);
};

// A stepped float or an integer on a logarithmic scale; mus, sigmas and the standardised bounds in
// natural-log space.
struct DiscreteTruncLogNormDistributions : DiscreteKernels {
  static DiscreteTruncLogNormDistributions make(std::vector<double> mus, std::vector<double> sigmas, double low,
                                                double high, double step);
};

// A categorical parameter: one probability row per component, stored row after row.
class CategoricalDistributions {
 public:
  // REQUIRES: every row has the same length.
  static CategoricalDistributions make(const std::vector<std::vector<double>>& rows);

  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_choices() const { return n_choices_; }
  std::span<const double> row(std::size_t j) const {
    return std::span<const double>(probs_).subspan(j * n_choices_, n_choices_);
  }
  // ln p per entry (-inf where p <= 0), in the layout of the rows.
  std::span<const double> log_row(std::size_t j) const {
    return std::span<const double>(log_probs_).subspan(j * n_choices_, n_choices_);
  }

 private:
  std::vector<double> probs_;
  std::vector<double> log_probs_;
  std::size_t n_choices_ = 0;
  std::size_t n_rows_ = 0;
};

using Distributions = std::variant<TruncNormDistributions, TruncLogNormDistributions, DiscreteTruncNormDistributions,
                                   DiscreteTruncLogNormDistributions, CategoricalDistributions>;

// A float or integer distribution as floats: integers are stepped floats whose step is at least 1.
struct NumericRange {
  double low;
  double high;
  std::optional<double> step;  // present for stepped floats and every integer distribution
  bool log;
};

// The numeric range of a float or integer distribution; nullopt for a categorical one.
std::optional<NumericRange> numeric_range(const Distribution& distribution);

// The kernel set of the range's kind: continuous or discrete (stepped), on a linear or logarithmic scale.
// `mus` and `sigmas` are on the kernels' scale (logarithms for log ranges); the set keeps the range's own
// bounds and step.
Distributions make_numerical_kernels(std::vector<double> mus, std::vector<double> sigmas, const NumericRange& range);

// Draws component j's value of one kernel set. A truncated-normal draw fails when the kernel has no mass
// inside its bounds or no usable bandwidth; a categorical draw fails (kTinyProbabilityMass with the row's
// total) when its row has no positive total. Continuous draws are clamped into [low, high]: the inverse
// distribution function is not exact.
TruncNormResult draw_component(const Distributions& kernels, Rng& rng, std::size_t j);

// Adds to acc[j] the log-density term of component j at x, for every component. Returns false when x lies
// outside the parameter's domain, which makes the mixture's density -inf; acc is then left part-updated.
// REQUIRES: acc.size() is the number of components.
bool add_log_pdf_terms(const Distributions& kernels, double x, std::span<double> acc);

// Component j's term at x alone: what add_log_pdf_terms adds to acc[j] while acc[j] is finite, by the same
// arithmetic; -inf for a component with no mass.
// REQUIRES: x inside the set's domain (add_log_pdf_terms does not answer "outside" for it); j a component.
double log_pdf_term(const Distributions& kernels, double x, std::size_t j);

// A weighted mixture whose components are products of one kernel per parameter.
class MixtureOfProductDistribution {
 public:
  // REQUIRES: weights non-empty, fewer than 2^32, none negative or NaN, each at most DBL_MAX / their count,
  // not all zero; every kernel set has one kernel per weight.
  static MixtureOfProductDistribution make(std::map<std::string, Distributions> kernels, std::vector<double> weights);

  // n points, each drawn by choosing a component by weight and then drawing that component's kernel of
  // every parameter in name order. When a kernel of the chosen component has nothing to draw from (no mass
  // inside its bounds, no usable bandwidth), the point is drawn anew, every parameter, from component
  // `fallback` when one is given; kSamplerError when none is or that fails too.
  Result<std::vector<ParamValues>> sample(Rng& rng, std::size_t n,
                                          std::optional<std::size_t> fallback = std::nullopt) const;

  // ln of the mixture density at `point`; -inf when a parameter is missing from the point or outside its
  // domain. Entries of the point that name no parameter are ignored.
  double log_pdf(const ParamValues& point) const;

  const std::vector<std::string>& param_names() const { return param_names_; }
  const std::vector<Distributions>& distributions() const { return distributions_; }
  const std::vector<double>& log_weights() const { return log_weights_; }
  double log_weight_sum() const { return log_weight_sum_; }
  std::size_t n_components() const { return n_components_; }

 private:
  // Draws component c's kernel of every parameter into `point`, in name order.
  Status draw_point(Rng& rng, std::size_t c, ParamValues& point) const;

  MixtureOfProductDistribution(std::vector<std::string> names, std::vector<Distributions> distributions,
                               std::vector<double> weights, std::vector<double> log_weights, double log_weight_sum,
                               std::size_t n_components);

  std::vector<std::string> param_names_;  // ascending byte order
  std::vector<Distributions> distributions_;  // same order
  std::vector<double> log_weights_;  // ln w, -inf where w <= 0
  std::vector<double> weights_;
  // Built from weights_ on the first draw, the same table whenever that is: an estimator that is only
  // scored (TPE never draws from its above group's) never pays for it. Shared by copies.
  struct Chooser {
    std::once_flag built;
    std::optional<AliasTable> table;
  };
  std::shared_ptr<Chooser> component_chooser_;
  double log_weight_sum_;  // ln of the weights' sum, -inf when not positive
  std::size_t n_components_;
};

}  // namespace corvane
