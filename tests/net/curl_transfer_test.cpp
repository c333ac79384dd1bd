// The idle watch on a clock of the test's own: a transfer ends only when no
// byte moved and no socket stirred for the whole limit.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "net/curl_transfer.h"

namespace sonavel {
namespace {

using Clock = IdleWatch::Clock;

TEST(IdleWatchTest, EndsOnlyAfterTheLimitWithoutProgress) {
  struct Step {
    int atMs;          // when Next is called, from the start
    curl_off_t moved;  // bytes so far, -1 while connecting
    bool events;
    std::optional<int> want;  // the wait, or none: idle
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"still connecting is never idle", {{0, -1, false, 100}, {500, -1, false, 100}}},
      {"no progress for the limit",
       {{0, 10, false, 100}, {60, 10, false, 40}, {100, 10, false, {}}}},
      {"bytes moving reset the watch",
       {{0, 10, false, 100}, {90, 11, false, 100}, {180, 11, false, 10}}},
      {"socket events count as progress",
       {{0, 10, false, 100}, {90, 10, true, 100}, {189, 10, false, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    IdleWatch watch(Milliseconds(100), [&now] { return now; });
    ASSERT_TRUE(watch.On());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.atMs);
      now = Clock::time_point{} + Milliseconds(step.atMs);
      const std::optional<Milliseconds> wait =
          watch.Next(step.moved, step.events, Milliseconds(1000));
      if (step.want) {
        ASSERT_TRUE(wait.has_value());
        EXPECT_EQ(wait->count(), *step.want);
      } else {
        EXPECT_FALSE(wait.has_value());
      }
    }
  }
}

TEST(IdleWatchTest, WaitIsClampedAndZeroLimitIsOff) {
  Clock::time_point now{};
  IdleWatch watch(Milliseconds(5000), [&now] { return now; });
  EXPECT_EQ(watch.Next(0, false, Milliseconds(1000)), Milliseconds(1000));
  EXPECT_FALSE(IdleWatch(Milliseconds(0)).On());
  EXPECT_FALSE(IdleWatch(Milliseconds(-5)).On());
}

}  // namespace
}  // namespace sonavel
