#include "core/multi_objective/hssp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/check.h"
#include "core/multi_objective/hypervolume.h"

namespace corvane::multi_objective {

namespace {

// The calling thread's last result. Only the last call is remembered: the callers on one thread (the split
// and the importance evaluation) repeat the same call while the study is unchanged, so one entry is enough.
thread_local std::optional<HssCacheEntry> t_cache;

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) { return same_bits(x, y); });
}

const std::vector<std::size_t>* cached_result(std::span<const Row> points, std::span<const std::size_t> indices,
                                              Row reference, std::size_t k) {
  if (!t_cache) return nullptr;
  const HssCacheEntry& entry = *t_cache;
  const std::size_t n = points.size();
  const std::size_t d = reference.size();
  if (entry.k != k || entry.indices.size() != n || entry.points.size() != d * n || entry.reference.size() != d) {
    return nullptr;
  }
  if (!std::equal(indices.begin(), indices.end(), entry.indices.begin())) return nullptr;
  if (!same_bits(reference, entry.reference)) return nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    if (!same_bits(points[i], std::span<const double>(entry.points).subspan(i * d, d))) return nullptr;
  }
  return &entry.result;
}

void store(std::span<const Row> points, std::span<const std::size_t> indices, Row reference, std::size_t k,
           const std::vector<std::size_t>& result) {
  HssCacheEntry entry;
  for (Row p : points) entry.points.insert(entry.points.end(), p.begin(), p.end());
  entry.indices.assign(indices.begin(), indices.end());
  entry.reference.assign(reference.begin(), reference.end());
  entry.result = result;
  entry.k = k;
  t_cache = std::move(entry);
}

// The first place with the largest value; NaN never wins, and place 0 is taken when every value is NaN.
std::size_t first_largest(std::span<const double> values) {
  std::size_t best = 0;
  bool found = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    if (!found || values[i] > values[best]) {
      best = i;
      found = true;
    }
  }
  return best;
}

// Greedy choice by exact contribution, evaluated lazily: contributions only shrink as the chosen set grows, so
// a stale contribution is an upper bound, and a candidate whose bound is below the best exact contribution
// seen in a pass cannot win it.
class LazyGreedy {
 public:
  LazyGreedy(std::span<const Row> points, std::span<const std::size_t> indices, Row reference, std::size_t k)
      : points_(points), indices_(indices), reference_(reference), k_(k), d_(reference.size()) {
    chosen_.reserve(k * d_);
    limited_.resize(k * d_);
  }

  std::vector<std::size_t> run() {
    std::vector<std::size_t> candidates(points_.size());
    std::vector<double> bounds(points_.size());
    for (std::size_t i = 0; i < points_.size(); ++i) {
      candidates[i] = i;
      bounds[i] = inclusive_hv(point(i), reference_);
    }
    std::vector<std::size_t> result;
    double chosen_volume = 0.0;
    for (std::size_t pass = 0;; ++pass) {
      const std::size_t place = first_largest(bounds);
      const Row s = point(candidates[place]);
      result.push_back(indices_[candidates[place]]);
      chosen_.insert(chosen_.end(), s.begin(), s.end());
      ++chosen_count_;
      chosen_volume += bounds[place];
      candidates[place] = candidates.back();
      candidates.pop_back();
      bounds[place] = bounds.back();
      bounds.pop_back();
      if (candidates.empty() || pass + 1 == k_) break;
      if (!std::isfinite(chosen_volume)) {
        // Contributions measured against an infinite volume say nothing; take the rest in list order.
        std::fill(bounds.begin(), bounds.end(), std::numeric_limits<double>::infinity());
        continue;
      }
      shrink_bounds(s, candidates, bounds);
      evaluate_lazily(candidates, bounds, chosen_volume);
    }
    return result;
  }

 private:
  Row point(std::size_t position) const { return points_[position].first(d_); }
  Row chosen_row(std::size_t i) const { return Row(chosen_).subspan(i * d_, d_); }

