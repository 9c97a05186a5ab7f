// A fast estimate of a mixture's log density, with a bound on its distance from the exact value.
//
// TPE scores 24 candidates against each of its two estimators and keeps the best; only which candidate wins
// matters to its result, and wins are seldom close. The exact log density visits every parameter of every
// component and takes one exp per component, so it grows with the study. The estimate gets within a chosen
// distance of it for much less:
// - a component whose log density lies more than a chosen reach below the largest one's is left out, at a
//   cost of at most e^-reach relative each. Components are screened in blocks, continuous parameter after
//   continuous parameter, in single precision and with a margin for its rounding: a block is dropped as soon
//   as what it has so far, plus the most the other parameters could add, falls out of reach of the best
//   component seen;
// - the blocks kept are summed in double precision, z = (x - mu) / sigma as the kernels have it, exp by a
//   polynomial;
// and it says how far it may be off, so that a caller can tell which candidate wins and score exactly only
// the few that the bound leaves in doubt.
//
// Thread safety: estimate() may be called from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/parzen_estimator/probability_distributions.h"
#include "core/parzen_estimator/vector_versions.h"
#include "core/sampler.h"

namespace corvane {

class LogPdfEstimate {
 public:
  // Borrows `mixture`, which must outlive this object.
  explicit LogPdfEstimate(const MixtureOfProductDistribution& mixture);

  struct Value {
    double log_pdf;  // the estimate
    double error;  // |mixture.log_pdf(point) - log_pdf| <= error; 0 when log_pdf is the exact value
  };
  // The estimate at `point`, leaving out components more than `reach` below the largest (in log density):
  // the error then stays below about n * e^-reach, with the rounding on top. The smaller the reach, the
  // faster and the coarser. Exact (error 0) where the exact value is cheap: a point outside the domain or
  // missing a parameter (-inf), and mixtures of few components. nullopt where no estimate with a useful
  // bound is possible (a non-finite point value, a NaN or a zero bandwidth in the kernels, densities beyond
  // the range of doubles): the caller then uses log_pdf.
  // REQUIRES: reach >= 2.
  std::optional<Value> estimate(const ParamValues& point, double reach = 40.0) const;
  // The estimates of several points, as estimate() gives each: the components are screened for all of them in
  // one pass, while each block's data are at hand.
  std::vector<std::optional<Value>> estimate(std::span<const ParamValues> points, double reach = 40.0) const;

 private:
  enum class Kind { kContinuous, kCategorical, kDiscrete };
  struct Param {
    const Distributions* kernels = nullptr;
    Kind kind = Kind::kCategorical;
    // Continuous sets: their lists; the value subtracted from centres and points before they are rounded to
    // single precision, and where the parameter's centres and scales sit in packed_.
    const double* mus = nullptr;
    const double* sigmas = nullptr;
    const double* log_norms = nullptr;
    std::unique_ptr<double[]> scales;  // sqrt(1/2) / sigma: z / sqrt 2 = (x - mu) * scale
    double origin = 0.0;
    std::size_t slot = 0;
    double max_abs_log_norm = 0.0;  // continuous sets: the largest |log_norm| (finite ones)
    double max_term = 0.0;  // discrete sets: the largest term any point can get (-log_mass), at least 0
    std::size_t choices = 0;  // categorical sets: the number of choices
    std::size_t choice_max_offset = 0;  // categorical sets: where their per-block maxima sit in choice_max_
  };

  struct Point;
  // Sets up `point` for `values` and estimates the components outside the blocks. Returns nullopt when the
  // point is to be scanned, else the answer: exact (-inf) or none (a NaN error).
  std::optional<Value> prepare(const ParamValues& values, Point& point) const;
  // Screens the full blocks of components for the points and estimates the components of the blocks kept,
  // appending their log densities to each point's kept list (weight included; -inf for a weight of 0) and
  // raising its best.
  CORVANE_VECTOR_VERSIONS(static void scan(const LogPdfEstimate& self, std::span<Point* const> points, double reach);)
  // The estimate from a scanned point.
  std::optional<Value> finish(const Point& point, double reach) const;
  // The sum of e^(d - best) over the entries d of `kept` no lower than `cut`.
  CORVANE_VECTOR_VERSIONS(static double sum_exp(std::span<const double> kept, double best, double cut, bool coarse);)
  // Component j's estimated log density at the point, weight included.
  double component(const Point& point, std::size_t j) const;

  const MixtureOfProductDistribution& mixture_;
  std::vector<Param> params_;  // in the mixture's parameter order
  std::size_t n_continuous_ = 0;
  std::size_t n_blocks_ = 0;  // full blocks; the components after them (the prior among them) go one by one
  // Per block and continuous parameter: the block's centres, then its scales sqrt(1/2) / sigma, as floats,
  // centres relative to the parameter's origin.
  std::unique_ptr<float[]> packed_;
  // Per block: the largest log weight plus, per continuous parameter, the largest log_norm, plus, per
  // discrete parameter, the largest term: the most a component of the block can have before the continuous
  // squares and the categorical terms are taken off.
  std::vector<double> block_bound_;
  std::vector<std::size_t> categorical_;  // the positions of the categorical parameters in params_
  std::vector<double> choice_max_;  // per block, categorical parameter and choice: the largest log probability
  // The continuous sums in single precision, times this, bound the double ones (margin added separately).
  double shrink_ = 1.0;
  double max_abs_log_weight_ = 0.0;  // the largest |log weight| among the finite ones
  // What the terms' magnitudes may exceed the negated sum of the terms by: twice the largest positive part.
  double magnitude_slack_ = 0.0;
  bool exact_ = false;  // few components, or kernels no estimate can speak for: answer with log_pdf
};

// exp(x) for x in [-700, 0] within 4e-15 relative (coarse: 5e-10), by a polynomial after reducing x by
// multiples of ln 2; the arithmetic of the estimates' sums, exposed for its test.
double fast_exp(double x, bool coarse = false);

}  // namespace corvane
