// The reads of the caching storage and of the SQLite storage, each against a yardstick measured in the same
// run: CacheRefresh, GetStudy, GetStudyFirst and GetStudyRaw, RefreshNew, RefreshUnfinished and FirstRead with
// their ...Raw yardsticks (storage_bench.cc says what each one times).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/storage_bench.h"
#include "storage/cache.h"
#include "storage/sqlite3/storage.h"

namespace corvane::storage_bench {
namespace {

// Hands back every trial on the first refresh, then the last (running) trial on each.
class PreparedBackend : public CachedStorageBackend {
 public:
  // Takes the trials to hand back; every refresh after the first returns trials_.back(), so the
  // vector must hold at least one trial.
  explicit PreparedBackend(std::vector<PersistedTrial> trials) : trials_(std::move(trials)) {}
  // Ignores the study id and the list it is given and decides only on max_finished_number.
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t, const std::vector<std::uint32_t>&,
                                                      std::int32_t max_finished_number) override {
    // A negative max_finished_number is taken as a first read, so the whole list is returned; any
    // other value returns just the last trial. With CacheRefresh at n = 1,000, the first call gets
    // 1,000 trials and each call after it gets one.
    if (max_finished_number < 0) return trials_;
    return std::vector<PersistedTrial>{trials_.back()};
  }
  bool apply_discard() override { return false; }

  // Every call below fails with the error no() builds; none is reached by CacheRefresh.
  Result<PersistedStudy> create_new_study(std::string_view, const std::vector<Direction>&) override { return no(); }
  Status delete_study(std::uint32_t) override { return no(); }
  Result<PersistedTrial> create_new_trial(std::uint32_t) override { return no(); }
  Result<PersistedTrial> create_new_trial_from_template(std::uint32_t, const PersistedTrial&) override { return no(); }
  Status set_trial_param(std::uint32_t, std::uint32_t, std::string_view, const Distribution&, double) override {
    return no();
  }
  Status set_trial_state_values(std::uint32_t, TrialStateValues) override { return no(); }
  Status set_trial_intermediate_values(std::uint32_t, const std::unordered_map<std::uint32_t, double>&) override {
    return no();
  }
  Result<std::vector<PersistedStudy>> get_studies() override { return no(); }
  Result<PersistedStudy> get_study(std::uint32_t) override { return no(); }
  Result<PersistedTrial> get_trial(std::uint32_t) override { return no(); }
  Result<std::string> get_study_attr(std::uint32_t, const AttrKey&) override { return no(); }
  Status set_study_attrs(std::uint32_t, AttrMap, bool) override { return no(); }
  Status set_trial_attrs(std::uint32_t, AttrMap, bool) override { return no(); }
  Status discard_trials(const std::vector<std::uint32_t>&) override { return no(); }
  Result<DiscardedTrialsDiff> get_discarded_trials_diff(std::uint32_t, const std::optional<std::string>&) override {
    return no();
  }
  Result<std::uint32_t> get_n_trials(std::uint32_t, const std::optional<std::vector<TrialState>>&) override {
    return no();
  }

