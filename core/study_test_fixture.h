// The study fixture shared by the study's tests: an in-memory storage that can be made to fail, a
// sampler that can be made to throw, a scripted trial queue, and a study over the three.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <limits>
#include <new>

#include "core/check.h"
#include "core/in_memory_storage.h"
#include "core/study.h"
#include "core/test_fakes.h"

namespace corvane::study_testing {

using testing_fakes::FakeSampler;
using testing_fakes::poison;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<Direction> kMin = {Direction::kMinimize};
const Distribution kX01 = FloatDistribution{0, 1, std::nullopt, false};
const std::string kStorageGuard = "Failed to acquire a storage guard: poisoned lock: another task failed inside";

// An in-memory storage whose get_trial and get_joint_search_space can be made to fail, like a busy
// database.
class FlakyStorage : public InMemoryStorage {
 public:
  using InMemoryStorage::InMemoryStorage;
  std::optional<Error> get_trial_error;
  std::optional<Error> joint_error;
  bool joint_faults = false;  // get_joint_search_space trips an internal fault, under the storage lock
  Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) override {
    if (get_trial_error) return *get_trial_error;
    return InMemoryStorage::get_trial(trial_id);
  }
  Result<SearchSpace> get_joint_search_space(std::uint32_t study_id) override {
    if (joint_error) return *joint_error;
    CORVANE_CHECK(!joint_faults, "the search space is broken");
    return InMemoryStorage::get_joint_search_space(study_id);
  }
};

// A sampler whose calls can be made to throw, as an internal fault or running out of memory does.
class ThrowingSampler : public FakeSampler {
 public:
  std::function<void()> in_before;  // run first in before_trial
  std::function<void()> in_joint;  // run first in sample_joint
  std::function<void()> in_after;  // run first in after_trial
  Status before_trial(const SamplerContext& context, SharedStorage storage) override {
    if (in_before) in_before();
    return FakeSampler::before_trial(context, std::move(storage));
  }
  Result<ParamValues> sample_joint(const SamplerContext& context, SharedStorage storage,
                                   const SearchSpace& space) override {
    if (in_joint) in_joint();
    return FakeSampler::sample_joint(context, std::move(storage), space);
  }
  Status after_trial(const SamplerContext& context, SharedStorage storage, const TrialStateValues& state) override {
    if (in_after) in_after();
    return FakeSampler::after_trial(context, std::move(storage), state);
  }
};

[[noreturn]] void trip(const char* message) { CORVANE_CHECK(false, message); }

// A first-in, first-out queue the test can look into and make fail.
class ScriptedQueue : public TrialQueue {
 public:
  std::deque<std::uint32_t> ids;
  std::optional<Error> enqueue_error;
  std::optional<Error> dequeue_error;
  std::function<void()> on_enqueue;  // runs first in each enqueue
  Status enqueue(std::uint32_t id) override {
    if (on_enqueue) on_enqueue();
    if (enqueue_error) return *enqueue_error;
    ids.push_back(id);
    return ok_status();
  }
  Result<std::uint32_t> dequeue() override {
    if (dequeue_error) return *dequeue_error;
    if (ids.empty()) return Error(ErrorKind::kTrialQueueEmpty);
    std::uint32_t id = ids.front();
    ids.pop_front();
    return id;
  }
};

template <typename T>
const Error& error_of(const Result<T>& r) {
  EXPECT_FALSE(r.ok());
  static const Error kNone(ErrorKind::kUnexpected, "<no error>");
  return r ? kNone : r.error();
}

class StudyTest : public ::testing::Test {
 protected:
  StudyTest() : study_(make_study("s", kMin)) {}

  Study make_study(const char* name, std::vector<Direction> directions) {
    auto study = create_study(name, storage_, sampler_, std::move(directions));
    EXPECT_TRUE(study) << study.error().to_string();
    study->set_trial_queue(queue_handle_);
    return std::move(*study);
  }
  PersistedTrial stored(std::uint32_t trial_id) { return **storage_->write()->get_trial(trial_id); }
  std::size_t n_trials() { return (**storage_->write()->get_trials(study_.study_id())).size(); }
  // Enqueues a trial and returns its id.
  std::uint32_t enqueue(const FixedParams& params = {}, const std::optional<AttrMap>& attrs = std::nullopt) {
    EXPECT_TRUE(study_.enqueue_trial(params, attrs));
    return queue_->ids.back();
  }
  std::deque<std::uint32_t> ids(std::initializer_list<std::uint32_t> list) { return list; }

  FlakyStorage* flaky_ = new FlakyStorage(/*apply_discard=*/true);  // owned by storage_
  SharedStorage storage_ = std::make_shared<RwLock<Storage>>(std::unique_ptr<Storage>(flaky_));
  ScriptedQueue* queue_ = new ScriptedQueue;  // owned by queue_handle_
  SharedTrialQueue queue_handle_ = std::make_shared<RwLock<TrialQueue>>(std::unique_ptr<TrialQueue>(queue_));
  std::shared_ptr<FakeSampler> sampler_ = std::make_shared<FakeSampler>();
  Study study_;
};

}  // namespace corvane::study_testing
