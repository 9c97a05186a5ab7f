// The journal storage's costs (driven by journal_bench.py, which sets the baselines beside them):
//   BM_OpenJournal/n   opening a storage over an n-record journal written through a storage
//   BM_AppendVsRaw     appending one record through the file backend (lock, write, sync, unlock), and
//                      the same bytes by open, append-write, fsync and close: medians per operation
// Files live in --dir=PATH (default: the current directory). The journals are written on /dev/shm,
// where syncing is free, and copied there once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/journal/file_backend.h"
#include "storage/journal/storage.h"

namespace corvane {
namespace {

std::string bench_dir = ".";

// Trials with five float parameters, the fifth first appearing halfway, until `records` records.
void write_journal(const std::string& path, int records) {
  auto storage = *JournalStorage::new_with_options(std::move(*JournalFileBackend::open(path)), false);
  int written = 1;
  const std::uint32_t study = (*storage->create_new_study("bench", {Direction::kMinimize}))->study_id;
  const int trials = records / 7 + 1;
  for (int t = 0; written < records; ++t) {
    const std::uint32_t id = (*storage->create_new_trial(study))->trial_id;
    ++written;
    const int params = t >= trials / 2 ? 5 : 4;
    for (int p = 0; p < params && written < records; ++p, ++written) {
      (void)storage->set_trial_param(id, "x" + std::to_string(p), FloatDistribution{-10, 10, std::nullopt, false},
                                     (t * 7919 + p * 104729) % 2000 / 100.0 - 10);
    }
    if (written < records) {
      (void)storage->set_trial_state_values(id, TrialStateValues::complete({t * 0.001}));
      ++written;
    }
  }
}

std::string journal_with(int records) {
  const std::string path = bench_dir + "/journal-" + std::to_string(records) + ".log";
  if (!std::filesystem::exists(path)) {
    const std::string scratch = "/dev/shm/corvane-bench-" + std::to_string(::getpid()) + ".log";
    write_journal(scratch, records);
    std::filesystem::copy_file(scratch, path);
    std::filesystem::remove(scratch);
  }
  return path;
}

void BM_OpenJournal(benchmark::State& state) {
  const std::string path = journal_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto storage = JournalStorage::new_with_options(std::move(*JournalFileBackend::open(path)), false);
    if (!storage) state.SkipWithError(storage.error().to_string().c_str());
    benchmark::DoNotOptimize(storage);
  }
  state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenJournal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

JournalLog one_record() {
  JournalLog log(JournalOpCode::kSetTrialUserAttr, "1733990000123456789-4242-ThreadId(1)");
  log.set_field("trial_id", "12345");
  log.set_field("user_attr_str", "{\"note\":\"a user attribute of ordinary length\"}");
  log.set_field("user_attr", "{\"corvane\":null}");
  return log;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Both appends alternate within one run, so that both meet the same state of the disk: a file sync
// costs anything from tens of microseconds to milliseconds from one moment to the next.
void BM_AppendVsRaw(benchmark::State& state) {
  const std::string path = bench_dir + "/append.log";
  const std::string raw_path = bench_dir + "/raw.log";
  std::filesystem::remove(path);
  std::filesystem::remove(raw_path);
  auto backend = std::move(*JournalFileBackend::open(path));
  const std::vector<JournalLog> logs = {one_record()};
  const std::string bytes = encode_logs(logs);
  ::close(::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  std::vector<double> append_us, raw_us;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto start = Clock::now();
    if (auto status = backend->append_logs(logs); !status) state.SkipWithError(status.error().to_string().c_str());
    auto middle = Clock::now();
    const int fd = ::open(raw_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    auto end = Clock::now();
    append_us.push_back(std::chrono::duration<double, std::micro>(middle - start).count());
    raw_us.push_back(std::chrono::duration<double, std::micro>(end - middle).count());
  }
  state.counters["append_us"] = median(append_us);
  state.counters["raw_us"] = median(raw_us);
}
BENCHMARK(BM_AppendVsRaw)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--dir=", 0) == 0) corvane::bench_dir = arg.substr(6);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
