// HttpAccess against a recording server on loopback: what goes on the wire
// and what comes back.
#include "net/http_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/scope_guard.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using test::AnswerHandler;
using test::HttpAnswer;
using test::LoopbackServer;
using test::RawAnswer;
using test::RecordedRequest;
using Lines = std::vector<std::string>;

// The default User-Agent line, written exactly as the server must receive it; DefaultLines and the
// expected ExtraHeaders texts both reuse it, so a change to the routine's default shows up in
// every header comparison.
constexpr const char* kUa = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// The handler captures status, headers and body by value, so it stays valid after this call
// returns. Each request gets the same answer. The expected response headers in these tests end
// with Content-Length and Connection: close, which are not among the lines passed here.
AnswerHandler Answer(int status, Lines headers, std::string body) {
  return [=](const RecordedRequest&) { return HttpAnswer(status, headers, body); };
}

// Every expected header list starts with this line, because the client puts Host first and the
// port differs on each run.
std::string Host(const LoopbackServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.Port());
}

// The default lines the routine adds for `url`, as they reach the server.
Lines DefaultLines(const std::string& url) {
  // The order is part of the contract: tests compare whole vectors, so a reordered default line
  // fails even if the set is the same.
  return {"Accept: */*", "Referer: " + url, "Accept-Language: zh-cn", kUa};
}

// Takes the first list by value and appends to it, so expected lists can be built as Host, then
// extras, then defaults without touching the caller's copies.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The query and its percent escape reach the request line unchanged. ResponseHeaders holds the
// header lines joined by CRLF, with no status line and no trailing CRLF.
TEST(HttpAccessTest, SendsExactlyTheDefaultHeadersInOrder) {
  LoopbackServer server(Answer(200, {"Content-Type: text/plain"}, "hello"));
  const std::string url = server.Url("/path?token=1&x=%20");
  Text headers;
  std::int32_t status = -1;
  const Bytes body = HttpAccess(url, {.ResponseHeaders = &headers, .StatusCode = &status});

  EXPECT_EQ(ToText(body), "hello");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(headers, "Content-Type: text/plain\r\nContent-Length: 5\r\nConnection: close");
  const auto requests = server.ParsedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /path?token=1&x=%20 HTTP/1.1");
  // Host is the client's; nothing else of libcurl's own (no Accept, Expect,
  // User-Agent or Content-Type of its making).
  EXPECT_EQ(requests[0].headerLines, Concat({Host(server)}, DefaultLines(url)));
  EXPECT_EQ(requests[0].body, "");
}

// ExtraHeaders is read and then written back. The caller's text stays verbatim, followed by CRLF
// and whichever default lines the routine added. A default is left out when its name already
// occurs in the extras.
TEST(HttpAccessTest, ExtraHeadersAreSentAndWrittenBack) {
  LoopbackServer server(Answer(204, {}, ""));
  const std::string url = server.Url("/h");
  const Text ua = kUa;
  const struct {
    Text extra;
    Lines wantSent;  // after Host
    // wantAfter shows that the extras text is never cleaned. When it already ends in CRLF, another
    // CRLF still comes before the appended defaults, which gives the blank line seen in the fifth
    // case.
    Text wantAfter;
  } cases[] = {
      {"X-A:  1  ", Concat({"X-A: 1"}, DefaultLines(url)),
       "X-A:  1  \r\nAccept: */*\r\nReferer: " + url + "\r\nAccept-Language: zh-cn\r\n" + ua},
      // Lower-case accept does not count; X-Accept does (a plain substring test).
      {"accept: text/html", Concat({"accept: text/html"}, DefaultLines(url)),
       "accept: text/html\r\nAccept: */*\r\nReferer: " + url + "\r\nAccept-Language: zh-cn\r\n" +
           ua},
      {"X-Accept: 1",
       {"X-Accept: 1", "Referer: " + url, "Accept-Language: zh-cn", kUa},
       "X-Accept: 1\r\nReferer: " + url + "\r\nAccept-Language: zh-cn\r\n" + ua},
      // A tab after the colon stays in the value; colons after the first stay.
      {"X-T:\tv\r\nX-U: http://h:1/a", Concat({"X-T: \tv", "X-U: http://h:1/a"}, DefaultLines(url)),
       "X-T:\tv\r\nX-U: http://h:1/a\r\nAccept: */*\r\nReferer: " + url +
           "\r\nAccept-Language: zh-cn\r\n" + ua},
      // Empty pieces and lines without a name are skipped; a line break
      // inside a value is refused, not smuggled onto the wire.
      {"X-A: 1\r\n\r\nbroken\r\n: novalue\r\nX-B: 2\nX-C: 3\r\nUser-Agent: me\r\n",
       {"X-A: 1", "User-Agent: me", "Accept: */*", "Referer: " + url, "Accept-Language: zh-cn"},
       "X-A: 1\r\n\r\nbroken\r\n: novalue\r\nX-B: 2\nX-C: 3\r\nUser-Agent: me\r\n\r\nAccept: "
       "*/*\r\nReferer: " +
           url + "\r\nAccept-Language: zh-cn"},
      // An empty value goes out as an empty header.
      {"X-Empty:", Concat({"X-Empty:"}, DefaultLines(url)),
       "X-Empty:\r\nAccept: */*\r\nReferer: " + url + "\r\nAccept-Language: zh-cn\r\n" + ua},
  };
  // The server keeps every request it has seen. The running count checks that each case added
  // exactly one, and only the newest one is examined.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.extra + "]");
    // A fresh copy per case, because the call appends to it.
    Text extra = c.extra;
    std::int32_t status = 0;
    HttpAccess(url, {.ExtraHeaders = &extra, .StatusCode = &status});
    EXPECT_EQ(status, 204);
    EXPECT_EQ(extra, c.wantAfter);
    const auto requests = server.ParsedRequests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().headerLines, Concat({Host(server)}, c.wantSent));
  }
}

