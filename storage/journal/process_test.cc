// Journals shared by processes: forked children with storages of their own or inherited from the
// parent, children reaching one journal through two names, a child killed while it appends, and a
// journal cut or replaced under a child that has read it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/random_sampler.h"
#include "core/study.h"
#include "storage/journal/file_backend.h"
#include "storage/journal/file_lock.h"
#include "storage/journal/storage.h"
#include "storage/journal/test_util.h"
#include "storage/test_processes.h"
#include "storage/trial_runs.h"

namespace corvane {
namespace {

using journal_testing::TempDir;
using test_processes::ChildProcess;
using test_processes::exit_code;
using test_processes::PipedChild;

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

// A linked data folder: workers reach one journal through its own name and through a link to it, each name
// with its own lock link. They must still take turns, and each must find its own records where they landed.
struct NameCase {
  const char* name;
  // Makes a second name for the journal at `path` and returns it; the journal's own name for none.
  std::function<std::string(const std::string& path, const TempDir& dir)> second_name;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class JournalTwoNamesTest : public testing::TestWithParam<NameCase> {};

constexpr int kLinkedTrialsEach = 100;

// Runs trials that each set two user attributes and tell a value made of the worker and its count, so
// that a trial missing a write of its own worker, or holding another's, shows.
int run_attributed_trials(const std::string& path, int worker) {
  SharedStorage storage = open_shared(path);
  if (!storage) return std::fprintf(stderr, "open failed\n"), 1;
  auto study = create_or_load(storage, 300 + worker);
  if (!study) return std::fprintf(stderr, "study: %s\n", study.error().to_string().c_str()), 1;
  for (int i = 0; i < kLinkedTrialsEach; ++i) {
    auto trial = study->ask();
    if (!trial) return std::fprintf(stderr, "ask: %s\n", trial.error().to_string().c_str()), 1;
    auto x = trial->suggest("x", FloatDistribution{-1, 1, std::nullopt, false});
    if (!x) return std::fprintf(stderr, "suggest: %s\n", x.error().to_string().c_str()), 1;
    for (auto [key, value] : {std::pair{"worker", worker}, std::pair{"i", i}}) {
      if (auto set = trial->set_user_attr(key, std::to_string(value)); !set) {
        return std::fprintf(stderr, "set_user_attr: %s\n", set.error().to_string().c_str()), 1;
      }
    }
    if (auto told = study->tell(trial->number(), TrialStateValues::complete({worker * 1000.0 + i})); !told) {
      return std::fprintf(stderr, "tell: %s\n", told.error().to_string().c_str()), 1;
    }
  }
  return 0;
}

TEST_P(JournalTwoNamesTest, WorkersOnBothNamesTakeTurnsAndKeepEveryWrite) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  journal_testing::write_file(path, "");
  const std::string other = GetParam().second_name(path, dir);
  run_children(kProcesses, [&](int k) { return run_attributed_trials(k % 2 ? other : path, k); });