  // A candidate loses at least what the newly chosen point s covers of its box.
  void shrink_bounds(Row s, std::span<const std::size_t> candidates, std::span<double> bounds) {
    std::vector<double> overlap(d_);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Row p = point(candidates[i]);
      for (std::size_t j = 0; j < d_; ++j) overlap[j] = std::fmax(p[j], s[j]);
      const double bound = inclusive_hv(p, reference_) - inclusive_hv(overlap, reference_);
      if (bound < bounds[i]) bounds[i] = bound;
    }
  }

  void evaluate_lazily(std::span<const std::size_t> candidates, std::span<double> bounds, double chosen_volume) {
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return order_key(bounds[a]) > order_key(bounds[b]); });
    double best = 0.0;
    for (std::size_t place : order) {
      const double bound = bounds[place];
      if (!std::isfinite(bound)) {
        bounds[place] = std::numeric_limits<double>::infinity();
        best = std::numeric_limits<double>::infinity();
        continue;
      }
      if (best > bound) break;
      const Row p = point(candidates[place]);
      const double gain = bound <= 0.0 && adds_nothing(p) ? 0.0 : contribution(p, chosen_volume);
      bounds[place] = gain;
      if (gain > best) best = gain;
    }
  }

  // The exact hypervolume gain of adding p to the chosen points. From four coordinates on, the recursion is
  // cheaper on the chosen points limited to p's box than on the whole chosen set plus p.
  double contribution(Row p, double chosen_volume) {
    const std::size_t m = chosen_count_;
    rows_.clear();
    if (d_ >= 4) {
      for (std::size_t i = 0; i < m; ++i) {
        const Row s = chosen_row(i);
        double* out = limited_.data() + i * d_;
        for (std::size_t j = 0; j < d_; ++j) out[j] = std::fmax(s[j], p[j]);
        rows_.push_back(Row(out, d_));
      }
      return inclusive_hv(p, reference_) - compute_hypervolume_with(rows_, reference_, /*assume_pareto=*/false);
    }
    for (std::size_t i = 0; i < m; ++i) rows_.push_back(chosen_row(i));
    rows_.push_back(p);
    return compute_hypervolume_with(rows_, reference_, /*assume_pareto=*/true) - chosen_volume;
  }

  // Whether p adds nothing: its box is empty, or a chosen point weakly dominates it (a repeat of a chosen
  // point included). Told from the coordinates, not from the volumes, which need not cancel: such a point
  // still splits a slab of the sweep or reorders points that share a coordinate, and the volume with it
  // minus the running total is a rounding residue of either sign. These points must tie at exactly zero so
  // that the earliest of them is chosen.
  // Only a candidate whose bound is at most 0 needs the test: an empty box starts at 0, and the pass that
  // chooses a point dominating p cuts p's bound to exactly 0, the overlap being p's whole box.
  bool adds_nothing(Row p) const {
    if (inclusive_hv(p, reference_) == 0.0) return true;
    for (std::size_t i = 0; i < chosen_count_; ++i) {
      const Row s = chosen_row(i);
      if (std::equal(s.begin(), s.end(), p.begin(), [](double a, double b) { return a <= b; })) return true;
    }
    return false;
  }

  const std::span<const Row> points_;
  const std::span<const std::size_t> indices_;
  const Row reference_;
  const std::size_t k_;
  const std::size_t d_;
  std::vector<double> chosen_;  // chosen rows, d_ values each, in the order chosen; capacity fixed
  std::size_t chosen_count_ = 0;
  std::vector<double> limited_;  // scratch for the limited rows of contribution()
  std::vector<Row> rows_;  // scratch row views for the hypervolume calls
};

}  // namespace

