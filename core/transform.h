// Maps a numeric search space to the unit box and back, for optimizers that work on [0, 1]^n (CMA-ES).
//
// Coordinates follow the parameter names in byte order. Log parameters are mapped in log space;
// stepped and integer ranges are widened by half a step at each end so that every grid value owns an
// equal share of the coordinate range. The way back snaps to the grid and clamps into the distribution.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/distribution.h"
#include "core/error.h"
#include "core/sampler.h"

namespace corvane {

class SearchSpaceTransform {
 public:
  // kUnsupportedSearchSpace for an empty space or a categorical parameter.
  static Result<SearchSpaceTransform> make(const SearchSpace& search_space);

  // One coordinate per parameter; values outside the raw range give coordinates outside [0, 1].
  Result<std::vector<double>> transform(const ParamValues& params) const;
  Result<ParamValues> untransform(const std::vector<double>& coordinates) const;

  const std::vector<std::string>& param_names() const { return param_names_; }
  const std::vector<std::pair<double, double>>& raw_bounds() const { return raw_bounds_; }
  const std::vector<std::pair<double, double>>& encoded_bounds() const { return encoded_bounds_; }

 private:
  SearchSpaceTransform() = default;

  std::vector<std::string> param_names_;
  std::vector<Distribution> distributions_;
  std::vector<std::pair<double, double>> raw_bounds_;
  std::vector<std::pair<double, double>> encoded_bounds_;
};

}  // namespace corvane