 private:
  static Error no() { return Error(ErrorKind::kUnexpected, "not part of the benchmark"); }
  std::vector<PersistedTrial> trials_;
};

// The cache's refresh on its own: the backend costs next to nothing, so the time is the cache's
// work on a study of n trials when one trial comes back.
void CacheRefresh(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<PersistedTrial> trials = synthetic_trials(n, {static_cast<std::uint32_t>(n - 1)});
  // Gives each trial the id of its index, 0 to n - 1, so the ids are distinct and the last one is
  // n - 1.
  for (std::uint32_t k = 0; k < n; ++k) trials[k].trial_id = k;
  CachedStorage storage(std::make_unique<PreparedBackend>(std::move(trials)));
  // The first read, outside the loop, takes all n trials, so each timed call is a refresh of one.
  must(storage.get_trials(0), "first read");
  for (auto _ : state) benchmark::DoNotOptimize(must(storage.get_trials(0), "refresh"));
}
BENCHMARK(CacheRefresh)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

const BenchFile& studies_file() {
  // One file of 100,000 synthetic trials, made through shared_file under the name "studies";
  // GetStudy, GetStudyFirst and GetStudyRaw read the same one.
  return shared_file("studies", [] { return make_file("studies", synthetic_trials(100000, {}), 49); });
}

void GetStudy(benchmark::State& state) {
  const BenchFile& file = studies_file();
  // The backend is opened once, before the loop, so each iteration is get_study on a connection
  // already open.
  auto backend = must(SQLite3Storage::new_with_option(file.path, false), "open");
  for (auto _ : state) benchmark::DoNotOptimize(must(backend->get_study(file.study_id), "get_study"));
}
BENCHMARK(GetStudy)->Unit(benchmark::kMicrosecond);

void GetStudyFirst(benchmark::State& state) {
  const BenchFile& file = studies_file();
  for (auto _ : state) {
    // Opening inside the loop makes each iteration an open followed by a first get_study, hence
    // the millisecond unit.
    auto backend = must(SQLite3Storage::new_with_option(file.path, false), "open");
    benchmark::DoNotOptimize(must(backend->get_study(file.study_id), "get_study"));
  }
}
BENCHMARK(GetStudyFirst)->Unit(benchmark::kMillisecond);

// The yardstick for GetStudy: five statements prepared once, each bound to the study id and run in
// every iteration.
void GetStudyRaw(benchmark::State& state) {
  const BenchFile& file = studies_file();
  RawDb db(file.path);
  Raw name(db.get(), "SELECT study_name FROM studies WHERE study_id = ?");
  Raw directions(db.get(), "SELECT direction FROM study_directions WHERE study_id = ? ORDER BY objective");
  Raw user(db.get(), "SELECT key, value_json FROM study_user_attributes WHERE study_id = ?");
  Raw system(db.get(), "SELECT key, value_json FROM study_system_attributes WHERE study_id = ?");
  // DISTINCT over a join with trials reads the parameters of every trial in the study, so this
  // statement grows with the study.
  Raw labels(db.get(),
             "SELECT DISTINCT tp.param_name, tp.distribution_json FROM trial_params AS tp JOIN trials AS t ON "
             "t.trial_id = tp.trial_id WHERE t.study_id = ?");
  const std::int64_t id = file.study_id;
  for (auto _ : state) {
    // The sum of what each run returns goes to DoNotOptimize, so no read can be dropped.
    std::int64_t read = name.bind(1, id).run() + directions.bind(1, id).run() + user.bind(1, id).run() +
                        system.bind(1, id).run() + labels.bind(1, id).run();
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(GetStudyRaw)->Unit(benchmark::kMicrosecond);

// The statements of a raw read of the trials a condition on "trials AS t" selects: one per table.
struct RawRead {
  // The same `where` is appended to all six statements, so its placeholders are numbered from 1 in
  // each, and each statement takes the same values.
  RawRead(sqlite3* db, const std::string& where)
      : trials(db, ("SELECT t.trial_id, t.study_id, t.number, t.state, t.datetime_start, t.datetime_complete "
                    "FROM trials AS t WHERE " +
                    where)
                       .c_str()),
        params(db, ("SELECT p.trial_id, p.param_name, p.param_value, p.distribution_json FROM trials AS t "
                    "CROSS JOIN trial_params AS p ON p.trial_id = t.trial_id WHERE " +
                    where)
                       .c_str()),
        user(db, ("SELECT a.trial_id, a.key, a.value_json FROM trials AS t CROSS JOIN trial_user_attributes AS a "
                  "ON a.trial_id = t.trial_id WHERE " +
                  where)
                     .c_str()),
        system(db, ("SELECT a.trial_id, a.key, a.value_json FROM trials AS t CROSS JOIN trial_system_attributes AS a "
                    "ON a.trial_id = t.trial_id WHERE " +
                    where)
                       .c_str()),
        values(db, ("SELECT v.trial_id, v.objective, v.value, v.value_type FROM trials AS t CROSS JOIN trial_values "
                    "AS v ON v.trial_id = t.trial_id WHERE " +
                    where)
                       .c_str()),
        intermediate(db, ("SELECT i.trial_id, i.step, i.intermediate_value, i.intermediate_value_type FROM trials AS "
                          "t CROSS JOIN trial_intermediate_values AS i ON i.trial_id = t.trial_id WHERE " +
                          where)
                             .c_str()) {}
  // Binds params_in[i] to placeholder i + 1 in every statement and sums what the runs return;
  // params_in must hold one value per placeholder in `where`.
  std::int64_t run(const std::vector<std::int64_t>& params_in) {
    std::int64_t read = 0;
    for (Raw* stmt : {&trials, &params, &user, &system, &values, &intermediate}) {
      for (std::size_t i = 0; i < params_in.size(); ++i) stmt->bind(static_cast<int>(i) + 1, params_in[i]);
      read += stmt->run();
    }
    return read;
  }
  Raw trials, params, user, system, values, intermediate;
};

// Refreshes of a study that a storage has read whole.
void refreshes(benchmark::State& state, const BenchFile& file) {
  // The storage is opened and held for the whole benchmark, so the loop times refreshes only.
  SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
  auto held = storage->write();
  // The first read, outside the loop, takes the study whole; each timed get_trials after it is a
  // refresh.
  must(held->get_trials(file.study_id), "first read");
  for (auto _ : state) benchmark::DoNotOptimize(must(held->get_trials(file.study_id), "refresh"));
}

// Refreshes of a study of n complete trials.
void RefreshNew(benchmark::State& state) { refreshes(state, complete_file(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(RefreshNew)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same rows read raw, in one read transaction: one statement per table.
void raw_reads(benchmark::State& state, const BenchFile& file, const std::string& where,
               const std::vector<std::int64_t>& params) {
  RawDb db(file.path);
  Raw begin(db.get(), "BEGIN");
  Raw commit(db.get(), "COMMIT");
  RawRead read(db.get(), where);
  // BEGIN and COMMIT around the six statements make them read one snapshot, as one read
  // transaction of the storage would, and put their cost into the time.
  for (auto _ : state) {
    begin.run();
    benchmark::DoNotOptimize(read.run(params));
    commit.run();
  }
}

void RefreshNewRaw(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const BenchFile& file = complete_file(static_cast<std::size_t>(n));
  // Selects the trials of the study numbered above n - 1, e.g. above 9,999 at n = 10,000.
  raw_reads(state, file, "t.study_id = ? AND t.number > ?", {file.study_id, n - 1});
}
BENCHMARK(RefreshNewRaw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void RefreshUnfinished(benchmark::State& state) {
  // Refreshes of a study from unfinished_file of n trials.
  refreshes(state, unfinished_file(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(RefreshUnfinished)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void RefreshUnfinishedRaw(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const BenchFile& file = unfinished_file(static_cast<std::size_t>(n));
  std::vector<std::int64_t> params = {file.study_id};
  // The study id goes to placeholder 1 and eight trial numbers follow, n - 100 to n - 93; at n =
  // 10,000 that is 9,900 to 9,907. The count must match the eight question marks in the clause
  // below.
  for (std::int64_t k = 0; k < 8; ++k) params.push_back(n - 100 + k);
  raw_reads(state, file, "t.study_id = ? AND t.number IN (?, ?, ?, ?, ?, ?, ?, ?)", params);
}
BENCHMARK(RefreshUnfinishedRaw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void FirstRead(benchmark::State& state) {
  const BenchFile& file = complete_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A new storage each iteration, so every get_trials is the first read of the whole study.
    SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
    benchmark::DoNotOptimize(must(storage->write()->get_trials(file.study_id), "first read"));
  }
}
BENCHMARK(FirstRead)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void FirstReadRaw(benchmark::State& state) {
  const BenchFile& file = complete_file(static_cast<std::size_t>(state.range(0)));
  // All rows of the study's trials, each table read in full, as FirstRead's yardstick.
  raw_reads(state, file, "t.study_id = ?", {file.study_id});
}
BENCHMARK(FirstReadRaw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::storage_bench
