// Whole trials: the SQLite worker's trial against the same rows written with the C API (Trial), and an
// NSGA-II trial on SQLite against one in memory (NsgaiiTrial); storage_bench.cc says what each one times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/storage_bench.h"
#include "core/datetime.h"
#include "core/in_memory_storage.h"
#include "core/random_sampler.h"
#include "sampler/nsgaii/sampler.h"
#include "storage/sqlite3/storage.h"
#include "storage/tools/worker_trial.h"

namespace corvane::storage_bench {
namespace {

// The rows and commits of the worker's trial, written with the C API, statements prepared once: the
// trial row in an immediate transaction, each parameter and the intermediate value on their own, the
// user attribute in a transaction, and the value with the state in an immediate transaction.
class RawTrialWriter {
 public:
  RawTrialWriter(const BenchFile& file, std::int64_t next_number)
      : db_(file.path),
        begin_immediate_(db_.get(), "BEGIN IMMEDIATE"),
        begin_(db_.get(), "BEGIN"),
        commit_(db_.get(), "COMMIT"),
        trial_(db_.get(),
               "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) "
               "VALUES (?, ?, 'RUNNING', ?, NULL)"),
        param_(db_.get(),
               "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (?, ?, ?, ?)"),
        intermediate_(db_.get(),
                      "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
                      "intermediate_value_type) VALUES (?, 0, ?, 'FINITE')"),
        attr_(db_.get(), "INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES (?, 'worker', ?)"),
        value_(db_.get(),
               "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, 0, ?, 'FINITE')"),
        complete_(db_.get(), "UPDATE trials SET state = 'COMPLETE', datetime_complete = ? WHERE trial_id = ?"),
        study_id_(file.study_id),
        number_(next_number),
        pid_(std::to_string(getpid())) {
    for (const Param& p : kParams) {
      documents_.push_back(
          write_distribution_json(p.distribution, p.distribution.as_categorical() ? &kLabels : nullptr));
    }
  }

  void run_one() {
    begin_immediate_.run();
    trial_.bind(1, number_++).bind(2, study_id_).bind(3, now_naive_utc()).run();
    const std::int64_t id = sqlite3_last_insert_rowid(db_.get());
    commit_.run();
    for (std::size_t i = 0; i < std::size(kParams); ++i) {
      param_.bind(1, id).bind(2, std::string(kParams[i].name)).bind(3, v_).bind(4, documents_[i]).run();
    }
    intermediate_.bind(1, id).bind(2, v_ * v_).run();
    begin_.run();
    attr_.bind(1, id).bind(2, pid_).run();
    commit_.run();
    begin_immediate_.run();
    value_.bind(1, id).bind(2, v_).run();
    complete_.bind(1, now_naive_utc()).bind(2, id).run();
    commit_.run();
    v_ = v_ * 0.9 + 0.01;
  }

 private:
  RawDb db_;
  Raw begin_immediate_, begin_, commit_, trial_, param_, intermediate_, attr_, value_, complete_;
  std::vector<std::string> documents_;
  std::int64_t study_id_;
  std::int64_t number_;
  std::string pid_;
  double v_ = 0.5;
};

void Trial(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const BenchFile file = copy_of(complete_file(n), "trial");
  SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
  const Study study = load(storage, file.study_id, RandomSampler::seed_from_u64(1));
  // A process reads the study whole once, at its first refresh and at its first categorical suggestion.
  must(tools::run_worker_trial(study), "first trial");
  RawTrialWriter raw(copy_of(complete_file(n), "trial-raw"), static_cast<std::int64_t>(n));
  in_turns(
      state, "corvane_us", [&] { must(tools::run_worker_trial(study), "trial"); }, "c_api_us", [&] { raw.run_one(); });
}
BENCHMARK(Trial)->Arg(1000)->Arg(100000)->Iterations(300)->Unit(benchmark::kMicrosecond);

SharedSampler nsgaii() { return must(NSGAIISampler::seed_from_u64(3, 50, std::nullopt, 0.9, 0.5), "NSGA-II"); }

// A study that NSGA-II ran for 10,000 trials, kept in memory: its trials and its study attributes.
struct NsgaiiRun {
  std::vector<PersistedTrial> trials;
  AttrMap attrs;
};
const NsgaiiRun& nsgaii_run() {
  static const NsgaiiRun run = [] {
    SharedStorage storage = InMemoryStorage::make_shared();
    Study study = must(create_study("bench", storage, nsgaii(), {Direction::kMinimize}), "study");
    for (int i = 0; i < 10000; ++i) must(tools::run_worker_trial(study), "trial");
    NsgaiiRun out;
    auto held = storage->write();
    for (const auto& slot : *must(held->get_trials(study.study_id()), "trials")) out.trials.push_back(*slot);
    out.attrs = must(held->get_study(study.study_id()), "study")->attrs;
    return out;
  }();
  return run;
}

// One NSGA-II trial on a study of 10,000 trials, in memory and in an SQLite file in turns.
void NsgaiiTrial(benchmark::State& state) {
  const NsgaiiRun& run = nsgaii_run();
  SharedStorage memory = InMemoryStorage::make_shared();
  std::uint32_t memory_id = 0;
  {
    auto held = memory->write();
    memory_id = must(held->create_new_study("bench", {Direction::kMinimize}), "study")->study_id;
    must(held->set_study_attrs(memory_id, run.attrs, false), "attrs");
    for (const PersistedTrial& t : run.trials) must(held->create_new_trial_from_template(memory_id, t), "copy");
  }
  const BenchFile file = make_file("nsgaii", run.trials, 0, run.attrs);
  SharedStorage sqlite = must(open_sqlite3_storage(file.path, false, false), "open");
  const Study in_memory = load(memory, memory_id, nsgaii());
  const Study on_file = load(sqlite, file.study_id, nsgaii());
  // The first trial reads the study and builds the generations.
  must(tools::run_worker_trial(in_memory), "first trial");
  must(tools::run_worker_trial(on_file), "first trial");
  in_turns(
      state, "in_memory_us", [&] { must(tools::run_worker_trial(in_memory), "trial"); }, "sqlite_us",
      [&] { must(tools::run_worker_trial(on_file), "trial"); });
}
BENCHMARK(NsgaiiTrial)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::storage_bench
