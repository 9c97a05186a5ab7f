#include "storage/lock_wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// One pause of a replayed wait: what the waiter asked for, and how long it took by the clock.
struct Pause {
  nanoseconds planned;
  nanoseconds took;
  bool restart_after = false;  // the lock changed hands after this pause
  nanoseconds work_after{0};  // work done after this pause, before the next wait
};

nanoseconds replay(const std::vector<Pause>& pauses) {
  WaitedTime::Clock::time_point now{};
  WaitedTime waited(now);
  for (const Pause& pause : pauses) {
    now += pause.took;
    (void)waited.test_count_at(pause.planned, now);
    if (pause.restart_after) waited.restart_at(now);
    now += pause.work_after;
    if (pause.work_after > nanoseconds(0)) waited.skip_at(now);
  }
  return waited.waited();
}

std::vector<Pause> repeated(int times, Pause pause) { return std::vector<Pause>(times, pause); }

std::vector<Pause> joined(std::vector<std::vector<Pause>> parts) {
  std::vector<Pause> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What a wait counts against its budget, over shapes of a wait: the clock's time while the waiter runs as
// asked or a little late, and at most the pause plus the slack for a stretch it could not run.
TEST(WaitedTimeTest, CountsTheClockButNotTheTimeTheWaiterCouldNotRun) {
  const nanoseconds slack = WaitedTime::kSlack;
  struct Case {
    const char* name;
    std::vector<Pause> pauses;
    nanoseconds want;
  };
  const Case cases[] = {
      {"not stopped: the clock's time", repeated(1000, {milliseconds(2), milliseconds(2) + nanoseconds(80'000)}),
       1000 * (milliseconds(2) + nanoseconds(80'000))},
      {"not stopped, past the budget: the budget ends as today", repeated(300, {milliseconds(250), milliseconds(251)}),
       300 * milliseconds(251)},
      {"a busy machine wakes the waiter late by less than the slack: all of it counts",
       repeated(50, {microseconds(500), milliseconds(60)}), 50 * milliseconds(60)},
      {"late by exactly the slack", {{milliseconds(1), milliseconds(1) + slack}}, milliseconds(1) + slack},
      {"stopped during a pause",
       {{milliseconds(2), seconds(5)}, {milliseconds(2), milliseconds(2)}},
       milliseconds(2) + slack + milliseconds(2)},
      {"stopped longer than the budget",
       joined({repeated(10, {milliseconds(100), milliseconds(100)}),
               {{milliseconds(100), seconds(65)}},
               repeated(10, {milliseconds(100), milliseconds(100)})}),
       20 * milliseconds(100) + milliseconds(100) + slack},
      {"several stops",
       {{milliseconds(1), seconds(30)}, {milliseconds(1), milliseconds(1)}, {milliseconds(4), seconds(70)}},
       milliseconds(1) + slack + milliseconds(1) + milliseconds(4) + slack},
      {"a stop, then the lock changes hands: counting starts anew",
       {{milliseconds(1), seconds(30), true}, {milliseconds(3), milliseconds(3)}},
       milliseconds(3)},
      {"work between two waits is no wait, however long",
       {{milliseconds(1), milliseconds(1), false, seconds(3)}, {milliseconds(2), milliseconds(2)}},
       milliseconds(3)},
      {"nothing planned: only the slack", {{nanoseconds(0), seconds(3)}}, slack},
      {"no pause yet", {}, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(c.pauses).count(), c.want.count());
  }
}

int g_hook_calls = 0;
Status counting_hook(nanoseconds) {
  ++g_hook_calls;
  return ok_status();
}
Status refusing_hook(nanoseconds) {
  ++g_hook_calls;
  return Error(ErrorKind::kStorageError, "interrupted");
}

class InterruptHookTest : public testing::Test {
 protected:
  InterruptHookTest() { g_hook_calls = 0; }
  ~InterruptHookTest() override { set_wait_interrupt_hook(nullptr); }
};

// The hook is asked once per kInterruptEvery of counted time (a short wait never asks it, and a lock that
// changes hands often does not keep a long wait from asking it), and its refusal is the wait's error.
TEST_F(InterruptHookTest, AskedOncePerStretchOfWaiting) {
  const nanoseconds every = WaitedTime::kInterruptEvery;
  struct Case {
    const char* name;
    std::vector<Pause> pauses;
    int want_calls;
  };
  const Case cases[] = {
      {"a short wait", repeated(10, {every / 20, every / 20}), 0},
      {"a long wait in small pauses", repeated(200, {every / 20, every / 20}), 10},
      {"the lock changing hands after every other pause", repeated(200, {every / 20, every / 20, true}), 10},
      {"a stop counts only its pause and the slack", {{every / 20, seconds(100)}}, 1},
  };
  set_wait_interrupt_hook(&counting_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_hook_calls = 0;
    WaitedTime::Clock::time_point now{};
    WaitedTime waited(now);
    for (const Pause& pause : c.pauses) {
      now += pause.took;
      (void)waited.test_count_at(pause.planned, now);
      if (pause.restart_after) waited.restart_at(now);
      EXPECT_TRUE(waited.interrupted().ok());
    }
    EXPECT_EQ(g_hook_calls, c.want_calls);
  }
}

std::vector<nanoseconds> g_stalls;
Status recording_hook(nanoseconds stalled) {
  g_stalls.push_back(stalled);
  return ok_status();
}

// The hook is told how long the wait has gone without progress: the time counted since the wait began, the
// lock last changed hands (restart) or what it guards last changed (progressed, or a probe that answers so).
TEST_F(InterruptHookTest, TheHookIsToldHowLongTheWaitWentWithoutProgress) {
  const nanoseconds every = WaitedTime::kInterruptEvery;
  enum class Then { kNothing, kRestart, kProgress };
  struct Case {
    const char* name;
    int pauses;  // each every / 2 long
    int event_after;  // the pause after which `then` happens (-1: none)
    Then then;
    std::vector<bool> probe;  // a probe's answers, asked as the hook is due; none: no probe
    std::vector<nanoseconds> want;
  };
  const Case cases[] = {
      {"no progress", 8, -1, Then::kNothing, {}, {every, 2 * every, 3 * every, 4 * every}},
      {"the lock changed hands", 8, 2, Then::kRestart, {}, {every, every / 2, 3 * every / 2, 5 * every / 2}},
      {"what it guards changed", 8, 2, Then::kProgress, {}, {every, every / 2, 3 * every / 2, 5 * every / 2}},
      {"a probe saw a change",
       8,
       -1,
       Then::kNothing,
       {false, true, false, false},
       {every, nanoseconds(0), every, 2 * every}},
      {"a probe saw none",
       8,
       -1,
       Then::kNothing,
       {false, false, false, false},
       {every, 2 * every, 3 * every, 4 * every}},
  };
  set_wait_interrupt_hook(&recording_hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_stalls.clear();
    WaitedTime::Clock::time_point now{};
    WaitedTime waited(now);
    std::size_t probed = 0;
    for (int i = 0; i < c.pauses; ++i) {
      now += every / 2;
      (void)waited.test_count_at(every / 2, now);
      if (i == c.event_after && c.then == Then::kRestart) waited.restart_at(now);
      if (i == c.event_after && c.then == Then::kProgress) waited.progressed();
      if (c.probe.empty()) {
        EXPECT_TRUE(waited.interrupted().ok());
      } else {
        EXPECT_TRUE(waited.interrupted([&] { return c.probe.at(probed++); }).ok());
      }
    }
    EXPECT_EQ(g_stalls, c.want);
    EXPECT_EQ(probed, c.probe.size()) << "a probe is asked only as the hook is due";
  }
}

TEST_F(InterruptHookTest, ARefusalEndsTheWaitWithItsError) {
  set_wait_interrupt_hook(&refusing_hook);
  WaitedTime::Clock::time_point now{};
  WaitedTime waited(now);
  (void)waited.test_count_at(milliseconds(50), now + milliseconds(50));
  EXPECT_TRUE(waited.interrupted().ok());
  (void)waited.test_count_at(milliseconds(50), now + milliseconds(100));
  const Status status = waited.interrupted();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "interrupted");
  EXPECT_EQ(g_hook_calls, 1);
}

TEST_F(InterruptHookTest, WithoutAHookAWaitGoesOn) {
  set_wait_interrupt_hook(nullptr);
  EXPECT_TRUE(wait_interrupted(nanoseconds(0)).ok());
  WaitedTime waited;
  (void)waited.test_count_at(seconds(1), WaitedTime::Clock::now() + seconds(1));
  EXPECT_TRUE(waited.interrupted().ok());
}

}  // namespace
}  // namespace corvane
