// The cost of the caching storage and of the SQLite storage, each against a yardstick measured in the same
// run.
//
// - CacheRefresh/n: one refresh of a study of n trials held in the cache, the backend (in memory) handing
//   back one prepared running trial. Compare n = 100,000 with n = 1,000.
// - GetStudy: the study read from a file of 50 studies, one of which (the one read) holds 100,000 trials
//   of 5 parameters; GetStudyFirst with a new backend each time. Yardstick GetStudyRaw: that study's own
//   statements (its row, directions, attributes, and the labels its parameters carry), prepared once.
// - Trial/n: the trial of the SQLite worker (ask, 5 suggestions, an intermediate value, a user attribute,
//   tell) through a Study over the caching storage, on a study that holds n trials, after a first trial
//   (which reads the study whole); counter corvane_us. Yardstick, taken in turns with it: the SQLite C API
//   writing the same rows with the same commits, statements prepared once; counter c_api_us.
// - RefreshNew/n, RefreshUnfinished/n, FirstRead/n: a refresh of a study of n trials that finds nothing
//   new; one that re-reads the 8 unfinished trials below the largest finished number; and the first read
//   of the whole study by a new storage. Yardsticks ...Raw/n: the same rows read with one statement per
//   table, prepared once.
// - NsgaiiTrial: one trial of an NSGA-II study (population 50) that holds 10,000 trials, in memory and in
//   an SQLite file in turns; counters in_memory_us and sqlite_us.
// - Processes/processes:n/wal:w: the worker's trials (--process_trials of them, 1,600 by default) split
//   over n processes forked on one file, in rollback (w = 0) or WAL (w = 1) journal mode, with the
//   processes taking turns and without, in turns. Counters turns_us and no_turns_us (from a common start
//   to the last process's end) and their ratio turns_ratio; per trial, the processes' CPU time, user and
//   system (turns_cpu_us, no_turns_cpu_us), and their context switches, voluntary and involuntary
//   (turns_csw, no_turns_csw): what a change to the turn costs shows there first.
// - StoppedHolder/processes:n: n processes run their trials on a file with no holder of the turn, and on
//   one where another process holds the turn, stopped (as Ctrl-Z leaves it); a new process, started with
//   them, reads the study and runs three trials. Counters free_us and stopped_us (the n processes' time)
//   with pace_ratio (stopped / free: at most 2 keeps half the pace), and fresh_free_us, fresh_stopped_us
//   (the new process's time).
//
// Files go to the directory given by --db_dir (default /dev/shm). bench/storage_bench.sh runs the whole
// set on tmpfs and on disk and prints the ratios. The subjects live in storage_bench_reads.cc (the cache
// refresh, get_study, refreshes and first reads), storage_bench_trials.cc (Trial, NsgaiiTrial) and
// storage_bench_processes.cc (Processes, StoppedHolder); this file holds the fixtures they share
// (storage_bench.h) and main().
#include "bench/storage_bench.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/datetime.h"
#include "core/in_memory_storage.h"
#include "storage/sqlite3/storage.h"

namespace corvane::storage_bench {

std::string g_db_dir = "/dev/shm";
int g_process_trials = 1600;
bool g_forked = false;

void die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  if (g_forked) _exit(1);
  std::exit(1);
}

std::vector<PersistedTrial> synthetic_trials(std::size_t n, const std::set<std::uint32_t>& running) {
  std::uint64_t seed = 88172645463325252ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  const std::string stamp = now_naive_utc();
  std::vector<PersistedTrial> trials;
  trials.reserve(n);
  for (std::uint32_t number = 0; number < n; ++number) {
    PersistedTrial t = PersistedTrial::make(0, 0, number);
    const double x = next() * 10 - 5;
    const double values[] = {x, std::exp(std::log(0.00001) * next()), std::floor(next() * 4) / 4,
                             std::floor(next() * 10) + 1, std::floor(next() * 5)};
    for (std::size_t i = 0; i < std::size(kParams); ++i) {
      t.params.emplace(kParams[i].name, values[i]);
      t.distributions.emplace(kParams[i].name, kParams[i].distribution);
    }
    t.intermediate_values.emplace(0, x * x);
    t.attrs.emplace(AttrKey::user("worker"), "4242");
    t.datetime_start = stamp;
    if (!running.contains(number)) {
      t.state = TrialStateValues::complete({x * x + values[3] + values[1] + values[2]});
      t.datetime_complete = stamp;
    }
    trials.push_back(std::move(t));
  }
  return trials;
}