  SharedStorage storage = open_shared(path);
  ASSERT_NE(storage, nullptr);
  auto guard = storage->write();
  const std::vector<PersistedStudy>& studies = **guard->get_studies();
  ASSERT_EQ(studies.size(), 1u);
  const TrialSlots& trials = **guard->get_trials(studies[0].study_id);
  ASSERT_EQ(trials.size(), static_cast<std::size_t>(kProcesses * kLinkedTrialsEach));
  std::set<std::pair<int, int>> told;
  for (std::size_t number = 0; number < trials.size(); ++number) {
    SCOPED_TRACE(number);
    ASSERT_TRUE(trials[number].has_value());
    const PersistedTrial& trial = *trials[number];
    EXPECT_EQ(trial.number, number);
    ASSERT_EQ(trial.state.state(), TrialState::kComplete);
    const auto worker = trial.attrs.find(AttrKey::user("worker"));
    const auto i = trial.attrs.find(AttrKey::user("i"));
    ASSERT_TRUE(worker != trial.attrs.end() && i != trial.attrs.end());
    const int w = std::stoi(worker->second), n = std::stoi(i->second);
    EXPECT_EQ(trial.state.values(), std::vector<double>{w * 1000.0 + n});
    EXPECT_EQ(trial.params.size(), 1u);
    EXPECT_TRUE(told.insert({w, n}).second) << "told twice: worker " << w << ", trial " << n;
  }
  EXPECT_EQ(told.size(), static_cast<std::size_t>(kProcesses * kLinkedTrialsEach));
}

std::string same_name(const std::string& path, const TempDir&) { return path; }
std::string symbolic_link(const std::string& path, const TempDir& dir) {
  std::filesystem::create_symlink(path, dir.file("linked.log"));
  return dir.file("linked.log");
}
std::string hard_link(const std::string& path, const TempDir& dir) {
  std::filesystem::create_hard_link(path, dir.file("linked.log"));
  return dir.file("linked.log");
}

const NameCase kNameCases[] = {{"one_name", same_name}, {"symbolic_link", symbolic_link}, {"hard_link", hard_link}};
INSTANTIATE_TEST_SUITE_P(Names, JournalTwoNamesTest, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& c) { return std::string(c.param.name); });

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

// Writes a journal of another study at `path` through a storage of its own, until the file is longer than
// `at_least` bytes: a writer that starts on the file after it was cut or replaced.
void write_another_journal(const std::string& path, std::uintmax_t at_least) {
  SharedStorage storage = open_shared(path);
  ASSERT_NE(storage, nullptr);
  auto study = create_study("another", storage, RandomSampler::seed_from_u64(9), kMinimize);
  ASSERT_TRUE(study.ok()) << study.error().to_string();
  while (std::filesystem::file_size(path) <= at_least) {
    auto trial = study->ask();
    ASSERT_TRUE(trial.ok()) << trial.error().to_string();
    ASSERT_TRUE(study->tell(trial->number(), TrialStateValues::complete({1.0})).ok());
  }
}

// logrotate's copytruncate, or a rename and a new file at the path, under a worker that has read the
// journal: its next operation must fail naming the path instead of writing into a journal that no longer
// holds what it read (its trial would be another's, its study gone), and it must append nothing there.
TEST(JournalProcessTest, AJournalCutOrReplacedUnderAWorkerFailsItsNextWrite) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> meanwhile;
    bool goes_on;  // the path still holds what the worker read, and more
  };
  const auto copytruncate = [](const std::string& p) {
    std::filesystem::copy_file(p, p + ".1");
    std::filesystem::resize_file(p, 0);
  };
  const auto rename_and_create = [](const std::string& p) {
    std::filesystem::rename(p, p + ".1");
    journal_testing::write_file(p, "");
  };
  const Case cases[] = {
      {"copytruncate", copytruncate, false},
      {"copytruncate_then_another_writer",
       [&](const std::string& p) {
         const auto read = std::filesystem::file_size(p);
         copytruncate(p);
         write_another_journal(p, read);
       },
       false},
      {"cut_to_its_first_line",
       [](const std::string& p) { std::filesystem::resize_file(p, journal_testing::read_file(p).find('\n') + 1); },
       false},
      {"renamed_and_created_anew", rename_and_create, false},
      {"renamed_and_created_anew_by_another_writer",
       [&](const std::string& p) {
         const auto read = std::filesystem::file_size(p);
         rename_and_create(p);
         write_another_journal(p, read);
       },
       false},
      {"replaced_by_a_copy_that_another_writer_went_on_with",
       [](const std::string& p) {
         std::filesystem::copy_file(p, p + ".new");
         {
           SharedStorage storage = open_shared(p + ".new");
           ASSERT_NE(storage, nullptr);
           auto study = load_study("shared", storage, RandomSampler::seed_from_u64(8));
           ASSERT_TRUE(study.ok());
           ASSERT_TRUE(study->ask().ok());
         }
         std::filesystem::rename(p + ".new", p);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("journal.log");
    const std::string message_path = dir.file("message");
    // Forked before the test opens anything: the worker reads the journal and works on it ('w'), waits
    // while the test does what the case does, then tries again ('d').
    PipedChild worker([&](int commands, int replies) {
      SharedStorage storage = open_shared(path);
      if (!storage) return 1;
      auto study = create_or_load(storage, 5);
      if (!study) return 1;
      for (int i = 0; i < 3; ++i) {
        auto trial = study->ask();
        if (!trial || !trial->set_user_attr("i", std::to_string(i)) ||
            !study->tell(trial->number(), TrialStateValues::complete({1.0 * i}))) {
          return 1;
        }
      }
      char command;
      if (::write(replies, "w", 1) != 1 || ::read(commands, &command, 1) != 1) return 1;
      // Two operations: the refusal must last, not only meet the first.
      std::string messages;
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto trial = study->ask();
        messages += (trial ? "asked " + std::to_string(trial->number()) : trial.error().to_string()) + "\n";
      }
      journal_testing::write_file(message_path, messages);
      return ::write(replies, "d", 1) == 1 ? 0 : 1;
    });
    ASSERT_EQ(worker.receive(), 'w') << "the worker failed before the journal changed";
    c.meanwhile(path);
    const std::string before = journal_testing::read_file(path);
    ASSERT_TRUE(worker.send('g'));
    ASSERT_EQ(worker.receive(), 'd') << "the worker failed after the journal changed";
    const std::vector<std::string> messages = journal_testing::lines_of(journal_testing::read_file(message_path));
    ASSERT_EQ(messages.size(), 2u);
    if (c.goes_on) {
      EXPECT_EQ(messages, (std::vector<std::string>{"asked 4", "asked 5"}));
      EXPECT_EQ(journal_testing::read_file(path).substr(0, before.size()), before);
      continue;
    }
    for (const std::string& message : messages) {
      EXPECT_EQ(
          message.rfind("StorageError: The journal \"" + path + "\" was cut or replaced since this process read it", 0),
          0u)
          << message;
    }
    EXPECT_EQ(journal_testing::read_file(path), before);  // not one line more
  }
}

