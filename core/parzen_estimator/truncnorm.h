// The truncated normal distribution: the standard normal distribution function, the log of the mass
// between two standardised bounds, and the draw of a truncated normal value by inverse distribution.
//
// The error function and its inverse are fixed closed-form approximations rather than std::erf: every
// value the Parzen estimator computes and every candidate TPE draws from a given generator state depends
// on them, so they must be the same on every platform. Nothing here allocates, holds state or locks.
#pragma once

#include <string>

#include "core/rng.h"

namespace corvane {

// Why log_diff_cdf or rvs could not answer. Never an Error: the kernel sets absorb it into a density of
// -inf, and the Parzen estimator turns a failed draw into an Error of its own.
struct TruncNormError {
  enum class Kind {
    kInvalidScale,  // the scale of rvs is not a positive finite number; carries the scale
    kInvalidBounds,  // lower bound above the upper one (log_diff_cdf), or not below it (rvs)
    kTinyProbabilityMass,  // no mass between the bounds in the approximation
    kNanBounds,  // a bound of rvs is NaN
  };
  Kind kind;
  double first = 0.0;
  double second = 0.0;  // unused by kInvalidScale

  // "InvalidBounds(1.0, 0.0)": the variant's name and its values in the shortest debug float text.
  // With `alternate`, each value on a line of its own.
  std::string debug_string(bool alternate = false) const;
};

// A double, or the reason there is none.
class [[nodiscard]] TruncNormResult {
 public:
  TruncNormResult(double value) : value_(value), ok_(true) {}
  TruncNormResult(TruncNormError error) : error_(error), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // REQUIRES: ok().
  double value() const { return value_; }
  // REQUIRES: !ok().
  const TruncNormError& error() const { return error_; }

 private:
  double value_ = 0.0;
  TruncNormError error_{TruncNormError::Kind::kInvalidScale};
  bool ok_;
};

// The error function: its Maclaurin series to x^11 for |x| <= 0.5, Abramowitz and Stegun 7.1.26 below 6,
// and +-1 beyond (a NaN gives -1).
double erf_approx(double x);

// The standard normal distribution function, (erf(z / sqrt 2) + 1) / 2 by erf_approx.
double normal_cdf(double z);

// The standard normal quantile by Acklam's rational approximation, without refinement: p <= 0 gives
// -inf, p >= 1 gives +inf.
double normal_quantile(double p);

// Whether the standardised bounds a and b lie where normal_cdf is exactly 0 and exactly 1: log_diff_cdf(a, b)
// is then -0.0 (all the mass), which kernels well inside their bounds get, and callers that build many of
// them can skip the call.
inline bool spans_all_mass(double a, double b) {
  return a * 0.7071067811865476 <= -6.0 && b * 0.7071067811865476 >= 6.0;
}

// ln(Phi(b) - Phi(a)). Fails with kInvalidBounds(a, b) when a > b and kTinyProbabilityMass(a, b) when the
// approximation has no mass between them. A NaN bound counts as -inf.
TruncNormResult log_diff_cdf(double a, double b);

// One value of the normal distribution with mean `loc` and standard deviation `scale`, truncated to
// [loc + a*scale, loc + b*scale], by one uniform draw mapped through normal_quantile. Fails with
// kInvalidScale, kNanBounds, kInvalidBounds (a >= b) or kTinyProbabilityMass(Phi(a), Phi(b)).
// The inverse is not exact: the value may lie a hair outside the truncation bounds, so callers clamp.
TruncNormResult rvs(Rng& rng, double a, double b, double loc, double scale);

}  // namespace corvane
