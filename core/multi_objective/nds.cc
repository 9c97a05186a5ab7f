#include "core/multi_objective/nds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/check.h"

namespace corvane::multi_objective {

namespace {

// Lexicographic "a before b" over the first `width` coordinates.
bool lex_less(Row a, Row b, std::size_t width) {
  for (std::size_t k = 0; k < width; ++k) {
    const std::int64_t ka = order_key(a[k]);
    const std::int64_t kb = order_key(b[k]);
    if (ka != kb) return ka < kb;
  }
  return false;
}

void check_min_width(std::span<const Row> rows, std::span<const std::size_t> positions, std::size_t width) {
  for (std::size_t pos : positions) {
    CORVANE_CHECK(pos < rows.size(), "row position " + std::to_string(pos) + " out of range");
    CORVANE_CHECK(rows[pos].size() >= width, "row " + std::to_string(pos) + " has " + std::to_string(rows[pos].size()) +
                                                 " coordinates, expected " + std::to_string(width));
  }
}

// Whether front row p removes the later row q from the first front (see lex_pareto_mark). The coordinates
// are all compared without an early exit: for rows of a few coordinates that costs less than the branch
// mispredictions an early exit brings, and this is the inner loop of every front pass.
// kWidth > 0 fixes the number of coordinates at compile time (the common two and three objectives); 0 reads
// it from `width`.
template <bool kWeak, std::size_t kWidth>
bool removes(const double* p, const double* q, std::size_t width) {
  const std::size_t n = kWidth > 0 ? kWidth : width;
  bool q_better = false;
  bool q_worse = false;
  for (std::size_t k = 0; k < n; ++k) {
    q_better |= q[k] < p[k];
    q_worse |= q[k] > p[k];
  }
  return kWeak ? !q_better : (!q_better && q_worse);
}

template <bool kWeak, std::size_t kWidth>
void mark_front(std::span<const Row> rows, std::span<const std::size_t> positions, std::size_t width,
                std::vector<bool>& mask, std::vector<bool>& alive) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!alive[i]) continue;
    mask[i] = true;
    const double* p = rows[positions[i]].data();
    for (std::size_t j = i + 1; j < positions.size(); ++j) {
      if (alive[j] && removes<kWeak, kWidth>(p, rows[positions[j]].data(), width)) alive[j] = false;
    }
  }
}

template <bool kWeak>
void mark_front(std::span<const Row> rows, std::span<const std::size_t> positions, std::size_t width,
                std::vector<bool>& mask, std::vector<bool>& alive) {
  switch (width) {
    case 2: return mark_front<kWeak, 2>(rows, positions, width, mask, alive);
    case 3: return mark_front<kWeak, 3>(rows, positions, width, mask, alive);
    default: return mark_front<kWeak, 0>(rows, positions, width, mask, alive);
  }
}

// Exact ranks of NaN-free two-coordinate rows in one sweep over lexicographic order. Each front keeps the
// second coordinate of its last row ("tail"); tails never decrease from one front to the next, so a row joins
// the first front whose tail is greater than its own y (every earlier front holds a row dominating it).
void rank_two_coordinates(std::span<const Row> rows, std::span<const std::size_t> sorted,
                          std::vector<std::size_t>& ranks) {
  std::vector<double> tails;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::size_t pos = sorted[i];
    const Row row = rows[pos];
    if (i > 0 && row[0] == rows[previous][0] && row[1] == rows[previous][1]) {
      ranks[pos] = ranks[previous];
      continue;
    }
    const auto it = std::upper_bound(tails.begin(), tails.end(), row[1]);
    const auto front = static_cast<std::size_t>(it - tails.begin());
    if (it == tails.end()) {
      tails.push_back(row[1]);
    } else {
      *it = row[1];
    }
    ranks[pos] = front;
    previous = pos;
  }
}