// Trial 0 runs in R1; the test, as an operator, puts it back, and R2 starts it. Each of R1's writes is
// then refused with the text that says so, and R2's run completes with its own values.
TEST(JournalProcessTest, TheRunnerOfATrialStartedAgainInAnotherProcessIsRefused) {
  TempDir dir;
  const std::string path = dir.file("journal.log");
  const std::string outcomes_path = dir.file("outcomes");
  const FloatDistribution unit{0, 1, std::nullopt, false};
  auto exchange = [](int commands, int replies, char reply) {
    char command;
    return ::write(replies, &reply, 1) == 1 && ::read(commands, &command, 1) == 1;
  };
  // Both forked before the test opens anything.
  PipedChild r1([&](int commands, int replies) {
    SharedStorage storage = open_shared(path);
    if (!storage) return 1;
    auto study = create_or_load(storage, 1);
    if (!study) return 1;
    auto trial = study->ask();
    if (!trial || trial->number() != 0 || !trial->suggest("x", unit)) return 1;
    if (!exchange(commands, replies, 'r')) return 1;
    std::string outcomes;
    auto note = [&](const Status& status) { outcomes += (status ? "applied" : status.error().message()) + "\n"; };
    note(trial->set_user_attr("r1", "1"));
    auto y = trial->suggest("y", unit);
    note(y ? ok_status() : Status(y.error()));
    note(storage->write()->set_trial_intermediate_values(trial->trial_id(), {{1u, 0.5}}));
    auto told = study->tell(0, TrialStateValues::complete({1.0}));
    note(told ? ok_status() : Status(told.error()));
    journal_testing::write_file(outcomes_path, outcomes);
    return ::write(replies, "d", 1) == 1 ? 0 : 1;
  });
  PipedChild r2([&](int commands, int replies) {
    char command;
    if (::read(commands, &command, 1) != 1) return 1;
    SharedStorage storage = open_shared(path);
    if (!storage) return 1;
    auto study = create_or_load(storage, 2);
    if (!study || !storage->write()->set_trial_state_values(0, TrialStateValues::running())) return 1;
    if (!exchange(commands, replies, 'r')) return 1;
    if (Status set = storage->write()->set_trial_param(0, "y", unit, 0.75); !set) {
      return std::fprintf(stderr, "R2 param: %s\n", set.error().to_string().c_str()), 1;
    }
    if (auto told = study->tell(0, TrialStateValues::complete({2.0})); !told) {
      return std::fprintf(stderr, "R2 tell: %s\n", told.error().to_string().c_str()), 1;
    }
    return ::write(replies, "d", 1) == 1 ? 0 : 1;
  });
  ASSERT_EQ(r1.receive(), 'r') << "R1 did not start trial 0";
  {
    SharedStorage operator_storage = open_shared(path);
    ASSERT_NE(operator_storage, nullptr);
    ASSERT_TRUE(operator_storage->write()->set_trial_state_values(0, TrialStateValues::waiting()));
  }
  ASSERT_TRUE(r2.send('s'));
  ASSERT_EQ(r2.receive(), 'r') << "R2 did not start trial 0";
  ASSERT_TRUE(r1.send('w'));
  ASSERT_EQ(r1.receive(), 'd') << "R1 failed";
  const std::string refused = run_over(0, 0, 0, /*started_again=*/true).message();
  EXPECT_EQ(journal_testing::lines_of(journal_testing::read_file(outcomes_path)), std::vector<std::string>(4, refused));
  ASSERT_TRUE(r2.send('t'));
  ASSERT_EQ(r2.receive(), 'd') << "R2 failed";

  SharedStorage reader = open_shared(path);
  ASSERT_NE(reader, nullptr);
  const PersistedTrial& trial = **reader->write()->get_trial(0);
  EXPECT_EQ(trial.state, TrialStateValues::complete({2.0}));
  EXPECT_EQ(trial.params.at("y"), 0.75);
  EXPECT_TRUE(trial.attrs.empty());
  EXPECT_TRUE(trial.intermediate_values.empty());
}

}  // namespace
}  // namespace corvane
