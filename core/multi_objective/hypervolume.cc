#include "core/multi_objective/hypervolume.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/multi_objective/nds.h"

namespace corvane::multi_objective {

namespace {

// max(x, 0), with NaN counting as 0.
double positive_part(double x) { return x > 0.0 ? x : 0.0; }

// The area or volume of a box from two of its extents, neither of them NaN. A zero extent makes the box empty
// even when the other extent is infinite, where the plain product is NaN and would poison every sum it enters;
// 0 * inf is the only product of two such extents that is NaN.
double box_product(double a, double b) {
  const double product = a * b;
  return std::isnan(product) ? 0.0 : product;
}

// Writes the coordinate-wise maximum of p and q (a NaN operand ignored) into out.
void limit_row(Row p, Row q, std::span<double> out) {
  for (std::size_t d = 0; d < out.size(); ++d) out[d] = std::fmax(p[d], q[d]);
}

double two_point_hypervolume(Row p1, Row p2, Row reference) {
  std::vector<double> limited(reference.size());
  limit_row(p1, p2, limited);
  return inclusive_hv(p1, reference) + inclusive_hv(p2, reference) - inclusive_hv(limited, reference);
}

// Sum over the sorted rows of each one's box minus what the later rows already cover of it, the latter being
// the hypervolume of the later rows limited to that box.
double exclusive_contribution_sum(std::span<const Row> loss_vals, std::span<const std::size_t> sorted, Row reference) {
  const std::size_t n = reference.size();
  const std::size_t m = sorted.size();
  std::vector<double> buffer(n * (m - 1));
  std::vector<Row> limited;
  limited.reserve(m - 1);
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const Row p = loss_vals[sorted[i]];
    double covered = 0.0;
    if (i + 1 < m) {
      limited.clear();
      for (std::size_t j = i + 1; j < m; ++j) {
        const std::span<double> out(buffer.data() + (j - i - 1) * n, n);
        limit_row(p, loss_vals[sorted[j]], out);
        limited.push_back(out);
      }
      covered = compute_hypervolume_with(limited, reference, /*assume_pareto=*/false);
    }
    sum += inclusive_hv(p, reference) - covered;
  }
  return sum;
}

}  // namespace

double inclusive_hv(Row point, Row reference) {
  double volume = 1.0;
  for (std::size_t d = 0; d < reference.size(); ++d) {
    const double side = positive_part(reference[d] - point[d]);
    if (side == 0.0) return 0.0;
    volume *= side;
  }
  return volume;
}

double compute_hypervolume_3d_sorted(std::span<const Row> loss_vals, std::span<const std::size_t> order,
                                     Row reference_point) {
  const std::size_t c = order.size();
  if (c == 0) return 0.0;
  CORVANE_CHECK(reference_point.size() >= 3,
                "compute_hypervolume_3d_sorted: reference point has fewer than 3 coordinates");
  auto coord = [&](std::size_t k, std::size_t d) { return loss_vals[order[k]][d]; };

  std::vector<std::size_t> by_y(c);
  for (std::size_t k = 0; k < c; ++k) by_y[k] = k;
  std::sort(by_y.begin(), by_y.end(),
            [&](std::size_t a, std::size_t b) { return order_key(coord(a, 1)) < order_key(coord(b, 1)); });
  std::vector<std::size_t> rank(c);
  for (std::size_t l = 0; l < c; ++l) rank[by_y[l]] = l;

  // dy[l]: height of the strip between the l-th and (l+1)-th point in y order (the reference after the last).
  std::vector<double> dy(c);
  for (std::size_t l = 0; l + 1 < c; ++l) dy[l] = positive_part(coord(by_y[l + 1], 1) - coord(by_y[l], 1));
  dy[c - 1] = positive_part(reference_point[1] - coord(by_y[c - 1], 1));

  // height[l]: the greatest depth r[2] - z among the points swept so far whose y rank is at most l, so
  // sum(dy[l] * height[l]) is the covered part of the (y, z) cross-section behind the current point. Heights
  // never decrease along l, so a new point raises them from its own rank on until they already reach its
  // depth, and one row updated in place replaces a fresh row per point.
  std::vector<double> height(c, 0.0);
  double sum = 0.0;
  for (std::size_t k = 0; k < c; ++k) {
    const double depth = reference_point[2] - coord(k, 2);
    if (depth > 0.0) {  // a NaN or non-positive depth raises nothing
      for (std::size_t l = rank[k]; l < c && height[l] < depth; ++l) height[l] = depth;
    }
    double area = 0.0;
    for (std::size_t l = 0; l < c; ++l) area += box_product(dy[l], height[l]);
    const double width =
        (k + 1 < c) ? positive_part(coord(k + 1, 0) - coord(k, 0)) : positive_part(reference_point[0] - coord(k, 0));
    sum += box_product(width, area);
  }
  return sum;
}

double compute_hypervolume_with(std::span<const Row> loss_vals, Row reference_point, bool assume_pareto) {
  if (loss_vals.empty()) return 0.0;
  const std::size_t n = reference_point.size();
  CORVANE_CHECK(n > 0, "reference_point must be non-empty");
  for (std::size_t d = 0; d < n; ++d) {
    CORVANE_CHECK(!std::isnan(reference_point[d]), "reference_point[" + std::to_string(d) + "] is NaN");
  }
  for (std::size_t i = 0; i < loss_vals.size(); ++i) {
    CORVANE_CHECK(loss_vals[i].size() == n, "dim mismatch: loss_vals[" + std::to_string(i) +
                                                "].len() == " + std::to_string(loss_vals[i].size()) + ", expected " +
                                                std::to_string(n));
  }

  std::vector<std::size_t> kept;
  kept.reserve(loss_vals.size());
  for (std::size_t i = 0; i < loss_vals.size(); ++i) {
    if (!has_nan(loss_vals[i])) kept.push_back(i);
  }
  if (kept.empty()) return 0.0;
  if (assume_pareto) {
    lex_sort_indices(loss_vals, kept);
  } else {
    kept = pareto_front_indices(loss_vals, kept);  // sorted as well
  }

  if (kept.size() == 1) return inclusive_hv(loss_vals[kept[0]], reference_point);
  if (kept.size() == 2) return two_point_hypervolume(loss_vals[kept[0]], loss_vals[kept[1]], reference_point);
  if (n == 3) {
    // The sweep counts every point's column down to the reference; points outside the box would make it
    // count slabs and strips they do not cover.
    std::erase_if(kept, [&](std::size_t pos) {
      const Row p = loss_vals[pos];
      return !(p[0] < reference_point[0] && p[1] < reference_point[1] && p[2] < reference_point[2]);
    });
    switch (kept.size()) {
      case 0: return 0.0;
      case 1: return inclusive_hv(loss_vals[kept[0]], reference_point);
      case 2: return two_point_hypervolume(loss_vals[kept[0]], loss_vals[kept[1]], reference_point);
      default: return compute_hypervolume_3d_sorted(loss_vals, kept, reference_point);
    }
  }
  return exclusive_contribution_sum(loss_vals, kept, reference_point);
}

}  // namespace corvane::multi_objective