// Peels fronts off the sorted positions until at least `nb` rows carry a rank; the rest share the next rank.
void rank_by_peeling(std::span<const Row> rows, std::vector<std::size_t> remaining, std::size_t nb,
                     std::vector<std::size_t>& ranks) {
  if (nb == 0) {
    for (std::size_t pos : remaining) ranks[pos] = 0;
    return;
  }
  std::vector<bool> mask;
  std::vector<bool> alive;
  std::vector<std::size_t> rest;
  std::size_t rank = 0;
  std::size_t ranked = 0;
  while (!remaining.empty() && ranked < nb) {
    lex_pareto_mark(rows, remaining, mask, alive, /*remove_duplicates=*/false);
    rest.clear();
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (mask[i]) {
        ranks[remaining[i]] = rank;
        ++ranked;
      } else {
        rest.push_back(remaining[i]);
      }
    }
    remaining.swap(rest);
    ++rank;
  }
  for (std::size_t pos : remaining) ranks[pos] = rank;
}

}  // namespace

void lex_sort_indices(std::span<const Row> rows, std::span<std::size_t> positions) {
  if (positions.empty()) return;
  const std::size_t width = rows[positions[0]].size();
  check_min_width(rows, positions, width);
  std::sort(positions.begin(), positions.end(),
            [&](std::size_t a, std::size_t b) { return lex_less(rows[a], rows[b], width); });
}

void lex_pareto_mark(std::span<const Row> rows, std::span<const std::size_t> positions, std::vector<bool>& mask,
                     std::vector<bool>& alive, bool remove_duplicates) {
  mask.assign(positions.size(), false);
  alive.assign(positions.size(), true);
  if (positions.empty()) return;
  const std::size_t width = rows[positions[0]].size();
  check_min_width(rows, positions, width);
  if (remove_duplicates) {
    mark_front<true>(rows, positions, width, mask, alive);
  } else {
    mark_front<false>(rows, positions, width, mask, alive);
  }
}

std::vector<std::size_t> pareto_front_indices(std::span<const Row> rows, std::span<const std::size_t> positions) {
  std::vector<std::size_t> sorted;
  sorted.reserve(positions.size());
  for (std::size_t pos : positions) {
    if (!has_nan(rows[pos])) sorted.push_back(pos);
  }
  lex_sort_indices(rows, sorted);
  std::vector<bool> mask;
  std::vector<bool> alive;
  lex_pareto_mark(rows, sorted, mask, alive, /*remove_duplicates=*/true);
  std::vector<std::size_t> front;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (mask[i]) front.push_back(sorted[i]);
  }
  return front;
}

std::vector<std::size_t> fast_non_dominated_sort_partial(std::span<const Row> rows, std::size_t n_below) {
  const std::size_t m = rows.size();
  std::vector<std::size_t> ranks(m, std::numeric_limits<std::size_t>::max());
  if (m == 0) return ranks;
  const std::size_t nb = std::min(m, n_below);
  const std::size_t width = rows[0].size();
  for (std::size_t i = 0; i < m; ++i) {
    CORVANE_CHECK(rows[i].size() == width, "fast_non_dominated_sort_partial: row " + std::to_string(i) +
                                               " has length " + std::to_string(rows[i].size()) +
                                               " but row 0 has length " + std::to_string(width));
  }

  if (std::any_of(rows.begin(), rows.end(), has_nan)) {
    std::vector<Row> clean;
    std::vector<std::size_t> clean_positions;
    for (std::size_t i = 0; i < m; ++i) {
      if (!has_nan(rows[i])) {
        clean.push_back(rows[i]);
        clean_positions.push_back(i);
      }
    }
    const std::vector<std::size_t> clean_ranks = fast_non_dominated_sort_partial(clean, nb);
    std::size_t nan_rank = 0;
    for (std::size_t i = 0; i < clean_positions.size(); ++i) {
      ranks[clean_positions[i]] = clean_ranks[i];
      nan_rank = std::max(nan_rank, clean_ranks[i] + 1);
    }
    for (std::size_t i = 0; i < m; ++i) {
      if (has_nan(rows[i])) ranks[i] = nan_rank;
    }
    return ranks;
  }

  std::vector<std::size_t> sorted(m);
  for (std::size_t i = 0; i < m; ++i) sorted[i] = i;
  lex_sort_indices(rows, sorted);
  if (width == 2) {
    rank_two_coordinates(rows, sorted, ranks);
  } else {
    rank_by_peeling(rows, std::move(sorted), nb, ranks);
  }
  return ranks;
}

}  // namespace corvane::multi_objective
