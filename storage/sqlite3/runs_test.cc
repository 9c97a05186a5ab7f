// Whole studies over the SQLite storage: the same seeded runs as in memory, and many processes sharing
// one file.
#include <gtest/gtest.h>

#include <set>

#include "core/in_memory_storage.h"
#include "core/random_sampler.h"
#include "core/study.h"
#include "sampler/nsgaii/sampler.h"
#include "sampler/tpe/sampler.h"
#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/test_db.h"
#include "storage/test_processes.h"
#include "storage/tools/worker_trial.h"

namespace corvane {
namespace {

using test_processes::run_processes;
using testing_fakes::RawDb;
using testing_fakes::TempDir;

std::vector<PersistedTrial> trials_of(const Study& study) {
  std::vector<PersistedTrial> out;
  auto storage = study.storage()->write();
  auto trials = storage->get_trials(study.study_id());
  EXPECT_TRUE(trials) << trials.error().to_string();
  for (const auto& slot : **trials) {
    EXPECT_TRUE(slot);
    if (slot) out.push_back(*slot);
  }
  return out;
}

void expect_same_trials(const std::vector<PersistedTrial>& got, const std::vector<PersistedTrial>& want,
                        bool with_times) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].state, want[i].state);
    EXPECT_EQ(got[i].params, want[i].params);
    EXPECT_EQ(got[i].distributions, want[i].distributions);
    EXPECT_EQ(got[i].intermediate_values, want[i].intermediate_values);
    EXPECT_EQ(got[i].attrs, want[i].attrs);
    if (with_times) {
      EXPECT_EQ(got[i].datetime_start, want[i].datetime_start);
      EXPECT_EQ(got[i].datetime_complete, want[i].datetime_complete);
    }
  }
}

// A seeded study runs the same over SQLite as in memory; a storage opened later reads it back whole.
TEST(SQLiteRunsTest, SeededStudiesMatchTheInMemoryRun) {
  struct Case {
    const char* name;
    std::function<SharedSampler()> sampler;
  };
  const Case cases[] = {
      {"random", [] { return RandomSampler::seed_from_u64(7); }},
      {"tpe",
       [] { return TpeSampler::from_config({.seed = 7, .n_startup_trials = 10, .multivariate = std::nullopt}); }},
      {"nsgaii", [] { return *NSGAIISampler::seed_from_u64(7, 50, std::nullopt, 0.9, 0.5); }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".db");
    auto file = open_sqlite3_storage(path, true, false);
    ASSERT_TRUE(file) << file.error().to_string();
    auto on_file = create_study(c.name, *file, c.sampler(), {Direction::kMinimize});
    auto in_memory = create_study(c.name, InMemoryStorage::make_shared(), c.sampler(), {Direction::kMinimize});
    ASSERT_TRUE(on_file && in_memory);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(tools::run_worker_trial(*in_memory));
      Status status = tools::run_worker_trial(*on_file);
      ASSERT_TRUE(status) << status.error().to_string();
    }
    const std::vector<PersistedTrial> written = trials_of(*on_file);
    expect_same_trials(written, trials_of(*in_memory), false);

    auto reopened = open_sqlite3_storage(path, false, false);
    ASSERT_TRUE(reopened);
    Study reader(c.name, {Direction::kMinimize}, *reopened, c.sampler(), InMemoryTrialQueue::make_shared(),
                 on_file->study_id());
    expect_same_trials(trials_of(reader), written, true);
  }
}

struct Counts {
  std::string trials, numbers, lowest, highest, complete, studies, unlabelled;
};

Counts count(const std::string& path) {
  RawDb db(path);
  return {db.one("SELECT COUNT(*) FROM trials"), db.one("SELECT COUNT(DISTINCT number) FROM trials"),
          db.one("SELECT MIN(number) FROM trials"), db.one("SELECT MAX(number) FROM trials"),
          db.one("SELECT COUNT(*) FROM trials WHERE state = 'COMPLETE'"), db.one("SELECT COUNT(*) FROM studies"),
          // Every row of the categorical parameter carries its labels, the first ones included.
          db.one("SELECT COUNT(*) FROM trial_params WHERE param_name = 'c' AND distribution_json != "
                 "'{\"attributes\":{\"choices\":[\"a\",1,2.5,true,null]},\"name\":\"CategoricalDistribution\"}'")};
}

// Processes started at once on one new file, each creating the study or loading it: no trial lost or
// numbered twice, none failing because the file was busy.
void run_workers(const std::string& path, int processes, int trials) {
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < processes; ++i) {
    commands.push_back({CORVANE_SQLITE_WORKER, "optimize", path, "shared", std::to_string(trials), std::to_string(i)});
  }
  for (const auto& run : run_processes(commands)) {
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
  const std::string n = std::to_string(processes * trials);
  const Counts got = count(path);
  EXPECT_EQ(got.trials, n);
  EXPECT_EQ(got.numbers, n);
  EXPECT_EQ(got.lowest, "0");
  EXPECT_EQ(got.highest, std::to_string(processes * trials - 1));
  EXPECT_EQ(got.complete, n);
  EXPECT_EQ(got.studies, "1");
  EXPECT_EQ(got.unlabelled, "0");
}

TEST(SQLiteRunsTest, EightProcesses) {
  TempDir dir;
  run_workers(dir.file("eight.db"), 8, 50);
}

// The file lives on disk (the system's temporary directory), where every commit waits for the disk.
TEST(SQLiteRunsTest, ThirtyTwoProcessesOnDisk) {
  TempDir dir;
  run_workers(dir.file("thirty-two.db"), 32, 25);
}

}  // namespace
}  // namespace corvane
