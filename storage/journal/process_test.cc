// Journals shared by processes: forked children with storages of their own or inherited from the
// parent, and a child killed while it appends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "core/random_sampler.h"
#include "core/study.h"
#include "storage/journal/file_backend.h"
#include "storage/journal/file_lock.h"
#include "storage/journal/storage.h"
#include "storage/journal/test_util.h"
#include "storage/test_processes.h"

namespace corvane {
namespace {

using journal_testing::TempDir;
using testing_fakes::ChildProcess;
using testing_fakes::exit_code;

constexpr int kProcesses = 8;
constexpr int kTrialsEach = 50;
const std::vector<Direction> kMinimize = {Direction::kMinimize};

SharedStorage open_shared(const std::string& path) {
  auto backend = JournalFileBackend::open(path);
  if (!backend) return nullptr;
  auto storage = JournalStorage::new_with_options(std::move(*backend), false);
  if (!storage) return nullptr;
  return std::make_shared<RwLock<Storage>>(std::move(*storage));
}

// Creates the study, or loads it when another process created it first.
Result<Study> create_or_load(const SharedStorage& storage, std::uint64_t seed) {
  auto sampler = RandomSampler::seed_from_u64(seed);
  auto created = create_study("shared", storage, sampler, kMinimize);
  if (created || created.error().kind() != ErrorKind::kDuplicatedStudy) return created;
  return load_study("shared", storage, sampler);
}

// Runs trials with a float and an integer parameter; 0 on success, else reports and returns 1.
int run_trials(const SharedStorage& storage, std::uint64_t seed) {
  auto study = create_or_load(storage, seed);
  if (!study) {
    std::fprintf(stderr, "study: %s\n", study.error().to_string().c_str());
    return 1;
  }
  for (int i = 0; i < kTrialsEach; ++i) {
    auto trial = study->ask();
    if (!trial) return std::fprintf(stderr, "ask: %s\n", trial.error().to_string().c_str()), 1;
    auto x = trial->suggest("x", FloatDistribution{-1, 1, std::nullopt, false});
    auto n = trial->suggest("n", IntDistribution{0, 10, 1, false});
    if (!x || !n) return std::fprintf(stderr, "suggest failed\n"), 1;
    if (auto told = study->tell(trial->number(), TrialStateValues::complete({*x * *x + *n})); !told) {
      return std::fprintf(stderr, "tell: %s\n", told.error().to_string().c_str()), 1;
    }
  }
  return 0;
}

// Forks `n` children running `body(k)`; fails the test when one exits otherwise than with 0.
template <typename Body>
void run_children(int n, Body body) {
  std::vector<ChildProcess> children;
  for (int k = 0; k < n; ++k) children.push_back(ChildProcess::fork([&body, k] { return body(k); }));
  for (ChildProcess& child : children) {
    const int status = child.wait();
    EXPECT_EQ(exit_code(status), 0) << "child status " << status;
  }
}

void expect_one_complete_study(const std::string& path, const TempDir& dir) {
  SharedStorage storage = open_shared(path);
  ASSERT_NE(storage, nullptr);
  auto guard = storage->write();
  const std::vector<PersistedStudy>& studies = **guard->get_studies();
  ASSERT_EQ(studies.size(), 1u);
  const TrialSlots& trials = **guard->get_trials(studies[0].study_id);
  ASSERT_EQ(trials.size(), static_cast<std::size_t>(kProcesses * kTrialsEach));
  for (std::size_t number = 0; number < trials.size(); ++number) {
    ASSERT_TRUE(trials[number].has_value());
    EXPECT_EQ(trials[number]->number, number);
    EXPECT_EQ(trials[number]->state.state(), TrialState::kComplete) << number;
    EXPECT_EQ(trials[number]->params.size(), 2u) << number;
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"journal.log"});  // no ".lock", no ".rename"
}

TEST(JournalProcessTest, ProcessesWithStoragesOfTheirOwn) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  run_children(kProcesses, [&](int k) {
    SharedStorage storage = open_shared(path);
    return storage ? run_trials(storage, 100 + k) : 1;
  });
  expect_one_complete_study(path, dir);
}

// Python's multiprocessing forks a process that already holds a storage; each child must still write
// as a worker of its own, or it could be handed another child's new trial.
TEST(JournalProcessTest, ProcessesForkedFromOneStorage) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  SharedStorage storage = open_shared(path);
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(create_or_load(storage, 1).ok());
  run_children(kProcesses, [&](int k) { return run_trials(storage, 200 + k); });
  expect_one_complete_study(path, dir);
}

// A child killed at a random moment of its appends, possibly holding the lock or half way through a
// line: the journal stays readable and the next append goes through once the link is stale.
TEST(JournalProcessTest, AChildKilledWhileAppending) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    ChildProcess child = ChildProcess::fork([&]() -> int {
      auto backend = JournalFileBackend::open(path);
      std::string pad(static_cast<std::size_t>(4000 + round * 1000), 'x');
      while (true) {
        JournalLog log(JournalOpCode::kSetStudyUserAttr, "child");
        log.set_field("study_id", "0");
        log.set_field("pad", "\"" + pad + "\"");
        (void)(*backend)->append_logs(std::vector{log, log});
      }
    });
    ASSERT_GT(child.pid(), 0);
    usleep(std::uniform_int_distribution<useconds_t>(2000, 30000)(random));
    const int status = child.kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    auto backend =
        JournalFileBackend::open(path, std::make_unique<JournalFileSymlinkLock>(path, std::chrono::milliseconds(50)));
    ASSERT_TRUE(backend.ok());
    auto storage = JournalStorage::new_with_options(std::move(*backend), false);
    ASSERT_TRUE(storage.ok()) << "round " << round << ": " << storage.error().to_string();
    auto study = (*storage)->create_new_study("after kill " + std::to_string(round), kMinimize);
    ASSERT_TRUE(study.ok()) << "round " << round << ": " << study.error().to_string();
    EXPECT_EQ((*study)->study_id, static_cast<std::uint32_t>(round));
  }
  EXPECT_TRUE(open_shared(path) != nullptr);
}

}  // namespace
}  // namespace corvane
