// HttpRequest on its own: the object's contract where HttpAccess does not
// reach it.
#include "net/request.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "tests/support/loopback_server.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using test::HttpAnswer;
using test::LoopbackServer;
using test::RecordedRequest;

// The object can be built without arguments and moved without throwing, but never copied; a change
// to any of these breaks the build rather than a test run.
static_assert(std::is_default_constructible_v<HttpRequest>);
static_assert(std::is_nothrow_move_constructible_v<HttpRequest>);
static_assert(!std::is_copy_constructible_v<HttpRequest>);

// Every check runs on one object, so a refused call must leave it usable: the direct SetProxy near
// the end still succeeds after all the refusals.
TEST(HttpRequestTest, RefusesBadInput) {
  HttpRequest request;
  ASSERT_TRUE(request.IsValid());
  // An empty value and non-ASCII bytes in the value are accepted; an empty name, a space or colon
  // in the name, non-ASCII bytes in the name, or a CR or LF in the value are refused.
  const struct {
    Text name;
    Text value;
    bool want;
  } headers[] = {
      {"X-A", "1", true},    {"X-A", "", true},         {"", "1", false},
      {"X A", "1", false},   {"X:A", "1", false},       {"X-A", "1\r\nX-B: 2", false},
      {"X-A", "1\n", false}, {"X\xD5\xC5", "1", false}, {"X-A", "\xD5\xC5", true},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE("[" + h.name + "] [" + h.value + "]");
    EXPECT_EQ(request.SetRequestHeader(h.name, h.value), h.want);
  }
  EXPECT_FALSE(request.Open("GET", "http://127.0.0.1/", true));  // no asynchronous mode
  // A method with a space, an empty URL, an unknown option number and a named proxy without an
  // address are all refused.
  EXPECT_FALSE(request.Open("GE T", "http://127.0.0.1/"));
  EXPECT_FALSE(request.Open("GET", ""));
  EXPECT_FALSE(request.Option(99, 1));
  EXPECT_FALSE(request.SetProxy(HttpRequest::kProxyNamed, ""));
  EXPECT_TRUE(request.SetProxy(HttpRequest::kProxyDirect));
  // Nothing opened yet: nothing to send, nothing to read.
  EXPECT_FALSE(request.Send(Text()));
  // With no accepted Open, Send fails with kNotOpened and leaves status 0, an empty body and an
  // empty header string.
  EXPECT_EQ(request.Error(), HttpRequest::RequestError::kNotOpened);
  EXPECT_EQ(request.Status(), 0);
  EXPECT_TRUE(request.ResponseBody().empty());
  EXPECT_EQ(request.GetAllResponseHeaders(), "");
}

// A move leaves the source invalid; every later call on it fails, with status 0, a non-empty
// ErrorText and kNotOpened.
TEST(HttpRequestTest, MovedFromObjectFailsEverything) {
  HttpRequest first;
  HttpRequest second = std::move(first);
  EXPECT_TRUE(second.IsValid());
  EXPECT_FALSE(first.IsValid());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(first.SetTimeouts(1, 1, 1, 1));
  EXPECT_FALSE(first.Open("GET", "http://127.0.0.1/"));
  EXPECT_FALSE(first.Send(Bytes{}));
  EXPECT_EQ(first.Status(), 0);
  EXPECT_NE(first.ErrorText(), "");
  EXPECT_EQ(first.Error(), HttpRequest::RequestError::kNotOpened);
}

TEST(HttpRequestTest, ReusedObjectSendsEachRequestsOwnHeaders) {
  // The server answers with the request's target as its body, so each body shows which Open the
  // Send used.
  LoopbackServer server([](const RecordedRequest& r) { return HttpAnswer(200, {}, r.target); });
  HttpRequest request;
  ASSERT_TRUE(request.Open("GET", server.Url("/one")));
  ASSERT_TRUE(request.SetRequestHeader("X-One", "1"));
  ASSERT_TRUE(request.Send(Text()));
  EXPECT_EQ(ToText(request.ResponseBody()), "/one");

  ASSERT_TRUE(request.Open("POST", server.Url("/two")));
  ASSERT_TRUE(request.SetRequestHeader("X-Two", "2"));
  ASSERT_TRUE(request.Send(Text("body")));
  EXPECT_EQ(ToText(request.ResponseBody()), "/two");
  EXPECT_EQ(request.Status(), 200);

  const auto requests = server.ParsedRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Names(), (std::vector<std::string>{"Host", "X-One"}));
  // The second Open drops the X-One set for the first request; the POST body adds Content-Length
  // after the caller's lines, while the GET with an empty body sends none.
  EXPECT_EQ(requests[1].Names(), (std::vector<std::string>{"Host", "X-Two", "Content-Length"}));
  EXPECT_EQ(requests[1].body, "body");
}

// Nothing listens on the chosen port, so Send fails at connect time.
TEST(HttpRequestTest, FailureLeavesErrorTextAndNoResponse) {
  HttpRequest request;
  ASSERT_TRUE(request.Open(
      "GET", "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/?secret=1"));
  EXPECT_FALSE(request.Send(Text()));
  EXPECT_EQ(request.Status(), 0);
  EXPECT_NE(request.ErrorText(), "");
  // The URL's query string must not appear in ErrorText.
  EXPECT_FALSE(ContainsText(request.ErrorText(), "secret"));
  EXPECT_EQ(request.Error(), HttpRequest::RequestError::kConnect);
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

// After a successful exchange, a refused Open must forget the earlier URL, so the next Send fails
// instead of going to /first again.
TEST(HttpRequestTest, RefusedOpenSendsNothingAndDropsPendingHeaders) {
  LoopbackServer server(
      [](const test::RecordedRequest& r) { return HttpAnswer(200, {}, r.target); });
  HttpRequest request;
  ASSERT_TRUE(request.Open("GET", server.Url("/first")));
  ASSERT_TRUE(request.Send(Text()));
  // The second Open is refused: the Send must not go to /first again.
  EXPECT_FALSE(request.Open("GET", ""));
  // SetRequestHeader still succeeds with nothing opened, but the next successful Open must discard
  // that header.
  ASSERT_TRUE(request.SetRequestHeader("X-Stale", "1"));
  EXPECT_FALSE(request.Send(Text()));
  EXPECT_EQ(request.Status(), 0);
  EXPECT_EQ(request.Error(), HttpRequest::RequestError::kNotOpened);
  // Nor does the header left over reach the next request.
  ASSERT_TRUE(request.Open("GET", server.Url("/third")));
  ASSERT_TRUE(request.Send(Text()));
  EXPECT_EQ(request.Error(), HttpRequest::RequestError::kNone);
  const auto requests = server.ParsedRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/third");
  EXPECT_TRUE(requests[1].Values("X-Stale").empty());
}

}  // namespace
}  // namespace sonavel