// The method numbers follow the expected request lines: 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5
// DELETE, 6 TRACE, 7 CONNECT. The out-of-range values -1 and 8 fall back to GET.
TEST(HttpAccessTest, MethodsAndBodies) {
  LoopbackServer server(Answer(200, {}, "ok"));
  const std::string url = server.Url("/m");
  const struct {
    std::int32_t method;
    Text postText;
    Bytes postBytes;
    Text wantLine;
    // Only POST gets the form Content-Type. POST and PUT send Content-Length even for an empty
    // body, while GET and DELETE send it only when there is text.
    Lines wantAfterDefaults;  // lines after the four default ones
    std::string wantBody;
  } cases[] = {
      {0, "", {}, "GET /m HTTP/1.1", {}, ""},
      {-1, "", {}, "GET /m HTTP/1.1", {}, ""},
      {8, "", {}, "GET /m HTTP/1.1", {}, ""},
      // A GET with a text body sends it.
      {0, "x=1", {}, "GET /m HTTP/1.1", {"Content-Length: 3"}, "x=1"},
      {1,
       "x=1",
       {},
       "POST /m HTTP/1.1",
       {"Content-Type: application/x-www-form-urlencoded", "Content-Length: 3"},
       "x=1"},
      {1,
       "",
       {},
       "POST /m HTTP/1.1",
       {"Content-Type: application/x-www-form-urlencoded", "Content-Length: 0"},
       ""},
      // PostBytes wins over PostText, zero bytes included.
      {1,
       "text",
       {'a', 0, 'b'},
       "POST /m HTTP/1.1",
       {"Content-Type: application/x-www-form-urlencoded", "Content-Length: 3"},
       std::string("a\0b", 3)},
      // PUT never gets a Content-Type of anyone's making.
      {3, "put", {}, "PUT /m HTTP/1.1", {"Content-Length: 3"}, "put"},
      {3, "", {}, "PUT /m HTTP/1.1", {"Content-Length: 0"}, ""},
      {4, "", {}, "OPTIONS /m HTTP/1.1", {}, ""},
      {5, "", {}, "DELETE /m HTTP/1.1", {}, ""},
      {5, "d", {}, "DELETE /m HTTP/1.1", {"Content-Length: 1"}, "d"},
      {6, "", {}, "TRACE /m HTTP/1.1", {}, ""},
      {7, "", {}, "CONNECT /m HTTP/1.1", {}, ""},
      // HEAD sends no body, even when given one.
      {2, "ignored", {}, "HEAD /m HTTP/1.1", {}, ""},
  };
  // Counts the requests the server should hold, one per case.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantLine + " with [" + c.postText + "]");
    std::int32_t status = 0;
    const Bytes body = HttpAccess(url, {.Method = c.method,
                                        .PostText = c.postText,
                                        .StatusCode = &status,
                                        .PostBytes = c.postBytes});
    EXPECT_EQ(status, 200);
    // HEAD gets an empty body even though the handler answers "ok".
    EXPECT_EQ(ToText(body), c.method == 2 ? "" : "ok");
    const auto requests = server.ParsedRequests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().requestLine, c.wantLine);
    EXPECT_EQ(requests.back().headerLines,
              Concat(Concat({Host(server)}, DefaultLines(url)), c.wantAfterDefaults));
    EXPECT_EQ(requests.back().body, c.wantBody);
  }
}

