/*
 * Checks that the token store issues 64-digit lowercase hex tokens and accepts each one only until
 * its time to live ends. It must reject any string it did not issue, and past its capacity it
 * forgets the oldest token first. Every call is given an explicit time point, so expiry is tested
 * exactly and without waiting on a real clock.
 */
#include "service/token_store.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace sonavel::service {
namespace {

using std::chrono::seconds;
// The start point is one hour after the clock's epoch, so every time derived from it in these
// tests stays after the epoch.
const TokenStore::Clock::time_point kStart =
    TokenStore::Clock::time_point() + std::chrono::hours(1);

TEST(TokenStore, IssuesUnguessableHexTokens) {
  TokenStore store(seconds(60));
  std::set<std::string> seen;
  static const std::regex kHex("[0-9a-f]{64}");
  for (int i = 0; i < 200; ++i) {
    const std::string token = store.Issue(kStart).value_or("");
    SCOPED_TRACE(token);
    EXPECT_TRUE(std::regex_match(token, kHex));
    // All 200 tokens must differ from one another.
    EXPECT_TRUE(seen.insert(token).second);
  }
}

TEST(TokenStore, ValidUntilTheTimeToLiveRunsOut) {
  TokenStore store(seconds(60));
  const std::string token = store.Issue(kStart).value_or("");
  const struct {
    TokenStore::Clock::time_point at;
    bool want;
  } cases[] = {
      {kStart, true},
      {kStart + seconds(59), true},
      {kStart + seconds(60) - std::chrono::nanoseconds(1), true},
      {kStart + seconds(60), false},
      {kStart + seconds(61), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.at - kStart).count());
    EXPECT_EQ(store.IsValid(token, c.at), c.want);
  }
}

TEST(TokenStore, RejectsWhatItDidNotIssue) {
  TokenStore store(seconds(60));
  const std::string token = store.Issue(kStart).value_or("");
  std::string changed = token;
  // One hex digit is flipped, so the length and the alphabet stay valid.
  changed[10] = changed[10] == 'a' ? 'b' : 'a';
  const std::string cases[] = {"",          changed, token.substr(0, 63),
                               token + "0", "x",     std::string(64, '0')};
  for (const std::string& candidate : cases) {
    SCOPED_TRACE(candidate);
    EXPECT_FALSE(store.IsValid(candidate, kStart));
  }
  EXPECT_TRUE(store.IsValid(token, kStart));
}

TEST(TokenStore, DropsExpiredTokensAndForgetsTheOldestBeyondCapacity) {
  // A time to live of 10 s and room for 3 tokens.
  TokenStore store(seconds(10), 3);
  const std::string first = store.Issue(kStart).value_or("");
  const std::string second = store.Issue(kStart + seconds(1)).value_or("");
  const std::string third = store.Issue(kStart + seconds(2)).value_or("");
  const std::string fourth = store.Issue(kStart + seconds(3)).value_or("");
  // The fourth issue pushed out the first token, the oldest.
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.IsValid(first, kStart + seconds(3)));
  EXPECT_TRUE(store.IsValid(second, kStart + seconds(3)));
  EXPECT_TRUE(store.IsValid(fourth, kStart + seconds(3)));

  // The third token was issued at +2 s, so at +12 s it has just expired; the second, issued at +1
  // s, expired at +11 s.
  EXPECT_FALSE(store.IsValid(third, kStart + seconds(12)));
  // The size has dropped, so the validity check itself removed the expired entries.
  EXPECT_EQ(store.Size(), 1u);  // second and third expired and were dropped
  EXPECT_TRUE(store.IsValid(fourth, kStart + seconds(12)));
}

}  // namespace
}  // namespace sonavel::service
