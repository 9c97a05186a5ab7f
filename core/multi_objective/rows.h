// Rows of objective values as the multi-objective geometry reads them.
//
// Every routine under multi_objective/ takes its rows as a list of borrowed views, so callers keep their
// values wherever they already are (one flat buffer per study snapshot, a vector per trial) and nothing is
// copied on the way in. Building the list of views costs one pointer and one length per row.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::multi_objective {

// One row: one value per objective. The geometry routines expect minimisation form (smaller is better in
// every coordinate) unless a function says otherwise.
using Row = std::span<const double>;

// Views of consecutive groups of `width` values of `flat`.
// REQUIRES: width > 0 and flat.size() is a multiple of width.
std::vector<Row> row_views(std::span<const double> flat, std::size_t width);

// Views of each vector of `rows`; the views borrow `rows`.
std::vector<Row> row_views(const std::vector<std::vector<double>>& rows);

// Whether some coordinate of `row` is NaN.
inline bool has_nan(Row row) {
  for (double v : row) {
    if (std::isnan(v)) return true;
  }
  return false;
}

// The key by which coordinates are sorted: the IEEE-754 total order (-NaN < -inf < ... < +inf < +NaN, NaNs by
// payload), except that -0.0 and +0.0 get the same key. In the plain total order -0.0 sorts first, so a row
// (-0.0, 1) would come before (+0.0, 0), which dominates it, and every pass that relies on "dominated rows
// come later" would miss that.
inline std::int64_t order_key(double x) {
  if (x == 0.0) x = 0.0;
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values: flip every bit but the sign, so a larger magnitude gives a smaller key.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace corvane::multi_objective