// If the routine waited for the 100 announced bytes, it would sit on an open connection. The
// 3-second limit keeps such a wait from hanging the test, and the expected status 200 proves the
// call returned on the headers.
TEST(HttpAccessTest, HeadDoesNotWaitForTheBody) {
  // The answer announces 100 bytes and keeps the connection open.
  LoopbackServer server([](const RecordedRequest&) {
    return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-H: 1\r\n\r\n", false};
  });
  Text headers;
  std::int32_t status = 0;
  const Bytes body = HttpAccess(
      server.Url("/head"),
      {.Method = 2, .ResponseHeaders = &headers, .StatusCode = &status, .TimeoutSeconds = 3});
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.empty());
  // The announced Content-Length stays in the headers although no body arrived.
  EXPECT_EQ(headers, "Content-Length: 100\r\nX-H: 1");
}

TEST(HttpAccessTest, BinaryBodyComesBackWhole) {
  // The explicit length of 11 keeps the embedded zero bytes, which would otherwise end the literal
  // early.
  const std::string payload("\x00\x01\xFF\x80zero\x00end", 11);
  LoopbackServer server(Answer(200, {"Content-Type: audio/mp3"}, payload));
  const Bytes body = HttpAccess(server.Url("/bin"));
  // Comparing as std::string checks every byte, zeros and high values included.
  EXPECT_EQ(std::string(body.begin(), body.end()), payload);
}

// A non-empty CookiesSent goes out as one Cookie line right after Host. An empty text and a null
// pointer both send no Cookie line. Merging is off, so the sent text is left as given.
TEST(HttpAccessTest, CookiesSent) {
  LoopbackServer server(Answer(200, {}, ""));
  const std::string url = server.Url("/c");
  const struct {
    std::optional<Text> sent;
    Lines wantBeforeDefaults;  // after Host
  } cases[] = {
      {"a=1; b=2", {"Cookie: a=1; b=2"}},
      {"", {}},
      {std::nullopt, {}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("(absent)"));
    // A local copy, because with merging on the routine may write into it.
    Text sent = c.sent.value_or("");
    HttpAccess(url, {.CookiesSent = c.sent ? &sent : nullptr, .AutoMergeCookies = false});
    const auto requests = server.ParsedRequests();
    ASSERT_EQ(requests.size(), ++seen);
    EXPECT_EQ(requests.back().headerLines,
              Concat(Concat({Host(server)}, c.wantBeforeDefaults), DefaultLines(url)));
  }
}

// Set-Cookie is matched in any letter case, and each line gives only its part before the first
// ";". The pieces are joined with "; ". A Set-Cookie2 line comes back whole as one piece, and
// X-Other is ignored. The expected ResponseHeaders show all three cookie names as Set-Cookie.
TEST(HttpAccessTest, ReceivedCookiesFromEveryCaseOfSetCookie) {
  LoopbackServer server(Answer(200,
                               {"Set-Cookie: a=1; Path=/", "set-cookie: b=2",
                                "SET-COOKIE:c=3;HttpOnly", "Set-Cookie2: d=4", "X-Other: 5"},
                               ""));
  Text headers;
  Text received;
  HttpAccess(server.Url("/"), {.CookiesReceived = &received, .ResponseHeaders = &headers});
  EXPECT_EQ(received, "a=1; b=2; c=3; Set-Cookie2: d=4");
  EXPECT_EQ(headers,
            "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nSet-Cookie:c=3;HttpOnly\r\n"
            "Set-Cookie2: d=4\r\nX-Other: 5\r\nContent-Length: 0\r\nConnection: close");
}