namespace {

// Writes the trials into the study with the rows corvane writes, numbered on from `first_number`, in one
// transaction.
void insert_trials(const std::string& path, std::uint32_t study_id, std::uint32_t first_number,
                   const std::vector<PersistedTrial>& trials) {
  RawDb db(path);
  db.exec("BEGIN");
  Raw trial(db.get(),
            "INSERT INTO trials (number, study_id, state, datetime_start, datetime_complete) VALUES (?, ?, ?, ?, ?)");
  Raw param(db.get(),
            "INSERT INTO trial_params (trial_id, param_name, param_value, distribution_json) VALUES (?, ?, ?, ?)");
  Raw intermediate(db.get(),
                   "INSERT INTO trial_intermediate_values (trial_id, step, intermediate_value, "
                   "intermediate_value_type) VALUES (?, ?, ?, 'FINITE')");
  Raw user(db.get(), "INSERT INTO trial_user_attributes (trial_id, key, value_json) VALUES (?, ?, ?)");
  Raw system(db.get(), "INSERT INTO trial_system_attributes (trial_id, key, value_json) VALUES (?, ?, ?)");
  Raw value(db.get(), "INSERT INTO trial_values (trial_id, objective, value, value_type) VALUES (?, ?, ?, 'FINITE')");
  std::map<std::string, std::string> documents;
  for (std::size_t k = 0; k < trials.size(); ++k) {
    const PersistedTrial& t = trials[k];
    trial.bind(1, std::int64_t{first_number + static_cast<std::int64_t>(k)})
        .bind(2, std::int64_t{study_id})
        .bind(3, std::string(trial_state_name(t.state.state())));
    t.datetime_start ? trial.bind(4, *t.datetime_start) : trial.bind_null(4);
    t.datetime_complete ? trial.bind(5, *t.datetime_complete) : trial.bind_null(5);
    trial.run();
    const std::int64_t id = sqlite3_last_insert_rowid(db.get());
    for (const auto& [name, v] : t.params) {
      const Distribution& d = t.distributions.at(name);
      auto document = documents.find(name);
      if (document == documents.end()) {
        document = documents.emplace(name, write_distribution_json(d, d.as_categorical() ? &kLabels : nullptr)).first;
      }
      param.bind(1, id).bind(2, name).bind(3, v).bind(4, document->second).run();
    }
    for (const auto& [step, v] : t.intermediate_values)
      intermediate.bind(1, id).bind(2, std::int64_t{step}).bind(3, v).run();
    for (const auto& [key, v] : t.attrs) {
      (key.kind == AttrKind::kUser ? user : system)
          .bind(1, id)
          .bind(2, std::string(key.name.as_str()))
          .bind(3, v)
          .run();
    }
    for (std::size_t i = 0; i < t.state.values().size(); ++i) {
      value.bind(1, id).bind(2, static_cast<std::int64_t>(i)).bind(3, t.state.values()[i]).run();
    }
  }
  db.exec("COMMIT");
}

std::string file_path(const std::string& name) { return g_db_dir + "/corvane-bench-" + name + ".db"; }

void remove_file(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace

BenchFile make_file(const std::string& name, const std::vector<PersistedTrial>& trials, int others,
                    const AttrMap& study_attrs) {
  BenchFile file{file_path(name), 0};
  remove_file(file.path);
  auto backend = must(SQLite3Storage::new_with_option(file.path, false), "open");
  must(backend->create_database(), "set up");
  const std::vector<PersistedTrial> few = synthetic_trials(10, {});
  for (int i = 0; i < others; ++i) {
    std::uint32_t id =
        must(backend->create_new_study("other-" + std::to_string(i), {Direction::kMinimize}), "study").study_id;
    insert_trials(file.path, id, 0, few);
  }
  file.study_id = must(backend->create_new_study("bench", {Direction::kMinimize}), "study").study_id;
  AttrMap attrs = category_labels_to_attrs("c", kLabels);
  for (const auto& [key, v] : study_attrs) attrs.insert_or_assign(key, v);
  must(backend->set_study_attrs(file.study_id, attrs, false), "labels");
  insert_trials(file.path, file.study_id, 0, trials);
  return file;
}

const BenchFile& shared_file(const std::string& name, const std::function<BenchFile()>& build) {
  static std::map<std::string, BenchFile> files;
  auto found = files.find(name);
  if (found == files.end()) found = files.emplace(name, build()).first;
  return found->second;
}

BenchFile copy_of(const BenchFile& file, const std::string& name) {
  BenchFile copy{file_path(name), file.study_id};
  remove_file(copy.path);
  std::filesystem::copy_file(file.path, copy.path);
  return copy;
}

const BenchFile& complete_file(std::size_t n) {
  return shared_file("complete-" + std::to_string(n),
                     [n] { return make_file("complete-" + std::to_string(n), synthetic_trials(n, {})); });
}

const BenchFile& unfinished_file(std::size_t n) {
  return shared_file("unfinished-" + std::to_string(n), [n] {
    std::set<std::uint32_t> running;
    for (std::uint32_t k = 0; k < 8; ++k) running.insert(static_cast<std::uint32_t>(n - 100 + k));
    return make_file("unfinished-" + std::to_string(n), synthetic_trials(n, running));
  });
}

Study load(const SharedStorage& storage, std::uint32_t study_id, SharedSampler sampler) {
  return Study("bench", {Direction::kMinimize}, storage, std::move(sampler), InMemoryTrialQueue::make_shared(),
               study_id);
}

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::storage_bench

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--db_dir=", 9) == 0) {
      corvane::storage_bench::g_db_dir = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--process_trials=", 17) == 0) {
      corvane::storage_bench::g_process_trials = std::atoi(argv[i] + 17);
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& entry : std::filesystem::directory_iterator(corvane::storage_bench::g_db_dir)) {
    if (entry.path().filename().string().starts_with("corvane-bench-")) std::filesystem::remove(entry.path());
  }
  return 0;
}
