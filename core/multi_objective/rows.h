// Rows of objective values as the multi-objective geometry reads them.
//
// Every routine under multi_objective/ takes its rows as a list of borrowed views, so callers keep their
// values wherever they already are (one flat buffer per study snapshot, a vector per trial) and nothing is
// copied on the way in. Building the list of views costs one pointer and one length per row.
#pragma once

#include <cstddef>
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

}  // namespace corvane::multi_objective