// Worked case: sent "a=1; b=2" with received b=3, c=deleted and b=3. The "deleted" cookie and the
// repeated b=3 are dropped, and received names come first. b=3 replaces b=2, and a=1 is kept,
// giving "b=3; a=1" in both outputs.
TEST(HttpAccessTest, MergesCookiesThroughTheRoutine) {
  LoopbackServer server(
      Answer(200, {"Set-Cookie: b=3; Path=/", "Set-Cookie: c=deleted", "Set-Cookie: b=3"}, ""));
  const std::string url = server.Url("/");
  const struct {
    std::optional<Text> sent;
    bool autoMerge;
    Text wantReceived;
    std::optional<Text> wantSent;
  } cases[] = {
      {"a=1; b=2", true, "b=3; a=1", "b=3; a=1"},
      // Given but empty: merging still drops "=deleted" and repeats.
      {"", true, "b=3", "b=3"},
      // Absent, or merging off: the response's cookies as they came.
      {std::nullopt, true, "b=3; c=deleted; b=3", std::nullopt},
      {"a=1; b=2", false, "b=3; c=deleted; b=3", "a=1; b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value_or("(absent)") + (c.autoMerge ? " merged" : " unmerged"));
    Text sent = c.sent.value_or("");
    // A non-empty start shows the output is replaced, not appended to.
    Text received = "stale";
    HttpAccess(url, {.CookiesSent = c.sent ? &sent : nullptr,
                     .CookiesReceived = &received,
                     .AutoMergeCookies = c.autoMerge});
    EXPECT_EQ(received, c.wantReceived);
    // With CookiesSent absent there is no text to check.
    if (c.wantSent) {
      EXPECT_EQ(sent, *c.wantSent);
    }
  }
}

// The same server serves both blocks: /from redirects to /to with a cookie, and every other target
// gets the final answer.
TEST(HttpAccessTest, RedirectsFollowedOrNot) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.target == "/from")
      return HttpAnswer(302, {"Location: /to", "Set-Cookie: r=1"}, "moved");
    return HttpAnswer(200, {"X-Final: 1"}, "final");
  });
  {
    SCOPED_TRACE("NoRedirect");
    Text headers;
    Text cookies;
    std::int32_t status = 0;
    const Bytes body = HttpAccess(server.Url("/from"), {.CookiesReceived = &cookies,
                                                        .ResponseHeaders = &headers,
                                                        .StatusCode = &status,
                                                        .NoRedirect = true});
    EXPECT_EQ(status, 302);
    EXPECT_EQ(ToText(body), "moved");
    EXPECT_EQ(headers,
              "Location: /to\r\nSet-Cookie: r=1\r\nContent-Length: 5\r\nConnection: close");
    // With redirects off, the 302 is the final response, so its status, body, headers and cookie
    // are what come back.
    EXPECT_EQ(cookies, "r=1");
    EXPECT_EQ(server.ParsedRequests().size(), 1u);
  }
  {
    SCOPED_TRACE("followed");
    Text headers;
    Text cookies;
    std::int32_t status = 0;
    const Bytes body = HttpAccess(
        server.Url("/from"),
        {.CookiesReceived = &cookies, .ResponseHeaders = &headers, .StatusCode = &status});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ToText(body), "final");
    // Only the final response's headers.
    EXPECT_EQ(headers, "X-Final: 1\r\nContent-Length: 5\r\nConnection: close");
    // Only the final response feeds CookiesReceived, and it sets no cookie, so the 302's r=1 is
    // not reported.
    EXPECT_EQ(cookies, "");
    const auto requests = server.ParsedRequests();
    // One request from the block above, plus /from and /to from this one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].requestLine, "GET /to HTTP/1.1");
  }
}

