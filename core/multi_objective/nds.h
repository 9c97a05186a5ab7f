// Non-dominated sorting of rows of objective values.
//
// Rows are in minimisation form. Row p dominates q when p[d] <= q[d] in every coordinate and p[d] < q[d] in
// at least one; p weakly dominates q when p[d] <= q[d] everywhere (equal rows weakly dominate each other).
// Everything here works through lexicographic order: once rows are sorted, a row can only be dominated by a
// row before it, so one forward pass finds a whole front.
//
// This is the sort over plain rows used by the hypervolume, the multi-objective split and the importance
// evaluation; NSGA-II ranks its trial records (with constraints) with a sort of its own.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/multi_objective/rows.h"

namespace corvane::multi_objective {

// Sorts `positions` (indices into `rows`) in ascending lexicographic order of their rows, comparing as many
// coordinates as the row at positions[0] has. Coordinates compare in the IEEE-754 total order, except that
// -0.0 and +0.0 are equal: numerically equal rows must stay adjacent and a row must never sort after a row it
// dominates. The sort is unstable.
// REQUIRES: every row named in `positions` is at least as long as the row at positions[0].
void lex_sort_indices(std::span<const Row> rows, std::span<std::size_t> positions);

// Marks the first front of rows taken in the order of `positions`, which must be lexicographically sorted.
// On return mask[i] is true exactly when the row at positions[i] is in the front; `mask` and `alive` are
// resized to positions.size() (`alive` is scratch; both are the caller's so a loop can reuse them).
// With `remove_duplicates` a row is removed when an earlier front row weakly dominates it (so of equal rows
// only the first stays); otherwise only when one strictly dominates it. A NaN coordinate counts as equal.
// REQUIRES: as lex_sort_indices.
void lex_pareto_mark(std::span<const Row> rows, std::span<const std::size_t> positions, std::vector<bool>& mask,
                     std::vector<bool>& alive, bool remove_duplicates);

// The positions of the first front among `positions`, rows holding a NaN left out and equal rows collapsed to
// the first in sorted order; returned in ascending lexicographic order.
std::vector<std::size_t> pareto_front_indices(std::span<const Row> rows, std::span<const std::size_t> positions);

// The non-domination rank of every row, in input order: 0 for the first front, 1 for the next, and so on.
// Only the best `n_below` rows matter to callers, so once at least that many carry a rank the remaining ones
// share the next rank, except with exactly two coordinates, where all ranks are exact in m log m time.
// Rows holding a NaN rank after all others. Equal rows share a rank.
// REQUIRES: all rows have the length of rows[0] (fatal: "fast_non_dominated_sort_partial: row {} has length
// {} but row 0 has length {}").
std::vector<std::size_t> fast_non_dominated_sort_partial(std::span<const Row> rows, std::size_t n_below);

}  // namespace corvane::multi_objective
