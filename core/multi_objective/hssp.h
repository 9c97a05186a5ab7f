// Hypervolume subset selection: choosing k of n points so that their hypervolume is as large as a greedy
// choice makes it.
//
// The multi-objective split cuts its boundary front with it, and the importance evaluation picks its top
// trials with it. Both call it repeatedly with the same inputs while a study does not change, so each thread
// remembers its last result. Callable from any thread: the cache is per thread and needs no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/multi_objective/rows.h"

namespace corvane::multi_objective {

// Chooses k of `points` (minimisation form) greedily by hypervolume contribution up to `reference_point` and
// returns their labels (`indices`, one per point, never interpreted) in the order chosen; all labels in input
// order when k >= points.size(). A point that adds nothing (its box is empty, or a chosen point weakly
// dominates it, as a repeat of a chosen point does) gains exactly 0 whatever the rounding of the volumes, so
// such points tie; equal gains go to the earliest candidate (with two finite coordinates, the first in order
// of the coordinates). A NaN in the reference point gives the first k labels; points holding a NaN are chosen
// only after all others, in input order. Rows may be longer than the reference point; only its length of
// coordinates is read.
// Reads and replaces the calling thread's cache (see HssCacheEntry).
// REQUIRES: points.size() == indices.size(); every point has at least reference_point.size() coordinates.
std::vector<std::size_t> hypervolume_subset_selection(std::span<const Row> points, std::span<const std::size_t> indices,
                                                      Row reference_point, std::size_t k);

// The exact greedy for two coordinates in k*n time: after sorting by the first coordinate, each point's
// exclusive region is a box bounded by its neighbours, which every choice shrinks.
// REQUIRES: reference_point has two coordinates; every coordinate of every point is finite; k < points.size();
// points.size() == indices.size().
std::vector<std::size_t> solve_hssp_2d(std::span<const Row> points, std::span<const std::size_t> indices,
                                       Row reference_point, std::size_t k);

// The last result computed on a thread, with the inputs it was computed from. A call is answered from it only
// when its k, labels and reference point match and its points match bit for bit (-0.0 and +0.0 differ).
struct HssCacheEntry {
  std::vector<double> points;  // all input rows concatenated
  std::vector<std::size_t> indices;
  std::vector<double> reference;
  std::vector<std::size_t> result;
  std::size_t k = 0;
};

// Test hooks: read or overwrite the calling thread's cache entry.
std::optional<HssCacheEntry> test_hss_cache_entry();
void test_set_hss_cache_entry(std::optional<HssCacheEntry> entry);

}  // namespace corvane::multi_objective
