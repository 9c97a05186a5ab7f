// Vectors of doubles and floats for the loops of the Parzen estimator that run over every component; the
// functions with such loops come in one version per vector unit (vector_versions.h).
//
// The compiler's own vectorisation at the optimisation level the library is built with leaves most of these
// loops scalar; vector types make the width explicit. Element-wise arithmetic on them rounds exactly as the
// same arithmetic on single doubles does, so a loop rewritten with them gives the same bits.
//
// Helpers that take or return vectors are always inlined: their calling convention would otherwise depend on
// the vector unit a copy is compiled for, which is also why the warning about it is turned off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/parzen_estimator/vector_versions.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvane::lanes {

using Doubles = double __attribute__((vector_size(64)));
using Int64s = std::int64_t __attribute__((vector_size(64)));
using Floats = float __attribute__((vector_size(64)));
constexpr std::size_t kDoubles = sizeof(Doubles) / sizeof(double);
constexpr std::size_t kFloats = sizeof(Floats) / sizeof(float);

template <typename V, typename T>
[[gnu::always_inline]] inline V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V, typename T>
[[gnu::always_inline]] inline void store(T* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename V>
[[gnu::always_inline]] inline V larger(const V& a, const V& b) {
  return a > b ? a : b;
}

// The largest lane, by halving: a chain of dependent comparisons would stall the loop around it.
[[gnu::always_inline]] inline double largest_lane(const Doubles& values) {
  Doubles v = values;
  v = larger(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3));
  v = larger(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5));
  v = larger(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6));
  return v[0];
}

[[gnu::always_inline]] inline float largest_lane(const Floats& values) {
  Floats v = values;
  v = larger(v, __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
  v = larger(v, __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
  v = larger(v, __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  v = larger(v, __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
  return v[0];
}

}  // namespace corvane::lanes
