/*
 * Builds row views either by slicing one flat buffer into equal-width pieces or by viewing each
 * inner vector; the views borrow, so the source must outlive them.
 */
#include "core/multi_objective/rows.h"

#include "core/check.h"

namespace corvane::multi_objective {

std::vector<Row> row_views(std::span<const double> flat, std::size_t width) {
  // Width 0 fails before the modulo is taken; a flat buffer of 6 values with width 3 gives two
  // rows.
  CORVANE_CHECK(width > 0 && flat.size() % width == 0, "row_views: flat buffer is not a whole number of rows");
  std::vector<Row> rows;
  rows.reserve(flat.size() / width);
  for (std::size_t start = 0; start < flat.size(); start += width) rows.push_back(flat.subspan(start, width));
  return rows;
}

std::vector<Row> row_views(const std::vector<std::vector<double>>& rows) {
  return std::vector<Row>(rows.begin(), rows.end());
}

}  // namespace corvane::multi_objective
