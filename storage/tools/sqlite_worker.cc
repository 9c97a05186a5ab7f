// A worker process over an SQLite file, for the tests that run many processes on one file:
//   sqlite_worker optimize DB STUDY N SEED     create or load STUDY, run N random-sampler trials
//   sqlite_worker enqueue DB NAMESPACE FIRST COUNT   queue the ids FIRST .. FIRST+COUNT-1
//   sqlite_worker drain DB NAMESPACE           dequeue until empty, one id per line
// Exits 0, or prints the error's display text on standard error and exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/random_sampler.h"
#include "core/study.h"
#include "storage/sqlite3/storage.h"
#include "storage/sqlite3/trial_queue.h"
#include "storage/tools/worker_trial.h"

namespace corvane {
namespace {

int fail(const Error& error) {
  std::fprintf(stderr, "%s\n", error.to_string().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: sqlite_worker optimize DB STUDY N SEED\n"
               "       sqlite_worker enqueue DB NAMESPACE FIRST COUNT\n"
               "       sqlite_worker drain DB NAMESPACE\n");
  return 2;
}

// The study of that name: created with one minimised objective, or loaded when another process created
// it first.
Result<Study> create_or_load(const std::string& name, SharedStorage storage, SharedSampler sampler) {
  auto created = create_study(name, storage, sampler, {Direction::kMinimize});
  if (created || created.error().kind() != ErrorKind::kDuplicatedStudy) return created;
  return load_study(name, std::move(storage), std::move(sampler));
}

int optimize(const std::string& db, const std::string& name, unsigned long trials, unsigned long long seed) {
  auto storage = open_sqlite3_storage(db, true, false);
  if (!storage) return fail(storage.error());
  auto study = create_or_load(name, *storage, RandomSampler::seed_from_u64(seed));
  if (!study) return fail(study.error());
  for (unsigned long i = 0; i < trials; ++i) {
    if (auto status = tools::run_worker_trial(*study); !status) return fail(status.error());
  }
  return 0;
}

int enqueue(const std::string& db, const std::string& name, unsigned long first, unsigned long count) {
  auto queue = SQLite3TrialQueue::open(db, name);
  if (!queue) return fail(queue.error());
  for (unsigned long id = first; id < first + count; ++id) {
    if (auto status = (*queue)->enqueue(static_cast<std::uint32_t>(id)); !status) return fail(status.error());
  }
  return 0;
}

int drain(const std::string& db, const std::string& name) {
  auto queue = SQLite3TrialQueue::open(db, name);
  if (!queue) return fail(queue.error());
  for (;;) {
    auto id = (*queue)->dequeue();
    if (!id) {
      if (id.error().kind() == ErrorKind::kTrialQueueEmpty) return 0;
      return fail(id.error());
    }
    std::printf("%u\n", *id);
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "optimize" && argc == 6) {
    return corvane::optimize(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10));
  }
  if (command == "enqueue" && argc == 6) {
    return corvane::enqueue(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10));
  }
  if (command == "drain" && argc == 4) return corvane::drain(argv[2], argv[3]);
  return corvane::usage();
}
