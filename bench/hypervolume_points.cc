// Times corvane's hypervolume on point sets read from files, for bench/perf_goals.py, which times a peer on
// the same files in the same run.
//
// Usage: hypervolume_points FILE... Each file holds a line "n d", n lines of d coordinates, then one line of
// d reference coordinates (minimisation form). For each file one line is printed: the file name, the
// hypervolume (17 significant digits) and the fastest of several timed rounds in seconds per call.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/multi_objective/hypervolume.h"

namespace {

struct PointSet {
  std::vector<std::vector<double>> points;
  std::vector<double> reference;
};

bool read(const char* path, PointSet& set) {
  std::ifstream in(path);
  std::size_t n = 0, d = 0;
  if (!(in >> n >> d)) return false;
  set.points.assign(n, std::vector<double>(d));
  for (auto& p : set.points) {
    for (double& v : p) {
      if (!(in >> v)) return false;
    }
  }
  set.reference.resize(d);
  for (double& v : set.reference) {
    if (!(in >> v)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  for (int i = 1; i < argc; ++i) {
    PointSet set;
    if (!read(argv[i], set)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<corvane::multi_objective::Row> rows = corvane::multi_objective::row_views(set.points);
    double value = 0.0;
    // Rounds of at least 50 ms each; the fastest counts.
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
      std::size_t calls = 0;
      const Clock::time_point start = Clock::now();
      double elapsed = 0.0;
      do {
        value = corvane::multi_objective::compute_hypervolume_with(rows, set.reference, /*assume_pareto=*/false);
        ++calls;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      } while (elapsed < 0.05);
      best = std::min(best, elapsed / static_cast<double>(calls));
    }
    std::printf("%s %.17g %.6g\n", argv[i], value, best);
  }
  return 0;
}