std::vector<std::size_t> solve_hssp_2d(std::span<const Row> points, std::span<const std::size_t> indices,
                                       Row reference_point, std::size_t k) {
  const std::size_t n = points.size();
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t xa = order_key(points[a][0]);
    const std::int64_t xb = order_key(points[b][0]);
    return xa != xb ? xa < xb : order_key(points[a][1]) < order_key(points[b][1]);
  });
  // Entry i's exclusive region is [x, ux) x [y, uy): choosing a point caps ux of the entries before it and uy
  // of the entries after it.
  std::vector<std::size_t> label(n);
  std::vector<double> x(n), y(n), ux(n, reference_point[0]), uy(n, reference_point[1]);
  for (std::size_t i = 0; i < n; ++i) {
    label[i] = indices[sorted[i]];
    x[i] = points[sorted[i]][0];
    y[i] = points[sorted[i]][1];
  }
  std::vector<double> gain(n);
  std::vector<std::size_t> result;
  result.reserve(k);
  for (std::size_t step = 0; step < k; ++step) {
    gain.resize(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
      const double corner[2] = {x[i], y[i]};
      const double bound[2] = {ux[i], uy[i]};
      gain[i] = inclusive_hv(corner, bound);
    }
    const std::size_t e = first_largest(gain);
    const double xe = x[e];
    const double ye = y[e];
    result.push_back(label[e]);
    label.erase(label.begin() + static_cast<std::ptrdiff_t>(e));
    x.erase(x.begin() + static_cast<std::ptrdiff_t>(e));
    y.erase(y.begin() + static_cast<std::ptrdiff_t>(e));
    ux.erase(ux.begin() + static_cast<std::ptrdiff_t>(e));
    uy.erase(uy.begin() + static_cast<std::ptrdiff_t>(e));
    for (std::size_t i = 0; i < e; ++i) ux[i] = std::min(ux[i], xe);
    for (std::size_t i = e; i < label.size(); ++i) uy[i] = std::min(uy[i], ye);
  }
  return result;
}

std::vector<std::size_t> hypervolume_subset_selection(std::span<const Row> points, std::span<const std::size_t> indices,
                                                      Row reference_point, std::size_t k) {
  CORVANE_CHECK(points.size() == indices.size(), "hypervolume_subset_selection: " + std::to_string(points.size()) +
                                                     " points but " + std::to_string(indices.size()) + " labels");
  const std::size_t n = points.size();
  if (k == 0) return {};
  if (k >= n) return std::vector<std::size_t>(indices.begin(), indices.end());
  if (has_nan(reference_point)) return std::vector<std::size_t>(indices.begin(), indices.begin() + k);
  const std::size_t d = reference_point.size();
  for (std::size_t i = 0; i < n; ++i) {
    CORVANE_CHECK(points[i].size() >= d, "hypervolume_subset_selection: point " + std::to_string(i) + " has " +
                                             std::to_string(points[i].size()) + " coordinates, expected " +
                                             std::to_string(d));
  }

  if (std::any_of(points.begin(), points.end(), has_nan)) {
    std::vector<Row> clean_points;
    std::vector<std::size_t> clean_labels;
    std::vector<std::size_t> nan_labels;
    for (std::size_t i = 0; i < n; ++i) {
      if (has_nan(points[i])) {
        nan_labels.push_back(indices[i]);
      } else {
        clean_points.push_back(points[i]);
        clean_labels.push_back(indices[i]);
      }
    }
    std::vector<std::size_t> result =
        hypervolume_subset_selection(clean_points, clean_labels, reference_point, std::min(clean_points.size(), k));
    for (std::size_t i = 0; i < nan_labels.size() && result.size() < k; ++i) result.push_back(nan_labels[i]);
    return result;
  }

  if (const std::vector<std::size_t>* hit = cached_result(points, indices, reference_point, k)) return *hit;

  const bool all_finite = std::all_of(points.begin(), points.end(), [](Row p) {
    return std::all_of(p.begin(), p.end(), [](double v) { return std::isfinite(v); });
  });
  std::vector<std::size_t> result = (d == 2 && all_finite) ? solve_hssp_2d(points, indices, reference_point, k)
                                                           : LazyGreedy(points, indices, reference_point, k).run();
  store(points, indices, reference_point, k, result);
  return result;
}

std::optional<HssCacheEntry> test_hss_cache_entry() { return t_cache; }

void test_set_hss_cache_entry(std::optional<HssCacheEntry> entry) { t_cache = std::move(entry); }

}  // namespace corvane::multi_objective
