// Hypervolumes and subset selections of seeded random point sets, compared with a record taken from the
// quadratic three-dimensional sweep that the present one replaced.
//
// Hypervolumes must stay within 1e-12 relative of the record (a faster sweep adds its terms in another order);
// subset selections must choose the same labels in the same order. Where only points that add nothing are
// left, the quadratic sweep's rounding chose among them; they now tie at zero and go in candidate-list order,
// so the two selections that reach that point (wide_3d_200_20_1 and _2) hold this code's labels from there on.
// The record (testdata/geometry_record.txt) holds one line per case: "hv <case> <value as hex float>" or
// "hssp <case> <labels>". Record again with CORVANE_RECORD_GEOMETRY=1 only after a change meant to alter
// results: the run then writes the record and fails, having checked nothing, so that the variable left set
// by mistake cannot turn the check into a rewrite that passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/multi_objective/hssp.h"
#include "core/multi_objective/hypervolume.h"
#include "core/rng.h"

namespace corvane::multi_objective {
namespace {

const char* const kRecord = CORVANE_SOURCE_DIR "/core/multi_objective/testdata/geometry_record.txt";

using Points = std::vector<std::vector<double>>;

// Mutually non-dominated points on the plane where the coordinates sum to 1.
Points simplex_front(Rng& rng, std::size_t n, std::size_t dim) {
  Points points(n, std::vector<double>(dim));
  for (auto& p : points) {
    double sum = 0;
    for (double& v : p) sum += (v = rng.uniform_f64(0.0, 1.0));
    for (double& v : p) v /= sum;
  }
  return points;
}

// Mutually non-dominated points on a concave front: 1 minus a point of the positive unit sphere.
Points sphere_front(Rng& rng, std::size_t n, std::size_t dim) {
  Points points(n, std::vector<double>(dim));
  for (auto& p : points) {
    double norm = 0;
    for (double& v : p) {
      v = rng.uniform_f64(0.01, 1.0);
      norm += v * v;
    }
    for (double& v : p) v = 1 - v / std::sqrt(norm);
  }
  return points;
}

Points cube(Rng& rng, std::size_t n, std::size_t dim, double high) {
  Points points(n, std::vector<double>(dim));
  for (auto& p : points) {
    for (double& v : p) v = rng.uniform_f64(0.0, high);
  }
  return points;
}

// Small integers: many ties and repeated points.
Points grid(Rng& rng, std::size_t n, std::size_t dim) {
  Points points(n, std::vector<double>(dim));
  for (auto& p : points) {
    for (double& v : p) v = static_cast<double>(rng.uniform_i64(0, 5));
  }
  return points;
}

struct Shape {
  const char* name;
  Points (*make)(Rng&, std::size_t, std::size_t);
  double reference;
};

Points cube_unit(Rng& rng, std::size_t n, std::size_t dim) { return cube(rng, n, dim, 1.0); }
// Some points lie outside the reference box of 1.1.
Points cube_wide(Rng& rng, std::size_t n, std::size_t dim) { return cube(rng, n, dim, 1.2); }

const Shape kShapes[] = {{"simplex", simplex_front, 1.1},
                         {"sphere", sphere_front, 1.1},
                         {"cube", cube_unit, 1.1},
                         {"wide", cube_wide, 1.1},
                         {"grid", grid, 6.0}};

const Shape& shape(const std::string& name) {
  for (const Shape& s : kShapes) {
    if (name == s.name) return s;
  }
  std::abort();
}

// The points of a case, made from its name and size alone so that each case is reproducible by itself.
Points points_of(const Shape& s, std::size_t n, std::size_t dim, std::uint64_t seed) {
  Rng rng = Rng::seed_from_u64(seed * 1000003 + n * 31 + dim);
  return s.make(rng, n, dim);
}

std::string hex(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", v);
  return buffer;
}

// "hv <shape>_<dim>d_<n>_<seed>_<filtered|pareto>" -> value.
std::map<std::string, std::string> hypervolumes() {
  struct Case {
    const char* shape;
    std::size_t dim;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"simplex", 3, {3, 4, 10, 100, 1000, 3000}},
      {"sphere", 3, {10, 100, 1000}},
      {"cube", 3, {10, 100, 1000, 10000}},
      {"wide", 3, {100, 1000}},
      {"grid", 3, {50, 500}},
      {"simplex", 2, {10, 100}},
      {"sphere", 4, {10, 40}},
  };
  std::map<std::string, std::string> out;
  for (const Case& c : cases) {
    for (std::size_t n : c.sizes) {
      for (std::uint64_t seed = 0; seed < 3; ++seed) {
        const Shape& s = shape(c.shape);
        const Points points = points_of(s, n, c.dim, seed);
        const std::vector<Row> rows(points.begin(), points.end());
        const std::vector<double> reference(c.dim, s.reference);
        for (bool assume_pareto : {false, true}) {
          const std::string name = std::string(c.shape) + "_" + std::to_string(c.dim) + "d_" + std::to_string(n) + "_" +
                                   std::to_string(seed) + (assume_pareto ? "_pareto" : "_filtered");
          out["hv " + name] = hex(compute_hypervolume_with(rows, reference, assume_pareto));
        }
      }
    }
  }
  return out;
}

// "hssp <shape>_<dim>d_<n>_<k>_<seed>" -> labels chosen.
std::map<std::string, std::string> selections() {
  struct Case {
    const char* shape;
    std::size_t dim, n, k;
  };
  const Case cases[] = {{"simplex", 3, 50, 5},   {"simplex", 3, 50, 20}, {"simplex", 3, 200, 10},
                        {"simplex", 3, 200, 60}, {"sphere", 3, 100, 30}, {"sphere", 3, 400, 40},
                        {"cube", 3, 200, 10},    {"wide", 3, 200, 20},   {"grid", 3, 60, 10},
                        {"simplex", 2, 100, 20}, {"sphere", 4, 40, 8}};
  std::map<std::string, std::string> out;
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 3; ++seed) {
      const Shape& s = shape(c.shape);
      const Points points = points_of(s, c.n, c.dim, seed);
      const std::vector<Row> rows(points.begin(), points.end());
      std::vector<std::size_t> labels(c.n);
      for (std::size_t i = 0; i < c.n; ++i) labels[i] = i;
      const std::vector<double> reference(c.dim, s.reference);
      test_set_hss_cache_entry(std::nullopt);
      std::string chosen;
      for (std::size_t label : hypervolume_subset_selection(rows, labels, reference, c.k)) {
        chosen += (chosen.empty() ? "" : " ") + std::to_string(label);
      }
      const std::string key = "hssp " + std::string(c.shape) + "_" + std::to_string(c.dim) + "d_" +
                              std::to_string(c.n) + "_" + std::to_string(c.k) + "_" + std::to_string(seed);
      out[key] = chosen;
    }
  }
  return out;
}

