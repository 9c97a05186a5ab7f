// Who takes the journal's lock next: the pace of a waiter's tries.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/journal/file_lock.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The pauses a waiter takes over shapes of a wait, and whether it starves at the end: each look is '.' (the
// lock stayed with its holder) or 'c' (it changed hands), and each is followed by a pause, cut to what is
// left of the budget.
TEST(JournalWaitPaceTest, PausesFollowTheRule) {
  struct Case {
    const char* name;
    nanoseconds top;
    std::string looks;
    nanoseconds left;
    std::vector<double> last_pauses_ms;
    bool starving;
  };
  const nanoseconds a_lot = std::chrono::hours(1);
  // 1 + 2 + ... + 128 + 6 x 128 = 1023 ms of pauses: starving.
  const std::string starving(14, '.');
  const Case cases[] = {
      // One holder keeps the lock: the pause doubles to the top, and stays there.
      {"one_holder",
       JournalWaitPace::kFileTop,
       std::string(10, '.'),
       a_lot,
       {1, 2, 4, 8, 16, 32, 64, 128, 128, 128},
       false},
      // The link's waiters never starve: a program that keeps the link is tried as seldom as ever.
      {"the_link", JournalWaitPace::kLinkTop, std::string(11, '.') + "cc", a_lot, {512, 1000, 1000, 1000}, false},
      // The lock going round does not hasten a waiter that does not starve...
      {"going_round",
       JournalWaitPace::kFileTop,
       std::string(10, 'c'),
       a_lot,
       {1, 2, 4, 8, 16, 32, 64, 128, 128, 128},
       false},
      // ...but a starving one tries soon after each change of hands, and at least each millisecond while the
      // lock changed hands within the last second...
      {"starving_while_it_goes_round",
       JournalWaitPace::kFileTop,
       starving + "c..c.",
       a_lot,
       {0.1, 0.2, 0.4, 0.1, 0.2},
       true},
      {"starving_while_it_goes_round_slowly",
       JournalWaitPace::kFileTop,
       starving + "c" + std::string(6, '.'),
       a_lot,
       {0.1, 0.2, 0.4, 0.8, 1, 1, 1},
       true},
      // ...and past that second less and less often.
      {"starving_under_one_holder",
       JournalWaitPace::kFileTop,
       starving + "c" + std::string(1005, '.'),
       a_lot,
       {1, 1, 2, 4, 8},
       true},
      // 895 ms of pauses: not starving yet, so a change of hands does not hasten it; the pause after it makes
      // the waiter starve.
      {"short_of_starving", JournalWaitPace::kFileTop, std::string(13, '.') + "c", a_lot, {128, 128}, true},
      // No pause outlasts the budget.
      {"cut_at_the_budget", JournalWaitPace::kFileTop, std::string(4, '.'), milliseconds(3), {1, 2, 3, 3}, false},
      {"no_budget_left", JournalWaitPace::kLinkTop, ".", nanoseconds(0), {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalWaitPace pace(c.top, /*starves=*/c.top == JournalWaitPace::kFileTop);
    std::vector<nanoseconds> pauses;
    for (const char look : c.looks) {
      pace.looked(look == 'c');
      pauses.push_back(pace.next(c.left));
    }
    ASSERT_GE(pauses.size(), c.last_pauses_ms.size());
    std::vector<nanoseconds> expected;
    for (const double ms : c.last_pauses_ms) {
      expected.push_back(nanoseconds(static_cast<std::int64_t>(std::llround(ms * 1e6))));
    }
    EXPECT_EQ(std::vector<nanoseconds>(pauses.end() - static_cast<std::ptrdiff_t>(expected.size()), pauses.end()),
              expected);
    EXPECT_EQ(pace.starving(), c.starving);
  }
}

}  // namespace
}  // namespace corvane
