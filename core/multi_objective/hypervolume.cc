#include "core/multi_objective/hypervolume.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/multi_objective/nds.h"

namespace corvane::multi_objective {

namespace {

bool all_finite(Row row) {
  return std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
}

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

// A set of ranks 0 .. n-1 with the nearest member below or above a rank found in a few word operations: one
// bit per rank, and above them levels with one bit per non-empty word of the level below.
class RankSet {
 public:
  explicit RankSet(std::size_t n) {
    std::size_t bits = std::max<std::size_t>(n, 1);
    do {
      levels_.emplace_back((bits + 63) / 64, 0);
      bits = (bits + 63) / 64;
    } while (bits > 1);
  }

  void insert(std::size_t r) {
    for (std::vector<std::uint64_t>& level : levels_) {
      const bool was_empty = level[r / 64] == 0;
      level[r / 64] |= std::uint64_t{1} << (r % 64);
      if (!was_empty) return;
      r /= 64;
    }
  }

  void erase(std::size_t r) {
    for (std::vector<std::uint64_t>& level : levels_) {
      level[r / 64] &= ~(std::uint64_t{1} << (r % 64));
      if (level[r / 64] != 0) return;
      r /= 64;
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // The largest member below r, or kNone.
  std::size_t before(std::size_t r) const {
    std::size_t level = 0;
    for (;; ++level) {
      if (level == levels_.size()) return kNone;
      const std::uint64_t below = levels_[level][r / 64] & ((std::uint64_t{1} << (r % 64)) - 1);
      if (below != 0) {
        r = (r / 64) * 64 + (63 - static_cast<std::size_t>(std::countl_zero(below)));
        break;
      }
      r /= 64;
    }
    while (level-- > 0) r = r * 64 + (63 - static_cast<std::size_t>(std::countl_zero(levels_[level][r])));
    return r;
  }

  // The smallest member above r, or kNone.
  std::size_t after(std::size_t r) const {
    std::size_t level = 0;
    for (;; ++level) {
      if (level == levels_.size()) return kNone;
      const std::size_t shift = r % 64 + 1;
      const std::uint64_t above = shift == 64 ? 0 : levels_[level][r / 64] >> shift << shift;
      if (above != 0) {
        r = (r / 64) * 64 + static_cast<std::size_t>(std::countr_zero(above));
        break;
      }
      r /= 64;
    }
    while (level-- > 0) r = r * 64 + static_cast<std::size_t>(std::countr_zero(levels_[level][r]));
    return r;
  }

 private:
  std::vector<std::vector<std::uint64_t>> levels_;  // levels_[0] holds the ranks themselves
};

// The positions of `keys` in ascending order (NaN-free; in any order among equal keys), by a
// least-significant-digit radix sort of their bits: a few passes over the list instead of n log n
// comparisons. Passes over a byte that every key shares are skipped.
std::vector<std::uint32_t> radix_order(const std::vector<double>& keys) {
  const std::size_t n = keys.size();
  if (n < 512) {
    // Too few for the passes to pay: compare.
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    return order;
  }
  std::vector<std::uint64_t> bits(n), next_bits(n);
  std::vector<std::uint32_t> order(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t b = std::bit_cast<std::uint64_t>(keys[i]);
    // Negative numbers reversed below the positive ones.
    bits[i] = (b >> 63) != 0 ? ~b : b | (std::uint64_t{1} << 63);
    order[i] = static_cast<std::uint32_t>(i);
  }
  for (int shift = 0; shift < 64; shift += 8) {
    std::size_t count[257] = {};
    for (std::uint64_t b : bits) ++count[((b >> shift) & 0xff) + 1];
    if (std::any_of(std::begin(count), std::end(count), [&](std::size_t c) { return c == n; })) continue;
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t to = count[(bits[i] >> shift) & 0xff]++;
      next_bits[to] = bits[i];
      next[to] = order[i];
    }
    bits.swap(next_bits);
    order.swap(next);
  }
  return order;
}

// The hypervolume of finite points in three dimensions, in time n log n: a sweep upwards in the third
// coordinate, keeping the two-dimensional front of the points swept so far and the area it dominates. Each
// point adds the part of its rectangle that the front does not cover yet and removes the front points it
// covers; between two consecutive heights the volume grows by the area times the height difference. Every
// term added is a product of non-negative differences, so no sum cancels. Dominated and repeated points add
// nothing.
// REQUIRES: every coordinate of the points and of the reference finite.
double hypervolume_3d(std::span<const Row> loss_vals, std::span<const std::size_t> positions, Row r) {
  struct Point {
    double x, y, z;
  };
  std::vector<Point> points;
  points.reserve(positions.size());
  for (std::size_t pos : positions) {
    const Row p = loss_vals[pos];
    // A point outside the box adds nothing, and covers only points outside it too.
    if (p[0] < r[0] && p[1] < r[1] && p[2] < r[2]) points.push_back({p[0], p[1], p[2]});
  }
  const std::size_t n = points.size();
  if (n == 0) return 0.0;
  // Ranks by x, ties by y, so that the front's members in rank order have falling y; then the sweep by z.
  std::vector<double> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = points[i].x;
  std::vector<std::uint32_t> by_x = radix_order(keys);
  for (std::size_t k = 0; k < n;) {
    std::size_t end = k + 1;
    while (end < n && points[by_x[end]].x == points[by_x[k]].x) ++end;
    if (end - k > 1) {
      std::sort(by_x.begin() + k, by_x.begin() + end,
                [&](std::uint32_t a, std::uint32_t b) { return points[a].y < points[b].y; });
    }
    k = end;
  }
  std::vector<std::size_t> rank(n);
  for (std::size_t k = 0; k < n; ++k) rank[by_x[k]] = k;
  for (std::size_t i = 0; i < n; ++i) keys[i] = points[i].z;
  const std::vector<std::uint32_t> by_z = radix_order(keys);

  RankSet front(n);
  double area = 0.0, volume = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Point& q = points[by_z[k]];
    const std::size_t rq = rank[by_z[k]];
    const std::size_t left = front.before(rq);
    if (left == RankSet::kNone || points[by_x[left]].y > q.y) {
      // Not covered: between x = q.x and the first front point lower than q, the strip from q.y up to the
      // front's height is new; the front points on the way are covered by q.
      double x = q.x;
      double height = left == RankSet::kNone ? r[1] : points[by_x[left]].y;
      double added = 0.0;
      std::size_t next = front.after(rq);
      while (next != RankSet::kNone && points[by_x[next]].y >= q.y) {
        const Point& covered = points[by_x[next]];
        added += (covered.x - x) * (height - q.y);
        x = covered.x;
        height = covered.y;
        front.erase(next);
        next = front.after(rq);
      }
      added += ((next == RankSet::kNone ? r[0] : points[by_x[next]].x) - x) * (height - q.y);
      area += added;
      front.insert(rq);
    }
    const double top = k + 1 < n ? points[by_z[k + 1]].z : r[2];
    volume += area * (top - q.z);
  }
  return volume;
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
  // Three finite coordinates: the n log n sweep, which needs no filter first. Infinities keep the paths below,
  // whose arithmetic with them is what callers have seen (a product of an infinite and a zero side, a sum of
  // infinities of both signs).
  if (n == 3 && all_finite(reference_point) &&
      std::all_of(kept.begin(), kept.end(), [&](std::size_t i) { return all_finite(loss_vals[i]); })) {
    return hypervolume_3d(loss_vals, kept, reference_point);
  }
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