std::map<std::string, std::string> read_record() {
  std::ifstream in(kRecord);
  std::map<std::string, std::string> record;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t kind_end = line.find(' ');
    const std::size_t name_end = line.find(' ', kind_end + 1);
    record[line.substr(0, name_end)] = line.substr(name_end + 1);
  }
  return record;
}

// Writes the record afresh when CORVANE_RECORD_GEOMETRY is set, and then says so.
bool recorded_instead_of_checking() {
  if (std::getenv("CORVANE_RECORD_GEOMETRY") == nullptr) return false;
  std::ofstream out(kRecord);
  out << "# Hypervolumes and subset selections (core/multi_objective/geometry_record_test.cc).\n";
  for (const auto& [key, value] : hypervolumes()) out << key << " " << value << "\n";
  for (const auto& [key, value] : selections()) out << key << " " << value << "\n";
  return true;
}

constexpr const char* kNothingChecked = "CORVANE_RECORD_GEOMETRY is set: wrote the record and checked nothing; ";

TEST(GeometryRecordTest, HypervolumesWithin1e12OfTheRecord) {
  if (recorded_instead_of_checking()) FAIL() << kNothingChecked << kRecord;
  const std::map<std::string, std::string> record = read_record();
  const std::map<std::string, std::string> got = hypervolumes();
  for (const auto& [key, value] : got) {
    SCOPED_TRACE(key);
    auto it = record.find(key);
    ASSERT_NE(it, record.end());
    const double want = std::strtod(it->second.c_str(), nullptr);
    const double have = std::strtod(value.c_str(), nullptr);
    EXPECT_LE(std::fabs(have - want), 1e-12 * std::fabs(want)) << have << " against " << want;
  }
}

TEST(GeometryRecordTest, SubsetSelectionsChooseAsRecorded) {
  if (recorded_instead_of_checking()) FAIL() << kNothingChecked << kRecord;
  const std::map<std::string, std::string> record = read_record();
  for (const auto& [key, value] : selections()) {
    SCOPED_TRACE(key);
    auto it = record.find(key);
    ASSERT_NE(it, record.end());
    EXPECT_EQ(value, it->second);
  }
}

}  // namespace
}  // namespace corvane::multi_objective
