/*
 * Computes the standard normal distribution function and its quantile from fixed polynomial and
 * rational approximations, and builds two things on them: the log of the mass between two
 * standardised bounds, and the inverse-distribution draw of a truncated normal value. Both
 * log_diff_cdf and rvs first turn their bounds into normal_cdf values. So a bound that erf_approx
 * sends to exactly 0 or 1 (|z| at or past 6·sqrt 2, about 8.49) leaves them with no mass. Their
 * failures come back as TruncNormError values inside a TruncNormResult.
 */
#include "core/parzen_estimator/truncnorm.h"

#include <cmath>
#include <limits>

#include "core/format.h"

namespace corvane {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Name text for debug_string; the fallback after the switch covers a value outside the four
// enumerators.
const char* kind_name(TruncNormError::Kind kind) {
  switch (kind) {
    case TruncNormError::Kind::kInvalidScale: return "InvalidScale";
    case TruncNormError::Kind::kInvalidBounds: return "InvalidBounds";
    case TruncNormError::Kind::kTinyProbabilityMass: return "TinyProbabilityMass";
    case TruncNormError::Kind::kNanBounds: return "NanBounds";
  }
  return "?";
}

// The lower-tail rational function of Acklam's quantile at r = sqrt(-2 ln p); the upper tail negates it.
double quantile_tail(double r) {
  constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365, c3 = -2.400758277161838,
                   c4 = -2.549732539343734, c5 = 4.374664141464968, c6 = 2.938163982698783;
  constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996, d4 = 3.754408661907416;
  double num = ((((c1 * r + c2) * r + c3) * r + c4) * r + c5) * r + c6;
  double den = (((d1 * r + d2) * r + d3) * r + d4) * r + 1.0;
  return num / den;
}

}  // namespace

// kInvalidScale carries only `first`, so only one value is printed for it. For example,
// {kInvalidBounds, 1, 0} prints InvalidBounds(1.0, 0.0), and with `alternate` every value ends in
// a comma, the last one included.
std::string TruncNormError::debug_string(bool alternate) const {
  std::string values[2] = {format_float_debug(first), format_float_debug(second)};
  const int count = kind == Kind::kInvalidScale ? 1 : 2;
  std::string out = kind_name(kind);
  out += alternate ? "(\n" : "(";
  for (int i = 0; i < count; ++i) {
    if (alternate) {
      out += "    " + values[i] + ",\n";
    } else {
      if (i > 0) out += ", ";
      out += values[i];
    }
  }
  out += ")";
  return out;
}

double erf_approx(double x) {
  const double d = std::fabs(x);
  // Near zero the series is odd in x, so erf_approx(-x) is exactly -erf_approx(x), and
  // erf_approx(0) is exactly 0, which makes normal_cdf(0) exactly 0.5.
  if (d <= 0.5) {
    const double s = x * x;
    double p = s / -1320.0 + 0.004629629629629629;
    p = p * s - 0.023809523809523808;
    p = p * s + 0.1;
    p = p * s - 0.3333333333333333;
    p = p * s + 1.0;
    return p * (x * 1.1283791670955126);
  }
  // The formula is evaluated for |x| as 1 - y and the sign is put back afterwards, which keeps the
  // function exactly odd here too.
  if (d < 6.0) {
    const double t = 1.0 / (1.0 + 0.3275911 * d);
    double p = 1.061405429 * t - 1.453152027;
    p = p * t + 1.421413741;
    p = p * t - 0.284496736;
    p = p * t + 0.254829592;
    p = p * t;
    const double y = p * std::exp(-d * d);
    return x >= 0.0 ? 1.0 - y : y - 1.0;
  }
  // Also the NaN case, which the comparison sends to -1.
  return x >= 0.0 ? 1.0 : -1.0;
}

double normal_cdf(double z) { return (erf_approx(z * 0.7071067811865476) + 1.0) * 0.5; }

double normal_quantile(double p) {
  // The two open ends are handled first, so the logarithms below never see 0.
  if (p <= 0.0) return -kInfinity;
  if (p >= 1.0) return kInfinity;
  // The lower tail runs below 0.02425 and the central region up to 0.97575; the upper tail reuses
  // the lower one through 1 - p.
  if (p < 0.02425) return quantile_tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= 0.97575) {
    constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687, a4 = 138.357751867269,
                     a5 = -30.66479806614716, a6 = 2.506628277459239;
    constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866, b4 = 66.80131188771972,
                     b5 = -13.28068155288572;
    const double v = p - 0.5;
    const double w = v * v;
    const double num = (((((a1 * w + a2) * w + a3) * w + a4) * w + a5) * w + a6) * v;
    const double den = ((((b1 * w + b2) * w + b3) * w + b4) * w + b5) * w + 1.0;
    return num / den;
  }
  return -quantile_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

TruncNormResult log_diff_cdf(double a, double b) {
  if (a > b) return TruncNormError{TruncNormError::Kind::kInvalidBounds, a, b};
  // Both bounds where erf_approx is exactly -1 and 1: Phi(a) = 0 and Phi(b) = 1, so the series branch below
  // would get o = 0 and return -0.5 * 0 * 0 - 0, which is -0.
  if (spans_all_mass(a, b)) return -0.0;
  const double l = normal_cdf(a);
  const double h = normal_cdf(b);
  // Both bounds rounded to the same normal_cdf value, e.g. (0, 0), or (8.5, 9) where both are
  // exactly 1.
  if (l >= h) return TruncNormError{TruncNormError::Kind::kTinyProbabilityMass, a, b};
  const double m = h - l;
  const double o = 1.0 - m;
  // Nearly all the mass: ln(1 - o) by its series, which keeps the digits ln would lose.
  if (o < 0.0005) return -0.5 * o * o - o;
  // Worked case a = -1, b = 1: l ≈ 0.1587, h ≈ 0.8413, m ≈ 0.6827, and o ≈ 0.317 is too large for
  // the series, so the result is ln 0.6827 ≈ -0.3817.
  if (m > 1e-12 * h) return std::log(m);
  // Both in the far lower tail: factor out h so that the difference does not cancel to zero.
  return std::log(h) + std::log1p(-std::exp(std::log(l) - std::log(h)));
}

TruncNormResult rvs(Rng& rng, double a, double b, double loc, double scale) {
  // The comparison is negated so that a NaN scale fails as well; isfinite rejects infinity.
  if (!(scale > 0.0) || !std::isfinite(scale)) {
    return TruncNormError{TruncNormError::Kind::kInvalidScale, scale};
  }
  if (std::isnan(a) || std::isnan(b)) return TruncNormError{TruncNormError::Kind::kNanBounds, a, b};
  if (a >= b) return TruncNormError{TruncNormError::Kind::kInvalidBounds, a, b};
  const double pa = normal_cdf(a);
  const double pb = normal_cdf(b);
  // Unlike log_diff_cdf, this error carries the two distribution values rather than the bounds:
  // (8.5, 9) fails as TinyProbabilityMass(1.0, 1.0).
  if (!(pb - pa > 0.0)) return TruncNormError{TruncNormError::Kind::kTinyProbabilityMass, pa, pb};
  // One uniform draw between the bound probabilities; the quantile maps it back to a standard
  // normal value, which loc and scale then shift and stretch.
  const double u = rng.uniform_f64(pa, pb);
  return loc + scale * normal_quantile(u);
}

}  // namespace corvane
