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
//   to the last process's end) and their ratio turns_ratio; per trial, the processes' CPU time
//   (turns_cpu_us, no_turns_cpu_us) and voluntary context switches (turns_csw, no_turns_csw).
// - StoppedHolder/processes:n: n processes run their trials on a file with no holder of the turn, and on
//   one where another process holds the turn, stopped (as Ctrl-Z leaves it); a new process, started with
//   them, reads the study and runs three trials. Counters free_us and stopped_us (the n processes' time)
//   with pace_ratio (stopped / free: at most 2 keeps half the pace), and fresh_free_us, fresh_stopped_us
//   (the new process's time).
//
// Files go to the directory given by --db_dir (default /dev/shm). bench/storage_bench.sh runs the whole
// set on tmpfs and on disk and prints the ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.h"
#include "core/in_memory_storage.h"
#include "core/random_sampler.h"
#include "core/study.h"
#include "sampler/nsgaii/sampler.h"
#include "storage/cache.h"
#include "storage/distribution_json.h"
#include "storage/sqlite3/connection.h"
#include "storage/sqlite3/storage.h"
#include "storage/tools/worker_trial.h"

namespace corvane {
namespace {

std::string g_db_dir = "/dev/shm";
int g_process_trials = 1600;
bool g_forked = false;  // in a process forked by the benchmark, which must not run its exit handlers

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "storage_bench: %s\n", what.c_str());
  if (g_forked) _exit(1);
  std::exit(1);
}

