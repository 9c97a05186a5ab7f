// The fixtures the storage benchmark's subjects share: files holding a study of the SQLite worker's trials,
// written with the rows corvane writes; statements of the SQLite C API for the yardsticks; and the
// benchmark's settings. The subjects are storage_bench_reads.cc, storage_bench_trials.cc and
// storage_bench_processes.cc; storage_bench.cc lists them.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/study.h"
#include "storage/distribution_json.h"

namespace corvane::storage_bench {

// --db_dir (default /dev/shm) and --process_trials (default 1,600).
extern std::string g_db_dir;
extern int g_process_trials;
// In a process forked by the benchmark, which must not run its exit handlers.
extern bool g_forked;

// Prints what failed and ends the process (a forked one without its exit handlers).
[[noreturn]] void die(const std::string& what);

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

inline void must(Status status, const char* what) {
  if (!status) die(std::string(what) + ": " + status.error().to_string());
}

// A statement of the C API, prepared once.
class Raw {
 public:
  Raw(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      die(std::string(sql) + ": " + sqlite3_errmsg(db));
    }
  }
  ~Raw() { sqlite3_finalize(stmt_); }
  Raw& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Raw& bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  Raw& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Raw& bind_null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // Steps through every row, reading each column as its storage class; runs a write to its end.
  std::int64_t run() {
    std::int64_t read = 0;
    for (int rc; (rc = sqlite3_step(stmt_)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) die(std::string("step: ") + sqlite3_errmsg(db_));
      for (int c = 0, n = sqlite3_column_count(stmt_); c < n; ++c) {
        switch (sqlite3_column_type(stmt_, c)) {
          case SQLITE_INTEGER: read += sqlite3_column_int64(stmt_, c); break;
          case SQLITE_FLOAT: read += static_cast<std::int64_t>(sqlite3_column_double(stmt_, c)); break;
          case SQLITE_TEXT: read += sqlite3_column_bytes(stmt_, c); break;
          default: break;
        }
      }
    }
    sqlite3_reset(stmt_);
    return read;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A connection of the C API with a busy timeout of 5,000 ms, as corvane's.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("open " + path);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  sqlite3* get() { return db_; }
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      die(std::string(sql) + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// The parameters of the worker trial, with the documents corvane writes for them.
inline const std::vector<CategoryLabel> kLabels = {CategoryLabel::from_string("a"), CategoryLabel::from_int(1),
                                                   CategoryLabel::from_float(2.5), CategoryLabel::from_bool(true),
                                                   CategoryLabel::none()};
struct Param {
  const char* name;
  Distribution distribution;
};
inline const Param kParams[] = {
    {"x", FloatDistribution{-5, 5, std::nullopt, false}},
    {"lr", FloatDistribution{0.00001, 1, std::nullopt, true}},
    {"s", FloatDistribution{0, 1, 0.25, false}},
    {"n", IntDistribution{1, 10, 1, true}},
    {"c", CategoricalDistribution{5}},
};

// n trials as the worker writes them: complete, except the numbers in `running`.
std::vector<PersistedTrial> synthetic_trials(std::size_t n, const std::set<std::uint32_t>& running);

struct BenchFile {
  std::string path;
  std::uint32_t study_id;
};

// A new file with `others` small studies and then the study "bench", its labels stored, holding `trials`.
BenchFile make_file(const std::string& name, const std::vector<PersistedTrial>& trials, int others = 0,
                    const AttrMap& study_attrs = {});
// Built once per run by `build` and kept under `name`; benchmarks that write take a copy.
const BenchFile& shared_file(const std::string& name, const std::function<BenchFile()>& build);
BenchFile copy_of(const BenchFile& file, const std::string& name);
// A study of n complete trials.
const BenchFile& complete_file(std::size_t n);
// 8 running trials well below the largest finished number: the unfinished list a refresh sends again.
const BenchFile& unfinished_file(std::size_t n);

// The file's study "bench" with one minimised objective, over `storage`.
Study load(const SharedStorage& storage, std::uint32_t study_id, SharedSampler sampler);

// Microseconds of the steady clock.
double now_us();

// Two ways of doing the same work, taken in turns so that both meet the same disk: the benchmark's time
// is their sum, and the counters give each one's mean.
template <typename First, typename Second>
void in_turns(benchmark::State& state, const char* first_name, First&& first, const char* second_name,
              Second&& second) {
  double first_us = 0, second_us = 0;
  for (auto _ : state) {
    const double a = now_us();
    first();
    const double b = now_us();
    second();
    second_us += now_us() - b;
    first_us += b - a;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters[first_name] = first_us / n;
  state.counters[second_name] = second_us / n;
}

}  // namespace corvane::storage_bench
