/*
 * Checks the in-memory queue's order and its empty case: a fresh queue fails with
 * kTrialQueueEmpty, ids enqueued as 3, 1, 3 come back in that order with the repeat kept, and a
 * drained queue fails again.
 */
#include "core/trial_queue.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(InMemoryTrialQueueTest, FirstInFirstOutWithRepeats) {
  InMemoryTrialQueue queue;
  auto empty = queue.dequeue();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::kTrialQueueEmpty);
  EXPECT_EQ(empty.error().message(), "");
  for (std::uint32_t id : {3u, 1u, 3u}) ASSERT_TRUE(queue.enqueue(id));
  for (std::uint32_t want : {3u, 1u, 3u}) {
    auto id = queue.dequeue();
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, want);
  }
  auto drained = queue.dequeue();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), ErrorKind::kTrialQueueEmpty);
}

}  // namespace
}  // namespace corvane