template <typename T>
T must(Result<T> result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

void must(Status status, const char* what) {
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
const std::vector<CategoryLabel> kLabels = {CategoryLabel::from_string("a"), CategoryLabel::from_int(1),
                                            CategoryLabel::from_float(2.5), CategoryLabel::from_bool(true),
                                            CategoryLabel::none()};
struct Param {
  const char* name;
  Distribution distribution;
};
const Param kParams[] = {
    {"x", FloatDistribution{-5, 5, std::nullopt, false}},
    {"lr", FloatDistribution{0.00001, 1, std::nullopt, true}},
    {"s", FloatDistribution{0, 1, 0.25, false}},
    {"n", IntDistribution{1, 10, 1, true}},
    {"c", CategoricalDistribution{5}},
};

// n trials as the worker writes them: complete, except the numbers in `running`.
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

struct BenchFile {
  std::string path;
  std::uint32_t study_id;
};

std::string file_path(const std::string& name) { return g_db_dir + "/corvane-bench-" + name + ".db"; }

void remove_file(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// A new file with `others` small studies and then the study "bench", its labels stored, holding `trials`.
BenchFile make_file(const std::string& name, const std::vector<PersistedTrial>& trials, int others = 0,
                    const AttrMap& study_attrs = {}) {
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

// Built once per run and copied for each benchmark that writes.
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

// 8 running trials well below the largest finished number: the unfinished list a refresh sends again.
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

// Hands back every trial on the first refresh, then the last (running) trial on each.
class PreparedBackend : public CachedStorageBackend {
 public:
  explicit PreparedBackend(std::vector<PersistedTrial> trials) : trials_(std::move(trials)) {}
  Result<std::vector<PersistedTrial>> get_trials_diff(std::uint32_t, const std::vector<std::uint32_t>&,
                                                      std::int32_t max_finished_number) override {
    if (max_finished_number < 0) return trials_;
    return std::vector<PersistedTrial>{trials_.back()};
  }
  bool apply_discard() override { return false; }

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

void CacheRefresh(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<PersistedTrial> trials = synthetic_trials(n, {static_cast<std::uint32_t>(n - 1)});
  for (std::uint32_t k = 0; k < n; ++k) trials[k].trial_id = k;
  CachedStorage storage(std::make_unique<PreparedBackend>(std::move(trials)));
  must(storage.get_trials(0), "first read");
  for (auto _ : state) benchmark::DoNotOptimize(must(storage.get_trials(0), "refresh"));
}
BENCHMARK(CacheRefresh)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

const BenchFile& studies_file() {
  return shared_file("studies", [] { return make_file("studies", synthetic_trials(100000, {}), 49); });
}

void GetStudy(benchmark::State& state) {
  const BenchFile& file = studies_file();
  auto backend = must(SQLite3Storage::new_with_option(file.path, false), "open");
  for (auto _ : state) benchmark::DoNotOptimize(must(backend->get_study(file.study_id), "get_study"));
}
BENCHMARK(GetStudy)->Unit(benchmark::kMicrosecond);

void GetStudyFirst(benchmark::State& state) {
  const BenchFile& file = studies_file();
  for (auto _ : state) {
    auto backend = must(SQLite3Storage::new_with_option(file.path, false), "open");
    benchmark::DoNotOptimize(must(backend->get_study(file.study_id), "get_study"));
  }
}
BENCHMARK(GetStudyFirst)->Unit(benchmark::kMillisecond);

void GetStudyRaw(benchmark::State& state) {
  const BenchFile& file = studies_file();
  RawDb db(file.path);
  Raw name(db.get(), "SELECT study_name FROM studies WHERE study_id = ?");
  Raw directions(db.get(), "SELECT direction FROM study_directions WHERE study_id = ? ORDER BY objective");
  Raw user(db.get(), "SELECT key, value_json FROM study_user_attributes WHERE study_id = ?");
  Raw system(db.get(), "SELECT key, value_json FROM study_system_attributes WHERE study_id = ?");
  Raw labels(db.get(),
             "SELECT DISTINCT tp.param_name, tp.distribution_json FROM trial_params AS tp JOIN trials AS t ON "
             "t.trial_id = tp.trial_id WHERE t.study_id = ?");
  const std::int64_t id = file.study_id;
  for (auto _ : state) {
    std::int64_t read = name.bind(1, id).run() + directions.bind(1, id).run() + user.bind(1, id).run() +
                        system.bind(1, id).run() + labels.bind(1, id).run();
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(GetStudyRaw)->Unit(benchmark::kMicrosecond);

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

double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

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

// The statements of a raw read of the trials a condition on "trials AS t" selects: one per table.
struct RawRead {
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
  SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
  auto held = storage->write();
  must(held->get_trials(file.study_id), "first read");
  for (auto _ : state) benchmark::DoNotOptimize(must(held->get_trials(file.study_id), "refresh"));
}

void RefreshNew(benchmark::State& state) { refreshes(state, complete_file(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(RefreshNew)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same rows read raw, in one read transaction: one statement per table.
void raw_reads(benchmark::State& state, const BenchFile& file, const std::string& where,
               const std::vector<std::int64_t>& params) {
  RawDb db(file.path);
  Raw begin(db.get(), "BEGIN");
  Raw commit(db.get(), "COMMIT");
  RawRead read(db.get(), where);
  for (auto _ : state) {
    begin.run();
    benchmark::DoNotOptimize(read.run(params));
    commit.run();
  }
}

void RefreshNewRaw(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const BenchFile& file = complete_file(static_cast<std::size_t>(n));
  raw_reads(state, file, "t.study_id = ? AND t.number > ?", {file.study_id, n - 1});
}
BENCHMARK(RefreshNewRaw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void RefreshUnfinished(benchmark::State& state) {
  refreshes(state, unfinished_file(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(RefreshUnfinished)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void RefreshUnfinishedRaw(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  const BenchFile& file = unfinished_file(static_cast<std::size_t>(n));
  std::vector<std::int64_t> params = {file.study_id};
  for (std::int64_t k = 0; k < 8; ++k) params.push_back(n - 100 + k);
  raw_reads(state, file, "t.study_id = ? AND t.number IN (?, ?, ?, ?, ?, ?, ?, ?)", params);
}
BENCHMARK(RefreshUnfinishedRaw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void FirstRead(benchmark::State& state) {
  const BenchFile& file = complete_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
    benchmark::DoNotOptimize(must(storage->write()->get_trials(file.study_id), "first read"));
  }
}
BENCHMARK(FirstRead)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void FirstReadRaw(benchmark::State& state) {
  const BenchFile& file = complete_file(static_cast<std::size_t>(state.range(0)));
  raw_reads(state, file, "t.study_id = ?", {file.study_id});
}
BENCHMARK(FirstReadRaw)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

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

// Processes forked from the benchmark, started at once: each prepares its work (opens the file, reads the
// study), says it is ready, and runs the work once every one is ready. Each reports how long its work took.
class Fleet {
 public:
  Fleet() {
    if (pipe(ready_) != 0 || pipe(go_) != 0 || pipe(times_) != 0) die("pipe");
  }
  ~Fleet() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1], times_[0], times_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Forks a process that runs `prepare` and then the work it returns.
  void add(const std::function<std::function<void()>()>& prepare) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      g_forked = true;
      close(ready_[0]);
      close(go_[1]);
      close(times_[0]);
      const std::function<void()> work = prepare();
      // The parent sees every process's end of `ready_` closed once all are ready, or once one has failed.
      char byte = 0;
      if (write(ready_[1], "r", 1) != 1) _exit(1);
      close(ready_[1]);
      if (read(go_[0], &byte, 1) != 0) _exit(1);
      const double start = now_us();
      work();
      const Time time{static_cast<int>(pids_.size()), (now_us() - start) * 1e-6};
      if (write(times_[1], &time, sizeof time) != sizeof time) _exit(1);
      _exit(0);
    }
    pids_.push_back(pid);
  }

  struct Totals {
    std::vector<double> seconds;  // each process's, by index
    double cpu_s = 0;  // all processes together
    long csw = 0;  // voluntary context switches, all processes together
  };
  // Waits until every process is ready, starts them all, and waits for them to end.
  Totals run() {
    close(std::exchange(ready_[1], -1));
    close(std::exchange(times_[1], -1));
    char byte = 0;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      if (read(ready_[0], &byte, 1) != 1) fail("a process failed before it was ready");
    }
    close(std::exchange(go_[1], -1));
    Totals totals;
    totals.seconds.resize(pids_.size());
    for (std::size_t i = 0; i < pids_.size(); ++i) {
      Time time{};
      if (read(times_[0], &time, sizeof time) != sizeof time) fail("a process failed");
      totals.seconds.at(static_cast<std::size_t>(time.index)) = time.seconds;
    }
    while (!pids_.empty()) {
      const pid_t pid = pids_.back();
      int status = 0;
      struct rusage usage = {};
      if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("a process failed");
      }
      pids_.pop_back();
      totals.cpu_s += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
      totals.csw += usage.ru_nvcsw;
    }
    return totals;
  }

 private:
  // Kills the processes left, so that none runs on, and stops the benchmark.
  [[noreturn]] void fail(const std::string& what) {
    for (pid_t pid : std::exchange(pids_, {})) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    die(what);
  }

  struct Time {
    int index;
    double seconds;
  };
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  int times_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

// A new file holding the empty study "bench", in WAL journal mode if asked.
BenchFile process_file(const std::string& name, bool wal) {
  BenchFile file = make_file(name, {});
  if (wal) RawDb(file.path).exec("PRAGMA journal_mode=WAL");
  return file;
}

// Adds to `fleet` `processes` processes that split `trials` worker trials on the file's study, taking turns
// as `policy` has it.
void add_workers(Fleet& fleet, const BenchFile& file, int processes, int trials,
                 sqlite::Connection::TurnPolicy policy) {
  for (int i = 0; i < processes; ++i) {
    const int own = trials / processes + (i < trials % processes ? 1 : 0);
    fleet.add([&file, own, policy, i]() -> std::function<void()> {
      sqlite::Connection::test_set_turn_policy(policy);
      SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
      auto study = std::make_shared<Study>(load(storage, file.study_id, RandomSampler::seed_from_u64(i + 1)));
      must(study->trials(std::nullopt), "read the study");
      return [study, own] {
        for (int k = 0; k < own; ++k) must(tools::run_worker_trial(*study), "trial");
      };
    });
  }
}

double slowest(const Fleet::Totals& totals, int first, int count) {
  double most = 0;
  for (int i = first; i < first + count; ++i) most = std::max(most, totals.seconds.at(static_cast<std::size_t>(i)));
  return most;
}

void Processes(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const bool wal = state.range(1) != 0;
  using Policy = sqlite::Connection::TurnPolicy;
  struct Side {
    Policy policy;
    const char* name;
    double seconds = 0, cpu_s = 0, csw = 0;
  };
  Side sides[] = {{Policy::kAlways, "turns"}, {Policy::kNever, "no_turns"}};
  for (auto _ : state) {
    for (Side& side : sides) {
      const BenchFile file = process_file("processes", wal);
      Fleet fleet;
      add_workers(fleet, file, processes, g_process_trials, side.policy);
      const Fleet::Totals totals = fleet.run();
      side.seconds += slowest(totals, 0, processes);
      side.cpu_s += totals.cpu_s;
      side.csw += static_cast<double>(totals.csw);
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double trials = runs * g_process_trials;
  for (const Side& side : sides) {
    const std::string name = side.name;
    state.counters[name + "_us"] = side.seconds / runs * 1e6;
    state.counters[name + "_cpu_us"] = side.cpu_s / trials * 1e6;
    state.counters[name + "_csw"] = side.csw / trials;
  }
  state.counters["turns_ratio"] = sides[0].seconds / sides[1].seconds;
}
BENCHMARK(Processes)
    ->ArgsProduct({{4, 16}, {0, 1}})
    ->ArgNames({"processes", "wal"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A process forked to take the turn on the file and then stop itself; killed and reaped with this.
class StoppedTurnHolder {
 public:
  explicit StoppedTurnHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) die("pipe");
    pid_ = fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      g_forked = true;
      close(ready[0]);
      auto connection = sqlite::Connection::open(path);
      if (!connection || !connection->takes_turns()) _exit(1);
      sqlite::Connection::Turn turn(*connection);
      if (write(ready[1], "h", 1) != 1) _exit(1);
      raise(SIGSTOP);
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    int status = 0;
    if (!held || waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status)) die("no stopped holder");
  }
  ~StoppedTurnHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  StoppedTurnHolder(const StoppedTurnHolder&) = delete;
  StoppedTurnHolder& operator=(const StoppedTurnHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

// Adds a process that, once started, opens the file, reads the study whole and runs three trials.
void add_fresh_process(Fleet& fleet, const BenchFile& file) {
  fleet.add([&file]() -> std::function<void()> {
    return [&file] {
      SharedStorage storage = must(open_sqlite3_storage(file.path, false, false), "open");
      Study study = must(load_study("bench", storage, RandomSampler::seed_from_u64(99)), "load");
      must(study.trials(std::nullopt), "read the study");
      for (int k = 0; k < 3; ++k) must(tools::run_worker_trial(study), "trial");
    };
  });
}

void StoppedHolder(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  double free_s = 0, stopped_s = 0, fresh_free_s = 0, fresh_stopped_s = 0;
  for (auto _ : state) {
    for (const bool stopped : {false, true}) {
      const BenchFile file = process_file("stopped", false);
      std::optional<StoppedTurnHolder> holder;
      if (stopped) holder.emplace(file.path);
      Fleet fleet;
      add_workers(fleet, file, processes, g_process_trials, sqlite::Connection::TurnPolicy::kAuto);
      add_fresh_process(fleet, file);
      const Fleet::Totals totals = fleet.run();
      (stopped ? stopped_s : free_s) += slowest(totals, 0, processes);
      (stopped ? fresh_stopped_s : fresh_free_s) += totals.seconds.back();
    }
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["free_us"] = free_s / runs * 1e6;
  state.counters["stopped_us"] = stopped_s / runs * 1e6;
  state.counters["pace_ratio"] = stopped_s / free_s;
  state.counters["fresh_free_us"] = fresh_free_s / runs * 1e6;
  state.counters["fresh_stopped_us"] = fresh_stopped_s / runs * 1e6;
}
BENCHMARK(StoppedHolder)->Arg(8)->ArgName("processes")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--db_dir=", 9) == 0) {
      corvane::g_db_dir = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--process_trials=", 17) == 0) {
      corvane::g_process_trials = std::atoi(argv[i] + 17);
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& entry : std::filesystem::directory_iterator(corvane::g_db_dir)) {
    if (entry.path().filename().string().starts_with("corvane-bench-")) std::filesystem::remove(entry.path());
  }
  return 0;
}
