// The redirect policy on its own: which answers are followed, what becomes of
// method, body and headers, where a chain ends. No server: the wire side of
// the same rules is in redirect_test.cpp.
#include "net/redirect_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sonavel {
namespace {

using Lines = std::vector<std::string>;

// These are caller headers with the four sensitive names spelled in three different cases, plus a
// plain header and a name-only "Accept;" line. kElsewhere is what should survive for another
// origin: the sensitive lines removed and the rest kept in order.
const Lines kCaller = {"Referer: http://a/x?secret=1",
                       "cookie: c=1",
                       "AUTHORIZATION: Basic eA==",
                       "Host: a",
                       "X-Keep: 1",
                       "Accept;"};
const Lines kElsewhere = {"X-Keep: 1", "Accept;"};
const Origin kFirstA{"http", "a", "80"};

// Builds the input for one answer. The hop just sent carried `sent` (all caller headers by
// default), while callerHeaders always holds the full kCaller, so a hop back to the first origin
// can get them again. `redirects` counts the redirects already followed.
RedirectInput Answer(std::string method, std::string url, std::string_view body,
                     std::int32_t status, std::string location, std::int32_t redirects = 0,
                     Lines sent = kCaller) {
  RedirectInput in;
  in.hop = RedirectHop{std::move(method), std::move(url), body, std::move(sent)};
  in.callerHeaders = kCaller;
  in.status = status;
  in.location = std::move(location);
  in.first = kFirstA;
  in.redirects = redirects;
  return in;
}

// The expected result of a followed redirect; failure and reason keep their defaults.
RedirectResult Follow(std::string method, std::string url, std::string_view body, Lines headers) {
  RedirectResult result;
  result.step = RedirectStep::kFollow;
  result.next = RedirectHop{std::move(method), std::move(url), body, std::move(headers)};
  return result;
}

// The cases also show the order of the checks. A 200 answer and an https-to-http target both end
// in Done even at redirects 10, so both are checked before the limit. Method matching is
// case-sensitive, so a lower-case "post" keeps its method and body after 302. A GET with a body
// keeps it after 302 and loses it after 303, and HEAD stays HEAD after both. The zero-byte target
// is built with an explicit length of 12 because the char-pointer constructor would stop at the
// zero.
TEST(RedirectPolicyTest, FollowsRedirectsByTheRules) {
  const struct {
    std::string name;
    RedirectInput in;
    RedirectResult want;
  } cases[] = {
      // Rule 1: only a 3xx answer with a Location goes on.
      {"200", Answer("GET", "http://a/x", "", 200, "http://a/y"), RedirectResult::Done()},
      {"302 without Location", Answer("GET", "http://a/x", "", 302, ""), RedirectResult::Done()},
      {"299", Answer("GET", "http://a/x", "", 299, "http://a/y"), RedirectResult::Done()},
      {"400", Answer("GET", "http://a/x", "", 400, "http://a/y"), RedirectResult::Done()},
      {"300", Answer("GET", "http://a/x", "", 300, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"304 with Location", Answer("GET", "http://a/x", "", 304, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      // Rule 5: the method and body after each status.
      {"POST 301", Answer("POST", "http://a/x", "k=1", 301, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"POST 302", Answer("POST", "http://a/x", "k=1", 302, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"POST 303", Answer("POST", "http://a/x", "k=1", 303, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"POST 307", Answer("POST", "http://a/x", "k=1", 307, "http://a/y"),
       Follow("POST", "http://a/y", "k=1", kCaller)},
      {"POST 308", Answer("POST", "http://a/x", "k=1", 308, "http://a/y"),
       Follow("POST", "http://a/y", "k=1", kCaller)},
      {"PUT 302", Answer("PUT", "http://a/x", "p", 302, "http://a/y"),
       Follow("PUT", "http://a/y", "p", kCaller)},
      {"PUT 303", Answer("PUT", "http://a/x", "p", 303, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"DELETE 303", Answer("DELETE", "http://a/x", "", 303, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"GET with a body 303", Answer("GET", "http://a/x", "g", 303, "http://a/y"),
       Follow("GET", "http://a/y", "", kCaller)},
      {"GET with a body 302", Answer("GET", "http://a/x", "g", 302, "http://a/y"),
       Follow("GET", "http://a/y", "g", kCaller)},
      {"HEAD 302", Answer("HEAD", "http://a/x", "", 302, "http://a/y"),
       Follow("HEAD", "http://a/y", "", kCaller)},
      {"HEAD 303", Answer("HEAD", "http://a/x", "", 303, "http://a/y"),
       Follow("HEAD", "http://a/y", "", kCaller)},
      {"lower-case post 302 stays", Answer("post", "http://a/x", "k", 302, "http://a/y"),
       Follow("post", "http://a/y", "k", kCaller)},
      // Rule 6: the caller's headers by origin.
      {"same origin, default port named", Answer("GET", "http://a/x", "", 302, "http://a:80/y"),
       Follow("GET", "http://a:80/y", "", kCaller)},
      {"same origin, any case", Answer("GET", "http://a/x", "", 302, "HTTP://A/y"),
       Follow("GET", "HTTP://A/y", "", kCaller)},
      {"other port", Answer("GET", "http://a/x", "", 302, "http://a:81/y"),
       Follow("GET", "http://a:81/y", "", kElsewhere)},
      {"other host", Answer("GET", "http://a/x", "", 302, "http://b/y"),
       Follow("GET", "http://b/y", "", kElsewhere)},
      {"other scheme, upgrade", Answer("GET", "http://a/x", "", 302, "https://a/y"),
       Follow("GET", "https://a/y", "", kElsewhere)},
      {"back to the first origin",
       Answer("GET", "http://b/y", "", 302, "http://a/z", 1, kElsewhere),
       Follow("GET", "http://a/z", "", kCaller)},
      {"on to a third origin", Answer("GET", "http://b/y", "", 307, "http://c/z", 1, kElsewhere),
       Follow("GET", "http://c/z", "", kElsewhere)},
      // Rule 2: never from https down to http.
      {"https to http", Answer("GET", "https://a/x", "", 302, "http://a/y"),
       RedirectResult::Done()},
      {"https to HTTP", Answer("GET", "https://a/x", "", 302, "HTTP://b/y"),
       RedirectResult::Done()},
      {"https to https", Answer("GET", "https://a/x", "", 302, "https://b/y"),
       Follow("GET", "https://b/y", "", kElsewhere)},
      // Rule 3: ten redirects are followed, the eleventh answer fails.
      {"tenth", Answer("GET", "http://a/x", "", 302, "http://a/y", 9),
       Follow("GET", "http://a/y", "", kCaller)},
      {"eleventh", Answer("GET", "http://a/x", "", 302, "http://a/y", 10),
       RedirectResult::Failed(RedirectFailure::kTooMany, "Stopped after 10 redirects")},
      {"eleventh but https to http", Answer("GET", "https://a/x", "", 302, "http://a/y", 10),
       RedirectResult::Done()},
      {"eleventh but 200", Answer("GET", "http://a/x", "", 200, "", 10), RedirectResult::Done()},
      // Rule 4: a target that would cut a line.
      {"CR LF", Answer("GET", "http://a/x", "", 302, "http://a/y\r\nX: 1"),
       RedirectResult::Failed(RedirectFailure::kBadTarget,
                              "The redirect target holds a line break")},
      {"LF", Answer("GET", "http://a/x", "", 302, "http://a/y\n"),
       RedirectResult::Failed(RedirectFailure::kBadTarget,
                              "The redirect target holds a line break")},
      {"zero byte", Answer("GET", "http://a/x", "", 302, std::string("http://a/y\0z", 12)),
       RedirectResult::Failed(RedirectFailure::kBadTarget,
                              "The redirect target holds a line break")},
      // A target that is not http or https is the transfer's to refuse.
      {"ftp", Answer("GET", "http://a/x", "", 302, "ftp://a/y"),
       Follow("GET", "ftp://a/y", "", kElsewhere)},
  };
  // Fields are compared one by one rather than as whole results, so a failure names the field that
  // differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RedirectResult got = NextHop(c.in);
    EXPECT_EQ(got.step, c.want.step);
    EXPECT_EQ(got.failure, c.want.failure);
    EXPECT_EQ(got.reason, c.want.reason);
    EXPECT_EQ(got.next.method, c.want.next.method);
    EXPECT_EQ(got.next.url, c.want.next.url);
    EXPECT_EQ(got.next.body, c.want.next.body);
    EXPECT_EQ(got.next.headers, c.want.next.headers);
  }
}

// With no known first origin, even a same-origin target loses the sensitive headers, because
// restoring them needs the first origin to match. An unparsable Location is still followed as
// given, but it never counts as a match.
TEST(RedirectPolicyTest, AnUnknownFirstOriginKeepsTheSensitiveHeadersBack) {
  RedirectInput in = Answer("GET", "http://a/x", "", 302, "http://a/y");
  in.first = std::nullopt;
  EXPECT_EQ(NextHop(in), Follow("GET", "http://a/y", "", kElsewhere));
  // Nor does an unparsable Location count as the first origin.
  in = Answer("GET", "http://a/x", "", 302, "http://[bad/y");
  EXPECT_EQ(NextHop(in), Follow("GET", "http://[bad/y", "", kElsewhere));
}

// Names are matched whole and in any case. Look-alikes such as X-Referer, Referer-X, Cookie2 and
// Hosts stay, while "referer;" and "COOKIE:" are dropped. An empty list stays empty.
TEST(RedirectPolicyTest, ForAnotherOriginKeepsTheRestInOrder) {
  const struct {
    Lines in;
    Lines want;
  } cases[] = {
      {{}, {}},
      {kCaller, kElsewhere},
      {{"X-Referer: 1", "Referer-X: 2", "Cookie2: 3", "Hosts: 4"},
       {"X-Referer: 1", "Referer-X: 2", "Cookie2: 3", "Hosts: 4"}},
      {{"referer;", "B: 1", "COOKIE: x", "A: 2"}, {"B: 1", "A: 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ForAnotherOrigin(c.in), c.want);
  }
}

}  // namespace
}  // namespace sonavel
