// Hypervolume: the volume of the region that a set of points dominates, bounded by a reference point.
//
// Points are in minimisation form; the region counted for one point p is the box between p and the reference
// point r. The functions never reorder or copy the caller's rows: they work on lists of row positions.
#pragma once

#include <cstddef>
#include <span>

#include "core/multi_objective/rows.h"

namespace corvane::multi_objective {

// The hypervolume of `loss_vals` with respect to `reference_point`. Rows holding a NaN are left out.
// `assume_pareto` promises that the rows are mutually non-dominated, so the Pareto filter is skipped (equal
// rows still count once). Two points use inclusion-exclusion in any dimension; three dimensions use a
// quadratic sweep; other dimensions sum exclusive contributions recursively.
// An empty `loss_vals` gives 0.0 without further checks. A box with a zero side adds 0, even when another
// side is infinite.
// REQUIRES: reference_point non-empty (fatal: "reference_point must be non-empty"), without NaN (fatal:
// "reference_point[{}] is NaN"); every row of its length (fatal: "dim mismatch: loss_vals[{}].len() == {},
// expected {}").
double compute_hypervolume_with(std::span<const Row> loss_vals, Row reference_point, bool assume_pareto);

// The three-dimensional sweep: `order` lists positions into `loss_vals` in ascending lexicographic order of
// their rows; only the first three coordinates of the rows and of `reference_point` are read. Time is
// quadratic in order.size(), memory linear.
// REQUIRES: the rows named in `order` and `reference_point` have at least three coordinates.
double compute_hypervolume_3d_sorted(std::span<const Row> loss_vals, std::span<const std::size_t> order,
                                     Row reference_point);

// The volume of the box between `point` and `reference`: the product over the reference's coordinates of
// max(reference[d] - point[d], 0), a NaN difference counting as 0. 0.0 as soon as one side is 0.
// REQUIRES: reference non-empty; point has at least as many coordinates as reference.
double inclusive_hv(Row point, Row reference);

}  // namespace corvane::multi_objective