TEST(HttpAccessTest, EndlessRedirectsStopAndFail) {
  LoopbackServer server(Answer(302, {"Location: /again"}, ""));
  std::int32_t status = -1;
  // Too many redirects counts as a failure: status 0 and an empty body, not the last 302.
  const Bytes body = HttpAccess(server.Url("/again"), {.StatusCode = &status});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(server.ParsedRequests().size(), 11u);  // the first and ten redirects
  // A plain call only shows status 0. Lending an HttpRequest lets the test read which failure
  // ended the transfer, and its text.
  HttpRequest object;
  HttpAccess(server.Url("/again"), {.RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kTooManyRedirects);
  EXPECT_EQ(object.ErrorText(), "Stopped after 10 redirects");
}

// An error status is still a complete response: body, headers and status all come back.
TEST(HttpAccessTest, ErrorStatusKeepsItsBody) {
  LoopbackServer server(Answer(404, {"Content-Type: text/plain"}, "nope"));
  std::int32_t status = 0;
  Text headers;
  const Bytes body =
      HttpAccess(server.Url("/missing"), {.ResponseHeaders = &headers, .StatusCode = &status});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(ToText(body), "nope");
  EXPECT_EQ(headers, "Content-Type: text/plain\r\nContent-Length: 4\r\nConnection: close");
}

// Requests that get no (complete) response: empty outputs and status 0.
struct NoResponse {
  // Every output starts non-empty or at -1, so ExpectEmpty proves each one was reset, not merely
  // left alone.
  Bytes body{'x'};
  Text headers = "stale";
  Text cookies = "stale";
  Text extra = "X-A: 1";
  std::int32_t status = -1;

  // args is taken by value and its output pointers are overwritten. Callers pass only the method,
  // timeout or lent object.
  void Run(const std::string& url, HttpAccessArgs args = {}) {
    Text sent = "s=1";
    args.CookiesSent = &sent;
    args.CookiesReceived = &cookies;
    args.ExtraHeaders = &extra;
    args.ResponseHeaders = &headers;
    args.StatusCode = &status;
    body = HttpAccess(url, args);
    EXPECT_EQ(sent, "s=1");  // merged with nothing received
  }
  // cookies ends as "s=1" because merging the sent cookie with nothing received copies it into
  // CookiesReceived. ExtraHeaders still gets the defaults appended with no response at all. Only
  // its start is checked, since the Referer holds a URL that differs per test.
  void ExpectEmpty() const {
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(headers, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(cookies, "s=1");
    EXPECT_TRUE(ContainsText(extra, "X-A: 1\r\nAccept: */*"));
  }
};

TEST(HttpAccessTest, ConnectionRefused) {
  NoResponse r;
  // The port has no listener, so the connect itself fails. Each call asks for its own port.
  r.Run("http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/");
  r.ExpectEmpty();
  // Through a lent object, which tells the failure.
  HttpRequest object;
  HttpAccess("http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/",
             {.RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kConnect);
}

TEST(HttpAccessTest, UrlsThatAreNotHttpFetchNothing) {
  // The loop variable is a std::string built from each literal, so url.empty() and the comparison
  // below work on text.
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/", "http://[", "", "x"}) {
    SCOPED_TRACE(url);
    NoResponse r;
    r.Run(url);
    r.ExpectEmpty();
    if (url == "x") continue;  // a host name "x" may or may not resolve
    HttpRequest object;
    HttpAccess(url, {.RequestObject = &object});
    // An empty URL reports kNotOpened. The other schemes and the broken bracket report kBadUrl, so
    // nothing is fetched from file or ftp.
    EXPECT_EQ(object.Error(), url.empty() ? HttpRequest::RequestError::kNotOpened
                                          : HttpRequest::RequestError::kBadUrl);
  }
}

TEST(HttpAccessTest, TimeoutAgainstAServerThatNeverAnswers) {
  LoopbackServer server([](const RecordedRequest&) { return RawAnswer{"", false}; });
  NoResponse r;
  const auto start = std::chrono::steady_clock::now();
  // The server never sends a byte, so only the idle limit of one second ends the call.
  r.Run(server.Url("/slow"), {.TimeoutSeconds = 1});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The elapsed time goes into the test's recorded properties for inspection. No bound on it is
  // asserted.
  RecordProperty("seconds", std::to_string(took.count()));
  r.ExpectEmpty();
  HttpRequest object;
  HttpAccess(server.Url("/slow"), {.TimeoutSeconds = 1, .RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kIdle);
}

// Complete headers and 4 of the 10 announced bytes are not enough. When the idle limit ends the
// transfer, everything received is discarded, headers included.
TEST(HttpAccessTest, StallMidBodyDiscardsThePartialResponse) {
  LoopbackServer server([](const RecordedRequest&) {
    return RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false};
  });
  NoResponse r;
  r.Run(server.Url("/stall"), {.TimeoutSeconds = 1});
  r.ExpectEmpty();
  HttpRequest object;
  HttpAccess(server.Url("/stall"), {.TimeoutSeconds = 1, .RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kIdle);
}

TEST(HttpAccessTest, ReadsNoProxyEnvironment) {
  LoopbackServer server(Answer(200, {}, "direct"));
  // A port with no listener. A request sent through a proxy here would fail, and the "direct" body
  // proves it was not.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // Keeps both set and unset variables, so the guard can restore exactly the state it found.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // The guard restores the environment on every exit from the test, including a failed assertion.
  auto restore = test::MakeScopeGuard([&] {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  });
  // Every name is first pointed at the dead proxy. The no_proxy pair is then cleared, so no
  // exception list lets the loopback URL through.
  for (const char* name : names) ::setenv(name, dead.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  std::int32_t status = 0;
  const Bytes body = HttpAccess(server.Url("/"), {.StatusCode = &status});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ToText(body), "direct");
}

// Redirects are turned off on the object, and this setting holds across both calls. The first
// call's ExtraHeaders do not stick to the object. The second request carries only Host and the
// defaults, with Referer set to the /from URL.
TEST(HttpAccessTest, LentObjectKeepsItsSettingsButNotItsHeaders) {
  LoopbackServer server([](const RecordedRequest& request) {
    if (request.target == "/from") return HttpAnswer(302, {"Location: /to"}, "moved");
    return HttpAnswer(200, {}, "final");
  });
  HttpRequest object;
  // Option reports whether the setting was accepted, so a refused option stops the test here.
  ASSERT_TRUE(object.Option(HttpRequest::kOptionEnableRedirects, 0));
  std::int32_t status = 0;
  Text extra = "X-Once: 1";
  HttpAccess(server.Url("/from"),
             {.ExtraHeaders = &extra, .StatusCode = &status, .RequestObject = &object});
  EXPECT_EQ(status, 302);  // the object's own setting holds
  HttpAccess(server.Url("/from"), {.StatusCode = &status, .RequestObject = &object});
  EXPECT_EQ(status, 302);
  const auto requests = server.ParsedRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headerLines, Concat({Host(server)}, DefaultLines(server.Url("/from"))));
  // The object is the caller's and still usable.
  EXPECT_TRUE(object.IsValid());
}

// With TimeoutSeconds at -1 the call sets no timeout of its own. The object's timeouts from
// SetTimeouts are what end the wait against a silent server, with the idle error.
TEST(HttpAccessTest, TimeoutMinusOneLeavesTheObjectsTimeouts) {
  LoopbackServer server([](const RecordedRequest&) { return RawAnswer{"", false}; });
  HttpRequest object;
  ASSERT_TRUE(object.SetTimeouts(1000, 1000, 1000, 1000));
  NoResponse r;
  r.Run(server.Url("/slow"), {.TimeoutSeconds = -1, .RequestObject = &object});
  r.ExpectEmpty();
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kIdle);
}

// Lending an HttpRequest whose state was moved out sends nothing to the server. It resets every
// output and leaves the object reporting kNotOpened.
TEST(HttpAccessTest, EmptyLentObjectFailsQuietly) {
  LoopbackServer server(Answer(200, {}, "x"));
  HttpRequest original;
  HttpRequest moved = std::move(original);
  NoResponse r;
  // The moved-from object is what this test lends.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  r.Run(server.Url("/"), {.RequestObject = &original});
  r.ExpectEmpty();
  EXPECT_TRUE(server.ParsedRequests().empty());
  EXPECT_EQ(original.Error(),
            HttpRequest::RequestError::kNotOpened);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

TEST(HttpAccessTest, ConnectionClosedInsideTheHeadersIsNoResponse) {
  LoopbackServer server([](const test::RecordedRequest&) {
    // The true closes the connection after these bytes, cutting the headers in the middle of a
    // line.
    return test::RawAnswer{"HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Par", true};
  });
  Text headers = "stale";
  Text cookies = "stale";
  std::int32_t status = -1;
  const Bytes body = HttpAccess(server.Url("/"), {.CookiesReceived = &cookies,
                                                  .ResponseHeaders = &headers,
                                                  .StatusCode = &status,
                                                  .TimeoutSeconds = 1});
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(headers, "");
  // The complete Set-Cookie line before the cut is not reported either. No CookiesSent is given,
  // so nothing is merged into the result.
  EXPECT_EQ(cookies, "");
  EXPECT_EQ(status, 0);
  HttpRequest object;
  HttpAccess(server.Url("/"), {.TimeoutSeconds = 1, .RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kIncomplete);
  EXPECT_EQ(object.ErrorText(), "The connection closed inside the response headers");
}

TEST(HttpAccessTest, PausesInsideAHeaderLineCountAsProgress) {
  // Two pauses under the 1 s idle limit inside one header line: no stall.
  LoopbackServer server([](const test::RecordedRequest&) {
    // The second field keeps the connection open, and the listed pieces follow the first bytes
    // with 700 ms between them. Each pause is under the 1000 ms limit, though the two together
    // come to 1400 ms. Arriving bytes therefore reset the idle watch and the transfer goes on.
    return test::RawAnswer{"HTTP/1.1 200 OK\r\nSet-Cookie: t",
                           false,
                           {"=1", "; Path=/\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
                           std::chrono::milliseconds(700)};
  });
  Text cookies;
  std::int32_t status = 0;
  const Bytes body = HttpAccess(
      server.Url("/"), {.CookiesReceived = &cookies, .StatusCode = &status, .TimeoutSeconds = 1});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ToText(body), "ok");
  EXPECT_EQ(cookies, "t=1");
}

// Each case has its own server, so the other cases' requests do not matter. A second Set-Cookie
// follows the odd line, which shows whether that line's break survived.
TEST(HttpAccessTest, HeaderBytesAreMadeWholeCodePage936Lines) {
  const struct {
    std::string line;  // as sent
    Text want;         // as in ResponseHeaders
  } cases[] = {
      // A trailing lead byte would take the CR of the line break with it.
      {"X-Latin1: caf\xE9", "X-Latin1: caf?"},
      {"X-Bad: \xC3\x28\xFF", "X-Bad: ?(?"},
      {"X-Euro: \x80", "X-Euro: ?"},
      // Well-formed pairs stay as they are (UTF-8 read as code page 936 included).
      {"X-Gbk: \xC4\xE3\xBA\xC3", "X-Gbk: \xC4\xE3\xBA\xC3"},
      {"X-Utf8: \xE5\xA5\xBD\xE4\xBD\xA0", "X-Utf8: \xE5\xA5\xBD\xE4\xBD\xA0"},
      // A lead byte before ";" is no character: the cookie ends at the ";".
      {"Set-Cookie: k=caf\xE9; Path=/", "Set-Cookie: k=caf?; Path=/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    LoopbackServer server(Answer(200, {c.line, "Set-Cookie: after=1"}, ""));
    Text headers;
    Text cookies;
    HttpAccess(server.Url("/"), {.CookiesReceived = &cookies, .ResponseHeaders = &headers});
    EXPECT_EQ(headers,
              c.want + "\r\nSet-Cookie: after=1\r\nContent-Length: 0\r\nConnection: close");
    // A byte that took the CR of the line break with it would leave a CR or LF inside the cookie
    // text.
    EXPECT_EQ(cookies.find_first_of("\r\n"), Text::npos);
    // The cookie after the odd line must still be read, so the line break was not swallowed.
    EXPECT_TRUE(cookies.ends_with("after=1")) << cookies;
  }
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

TEST(HttpAccessTest, LargeBodyGoesAtOnceWithoutExpect) {
  LoopbackServer server([](const test::RecordedRequest& r) {
    return HttpAnswer(200, {}, std::to_string(r.body.size()));
  });
  // Filled with a changing byte pattern, so a dropped or shifted block would change the received
  // body.
  Bytes payload(1500000);  // above 1 MiB, where libcurl would ask for 100-continue
  // i * 31 is cut to its low 8 bits, so the values cycle through many bytes instead of repeating
  // one.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  // POST and PUT, the two methods that send PostBytes with their own Content-Length.
  for (const std::int32_t method : {1, 3}) {
    SCOPED_TRACE(MethodText(method));
    const Bytes body = HttpAccess(server.Url("/big"), {.Method = method, .PostBytes = payload});
    EXPECT_EQ(ToText(body), "1500000");
    // The newest request is the one this method just sent.
    const auto request = server.ParsedRequests().back();
    EXPECT_TRUE(request.Values("Expect").empty());
    EXPECT_EQ(request.Values("Content-Length"), std::vector<std::string>{"1500000"});
    EXPECT_EQ(request.body, std::string(payload.begin(), payload.end()));
  }
}

}  // namespace
}  // namespace sonavel
