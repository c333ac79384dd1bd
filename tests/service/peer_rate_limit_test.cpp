/*
 * Drives PeerRateLimit::Take with explicit time points offset from a default-constructed epoch, so
 * outcomes depend only on the offsets given and not on the wall clock. Each peer string gets its
 * own allowance: a burst that refills over the given period.
 */
#include "service/peer_rate_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace sonavel::test {
namespace {

using service::PeerRateLimit;
using std::chrono::seconds;

TEST(PeerRateLimit, EachPeerTakesItsBurstThenAtTheRate) {
  const PeerRateLimit::Clock::time_point t0{};
  // Trace: two are taken at 0 s and the third is refused, while ::1 has its own pair. Nothing has
  // refilled by 3 s; one has by 4 s. By 60 s the allowance is back to the burst of two, not more.
  PeerRateLimit limit(2, seconds(8));  // one every 4 s
  const struct {
    std::string peer;
    int after;  // seconds from t0
    bool want;
  } cases[] = {
      {"127.0.0.1", 0, true},   {"127.0.0.1", 0, true},  {"127.0.0.1", 0, false},
      {"::1", 0, true},         {"127.0.0.1", 3, false}, {"127.0.0.1", 4, true},
      {"127.0.0.1", 4, false},  {"127.0.0.1", 60, true}, {"127.0.0.1", 60, true},
      {"127.0.0.1", 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " at " + std::to_string(c.after) + " s");
    EXPECT_EQ(limit.Take(c.peer, t0 + seconds(c.after)), c.want);
  }
}

TEST(PeerRateLimit, ANewPeerIsRefusedWhileEveryTrackedOneIsBelowItsBurst) {
  const PeerRateLimit::Clock::time_point t0{};
  // Burst 1 over 10 s with room for two peers: a and b fill the table, so c is refused until a
  // bucket is full again at 10 s.
  PeerRateLimit limit(1, seconds(10), 2);
  EXPECT_TRUE(limit.Take("a", t0));
  EXPECT_TRUE(limit.Take("b", t0));
  EXPECT_FALSE(limit.Take("c", t0));
  // Once a's bucket has refilled, a is forgotten to make room.
  EXPECT_TRUE(limit.Take("c", t0 + seconds(10)));
  EXPECT_FALSE(limit.Take("c", t0 + seconds(10)));
}

}  // namespace
}  // namespace sonavel::test
