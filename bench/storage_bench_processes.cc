// Many processes on one SQLite file: the worker's trials split over processes that take turns and that do
// not (Processes), and beside a process stopped while it holds the turn (StoppedHolder); storage_bench.cc says
// what each one times.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/storage_bench.h"
#include "core/random_sampler.h"
#include "storage/sqlite3/connection.h"
#include "storage/sqlite3/storage.h"
#include "storage/tools/worker_trial.h"

namespace corvane::storage_bench {
namespace {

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
    long csw = 0;  // context switches, voluntary and involuntary, all processes together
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
      totals.csw += usage.ru_nvcsw + usage.ru_nivcsw;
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
}  // namespace corvane::storage_bench
