// Redirects: which headers go to which origin, which hops are followed, what
// becomes of the method and body, and where a chain of redirects ends.
// Two recording servers on different ports are two origins.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/http_access.h"
#include "net/request.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_server.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using test::AnswerHandler;
using test::HttpAnswer;
using test::LoopbackServer;
using test::RecordedRequest;
using test::TestCa;
using test::TestServer;
using Lines = std::vector<std::string>;

// The User-Agent line expected as the last of the default headers on every request HttpAccess
// sends.
constexpr const char* kUa = "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// "/rNNN?...to=URL" answers NNN with "Location: URL" (URL is everything after
// the first "to=", unencoded); any other target answers 200 "<name> <target>".
AnswerHandler Route(std::string name) {
  return [name](const RecordedRequest& r) {
    const auto to = r.target.find("to=");
    if (r.target.starts_with("/r") && r.target.size() > 5 && r.target[5] == '?' &&
        to != std::string::npos) {
      return HttpAnswer(std::stoi(r.target.substr(2, 3)), {"Location: " + r.target.substr(to + 3)},
                        "redirect");
    }
    // The X-Served line lets a test tell from the response headers which server answered.
    return HttpAnswer(200, {"X-Served: " + name}, name + " " + r.target);
  };
}

std::string HostLine(std::string_view host, int port) {
  return "Host: " + std::string(host) + ":" + std::to_string(port);
}

// Appends b to a copy of a, keeping the order, to build the expected header lists.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both servers serve every case, so each case first notes how many requests each server has seen
// and checks only the new ones. Every URL carries client_secret in its query, and that query
// reaches the default Referer.
TEST(RedirectTest, HeadersThatCarryTheUrlOrCredentialsStayWithTheFirstOrigin) {
  LoopbackServer a(Route("a"));
  LoopbackServer b(Route("b"));
  const std::string at = "http://127.0.0.1:" + std::to_string(a.Port());
  const std::string bt = "http://127.0.0.1:" + std::to_string(b.Port());
  // What the caller gives: a cookie, a credential, a header of no concern.
  const Text extraIn = "Authorization: Bearer t0k\r\nX-Keep: 1";
  // The caller's headers in the order expected on the wire: the cookie from CookiesSent first,
  // then the two lines from ExtraHeaders.
  const Lines callers = {"Cookie: c=1", "Authorization: Bearer t0k", "X-Keep: 1"};
  const struct {
    std::string name;
    int status;      // of a's redirect
    std::string to;  // its Location
    bool servedByB;
    std::string wantHost;  // of the final request
    bool wantSensitive;    // Referer, Cookie and Authorization in the final request
    std::size_t wantA, wantB;
  } cases[] = {
      {"relative, same origin", 302, "/final", false, "127.0.0.1", true, 2, 0},
      {"absolute, same origin", 301, at + "/final", false, "127.0.0.1", true, 2, 0},
      {"other port", 302, bt + "/final", true, "127.0.0.1", false, 1, 1},
      {"other port, 303", 303, bt + "/final", true, "127.0.0.1", false, 1, 1},
      {"other port, 307", 307, bt + "/final", true, "127.0.0.1", false, 1, 1},
      {"other port, 308", 308, bt + "/final", true, "127.0.0.1", false, 1, 1},
      // The same server under another name is another origin.
      {"other host name", 302, "http://localhost:" + std::to_string(a.Port()) + "/final", false,
       "localhost", false, 2, 0},
      // Back on the first origin, which had them in the first place.
      {"there and back", 302, bt + "/r303?to=" + at + "/final", false, "127.0.0.1", true, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seenA = a.ParsedRequests().size();
    const std::size_t seenB = b.ParsedRequests().size();
    const std::string url =
        at + "/r" + std::to_string(c.status) + "?client_secret=S3CR3T&to=" + c.to;
    // extra is rebuilt for each case, because HttpAccess adds its default Referer line to it, as
    // checked below.
    Text extra = extraIn;
    Text cookies = "c=1";
    Text headers;
    std::int32_t status = 0;
    const Bytes body = HttpAccess(url, {.CookiesSent = &cookies,
                                        .ExtraHeaders = &extra,
                                        .ResponseHeaders = &headers,
                                        .StatusCode = &status,
                                        .AutoMergeCookies = false});
    EXPECT_EQ(status, 200);
    const std::string server = c.servedByB ? "b" : "a";
    EXPECT_EQ(ToText(body), server + " /final");
    // Only the final answer's headers come back; none of the redirect answers' headers are
    // included.
    EXPECT_EQ(headers, "X-Served: " + server + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close");
    // The caller's header text still holds the default Referer line.
    EXPECT_TRUE(ContainsText(extra, "\r\nReferer: " + url + "\r\n")) << extra;

    const auto requestsA = a.ParsedRequests();
    const auto requestsB = b.ParsedRequests();
    ASSERT_EQ(requestsA.size() - seenA, c.wantA);
    ASSERT_EQ(requestsB.size() - seenB, c.wantB);
    // The first request carries everything.
    EXPECT_EQ(requestsA[seenA].headerLines,
              Concat(Concat({HostLine("127.0.0.1", a.Port())}, callers),
                     {"Accept: */*", "Referer: " + url, "Accept-Language: zh-cn", kUa}));
    // Cases not served by b end on a. This includes "other host name", where localhost reaches a's
    // port under a different origin.
    const RecordedRequest& last = c.servedByB ? requestsB.back() : requestsA.back();
    EXPECT_EQ(last.target, "/final");
    // When the final hop is on the first origin, the caller's headers return, and the Referer is
    // the original URL rather than the intermediate one. Otherwise only Host, X-Keep and the
    // defaults remain, with no Referer at all.
    const Lines wantLast =
        c.wantSensitive
            ? Concat(Concat({HostLine(c.wantHost, (c.servedByB ? b : a).Port())}, callers),
                     {"Accept: */*", "Referer: " + url, "Accept-Language: zh-cn", kUa})
            : Lines{HostLine(c.wantHost, (c.servedByB ? b : a).Port()), "X-Keep: 1", "Accept: */*",
                    "Accept-Language: zh-cn", kUa};
    EXPECT_EQ(last.headerLines, wantLast);
    // No request to b ever saw the secret, in the Referer or anywhere else.
    for (std::size_t i = seenB; i < requestsB.size(); ++i) {
      for (const std::string& line : requestsB[i].headerLines)
        EXPECT_FALSE(ContainsText(line, "S3CR3T")) << line;
      // Cookie must be missing on b even though the caller supplied it through CookiesSent.
      EXPECT_TRUE(requestsB[i].Values("Cookie").empty());
    }
  }
}

// The caller's Host is used in any spelling, so a's request carries only the caller's Host value.
// On b, which is another origin, Host becomes b's own address, and Referer and Cookie are dropped.
TEST(RedirectTest, CallersOwnRefererAndHostStayWithTheFirstOrigin) {
  LoopbackServer a(Route("a"));
  LoopbackServer b(Route("b"));
  const std::string url = a.Url("/r302?to=" + b.Url("/final"));
  // Any spelling of the names counts.
  Text extra = "referer: http://mine/?k=1\r\nHOST: first.example\r\nCOOKIE: x=2";
  std::int32_t status = 0;
  HttpAccess(url, {.ExtraHeaders = &extra, .StatusCode = &status});
  EXPECT_EQ(status, 200);
  ASSERT_EQ(a.ParsedRequests().size(), 1u);
  EXPECT_EQ(a.ParsedRequests()[0].Values("Host"), Lines{"first.example"});
  // "referer:" is not "Referer:", so the default line goes too.
  EXPECT_EQ(a.ParsedRequests()[0].Values("Referer"), (Lines{"http://mine/?k=1", url}));
  ASSERT_EQ(b.ParsedRequests().size(), 1u);
  const RecordedRequest second = b.ParsedRequests()[0];
  EXPECT_EQ(second.Values("Host"), Lines{"127.0.0.1:" + std::to_string(b.Port())});
  EXPECT_TRUE(second.Values("Referer").empty());
  EXPECT_TRUE(second.Values("Cookie").empty());
}

// An HTTPS server with a CA made for the test; requests go through a lent
// object that accepts it (the trust question is not the point here).
class SecureOrigin {
 public:
  SecureOrigin() : server_(ca_) {
    server_->Get(R"(/go/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.matches[1].str());
      res.set_content("moved", "text/plain");
    });
    server_->Get("/final", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // A missing Referer is recorded as an empty string, so every request to /final leaves
      // exactly one entry.
      referers_.push_back(req.get_header_value("Referer"));
      res.set_content("secure final", "text/plain");
    });
    server_.Start();
  }
  std::string Url(std::string_view path) const { return server_.Url(path); }
  Lines Referers() const {
    // The handler appends on the server's thread while the test reads, so both sides take the
    // lock.
    std::lock_guard lock(mutex_);
    return referers_;
  }

 private:
  TestCa ca_;
  TestServer server_;
  mutable std::mutex mutex_;
  Lines referers_;
};

// A redirect from https to plain http is not followed, even two hops in, so the 302 itself is the
// result. Upgrades and https-to-https hops are followed. Within one https origin the Referer is
// the first URL, while the upgraded request from the plain server carries none.
TEST(RedirectTest, HttpsNeverRedirectsToPlainHttp) {
  SecureOrigin secure;
  LoopbackServer plain(Route("plain"));
  const struct {
    std::string name;
    std::string url;
    std::int32_t wantStatus;
    std::string wantBody;
    Lines wantSecureReferers;  // what the https /final saw
  } cases[] = {
      {"https to http", secure.Url("/go/") + plain.Url("/final"), 302, "moved", {}},
      {"https to https to http",
       secure.Url("/go/") + secure.Url("/go/") + plain.Url("/final"),
       302,
       "moved",
       {}},
      {"https to https",
       secure.Url("/go/") + secure.Url("/final"),
       200,
       "secure final",
       {secure.Url("/go/") + secure.Url("/final")}},
      // Upgrading is followed; the new origin gets no Referer.
      {"http to https", plain.Url("/r302?to=") + secure.Url("/final"), 200, "secure final", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seenPlain = plain.ParsedRequests().size();
    // Counts are taken before each case, so only this case's Referers and plain requests are
    // compared.
    const std::size_t seenSecure = secure.Referers().size();
    HttpRequest object;
    ASSERT_TRUE(object.Option(HttpRequest::kOptionSslErrorIgnoreFlags, 0x3300));
    Text headers;
    std::int32_t status = 0;
    const Bytes body = HttpAccess(
        c.url, {.ResponseHeaders = &headers, .StatusCode = &status, .RequestObject = &object});
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(ToText(body), c.wantBody);
    if (c.wantStatus == 302) {
      // The redirect answer itself, as with NoRedirect.
      EXPECT_TRUE(ContainsText(headers, "Location: " + plain.Url("/final"))) << headers;
      // The plain server must not have seen any request.
      EXPECT_EQ(plain.ParsedRequests().size(), seenPlain);
    }
    const Lines referers = secure.Referers();
    EXPECT_EQ(Lines(referers.begin() + static_cast<std::ptrdiff_t>(seenSecure), referers.end()),
              c.wantSecureReferers);
  }
}

TEST(RedirectTest, MethodAndBodyAfterARedirect) {
  LoopbackServer server(Route("a"));
  const struct {
    std::int32_t method;
    Text postText;
    int status;
    std::string wantLine;  // of the second request
    std::string wantBody;
  } cases[] = {
      // POST becomes GET without a body after 301, 302 and 303.
      {1, "x=1", 301, "GET /final HTTP/1.1", ""},
      {1, "x=1", 302, "GET /final HTTP/1.1", ""},
      {1, "x=1", 303, "GET /final HTTP/1.1", ""},
      // 307 and 308 keep method and body.
      {1, "x=1", 307, "POST /final HTTP/1.1", "x=1"},
      {1, "x=1", 308, "POST /final HTTP/1.1", "x=1"},
      {3, "p", 307, "PUT /final HTTP/1.1", "p"},
      // Other methods keep theirs after 301 and 302; 303 asks for a GET.
      {3, "p", 302, "PUT /final HTTP/1.1", "p"},
      {3, "p", 303, "GET /final HTTP/1.1", ""},
      {5, "", 303, "GET /final HTTP/1.1", ""},
      {0, "g", 303, "GET /final HTTP/1.1", ""},
      {2, "", 302, "HEAD /final HTTP/1.1", ""},
      {2, "", 303, "HEAD /final HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    // The second request's line and body after each status, for several methods. The trace names
    // each method code through MethodText.
    SCOPED_TRACE(MethodText(c.method) + " " + std::to_string(c.status));
    std::int32_t status = 0;
    HttpAccess(server.Url("/r" + std::to_string(c.status) + "?to=/final"),
               {.Method = c.method, .PostText = c.postText, .StatusCode = &status});
    EXPECT_EQ(status, 200);
    const auto requests = server.ParsedRequests();
    ASSERT_GE(requests.size(), 2u);
    const RecordedRequest& second = requests.back();
    EXPECT_EQ(second.requestLine, c.wantLine);
    EXPECT_EQ(second.body, c.wantBody);
    // Content-Length is expected when there is a body, or for POST and PUT even with none. For
    // example, a kept "x=1" gives "3", while a body-less GET or HEAD sends no such line. Expect is
    // never sent.
    EXPECT_EQ(second.Values("Content-Length"),
              c.wantBody.empty() && second.method != "POST" && second.method != "PUT"
                  ? Lines{}
                  : Lines{std::to_string(c.wantBody.size())});
    EXPECT_TRUE(second.Values("Expect").empty());
  }
}

TEST(RedirectTest, ChainsEndAfterTenRedirects) {
  // "/nK" redirects to "/n(K-1)", alternating between the two servers; "/n0" answers.
  std::atomic<int> ports[2] = {0, 0};
  auto chain = [&ports](int self) {
    return [&ports, self](const RecordedRequest& r) {
      // For "/n10?secret=1", substr(2) is "10?secret=1", which stoi reads as 10.
      const int left = std::stoi(r.target.substr(2));
      if (left == 0) return HttpAnswer(200, {}, "end");
      return HttpAnswer(302,
                        {"Location: http://127.0.0.1:" + std::to_string(ports[1 - self]) + "/n" +
                         std::to_string(left - 1)},
                        "");
    };
  };
  LoopbackServer a(chain(0));
  LoopbackServer b(chain(1));
  ports[0] = a.Port();
  ports[1] = b.Port();
  // With 10, the chain /n10 down to /n0 is 11 requests and ends in 200. With 11, the eleventh
  // answer (from /n1) is a redirect that is not followed, so there are 11 requests and no
  // response. With 100 the chain stops at the same point.
  const struct {
    int redirects;
    std::int32_t wantStatus;
    std::string wantBody;
    std::size_t wantRequests;
  } cases[] = {
      {10, 200, "end", 11},
      {11, 0, "", 11},  // the eleventh redirect is not followed: no response
      {100, 0, "", 11},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    std::int32_t status = -1;
    const Bytes body = HttpAccess(a.Url("/n" + std::to_string(c.redirects) + "?secret=1"),
                                  {.StatusCode = &status});
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(ToText(body), c.wantBody);
    const std::size_t all = a.ParsedRequests().size() + b.ParsedRequests().size();
    EXPECT_EQ(all - seen, c.wantRequests);
    seen = all;
    // A second run through a request object reports the reason. Its requests are then folded into
    // seen, so the next case counts only its own.
    HttpRequest object;
    HttpAccess(a.Url("/n" + std::to_string(c.redirects)), {.RequestObject = &object});
    EXPECT_EQ(object.Error(), c.wantStatus == 0 ? HttpRequest::RequestError::kTooManyRedirects
                                                : HttpRequest::RequestError::kNone);
    seen = a.ParsedRequests().size() + b.ParsedRequests().size();
  }
  // Every request to b comes from a redirect off the other origin, so none of them may carry a
  // Referer.
  for (const RecordedRequest& r : b.ParsedRequests()) EXPECT_TRUE(r.Values("Referer").empty());
}

// NextHop follows an ftp target, so refusing it falls to the transfer, before anything is fetched.
// The result is status 0, an empty body, headers reset from "stale" to empty, and a request object
// that reports kRedirectRefused.
TEST(RedirectTest, RedirectsToOtherSchemesFetchNothing) {
  LoopbackServer server(Route("a"));
  for (const std::string to : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://h/"}) {
    SCOPED_TRACE(to);
    std::int32_t status = -1;
    Text headers = "stale";
    const Bytes body = HttpAccess(server.Url("/r302?to=" + to),
                                  {.ResponseHeaders = &headers, .StatusCode = &status});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(headers, "");
    HttpRequest object;
    HttpAccess(server.Url("/r302?to=" + to), {.RequestObject = &object});
    EXPECT_EQ(object.Error(), HttpRequest::RequestError::kRedirectRefused);
  }
}

// A POST answered with 303 becomes a body-less GET to b, which is another origin. b therefore sees
// only Host and the caller's X-A: the caller's Referer stays behind and no Content-Length is sent.
// Status, body and headers all come from b's final answer.
TEST(RedirectTest, RequestObjectFollowsAndReportsTheFinalAnswer) {
  LoopbackServer a(Route("a"));
  LoopbackServer b(Route("b"));
  HttpRequest request;
  ASSERT_TRUE(request.Open("POST", a.Url("/r303?to=" + b.Url("/final"))));
  ASSERT_TRUE(request.SetRequestHeader("Referer", "r"));
  ASSERT_TRUE(request.SetRequestHeader("X-A", "1"));
  ASSERT_TRUE(request.Send(Text("body")));
  EXPECT_EQ(request.Status(), 200);
  EXPECT_EQ(ToText(request.ResponseBody()), "b /final");
  EXPECT_EQ(request.GetAllResponseHeaders(),
            "X-Served: b\r\nContent-Length: 8\r\nConnection: close");
  ASSERT_EQ(b.ParsedRequests().size(), 1u);
  EXPECT_EQ(b.ParsedRequests()[0].Names(), (Lines{"Host", "X-A"}));

  // Switched off, the first answer is the response.
  ASSERT_TRUE(request.Option(HttpRequest::kOptionEnableRedirects, 0));
  // The option set before Open still applies to this Send. b's count staying at 1 shows that the
  // redirect was not followed.
  ASSERT_TRUE(request.Open("GET", a.Url("/r302?to=" + b.Url("/final"))));
  ASSERT_TRUE(request.Send(Text()));
  EXPECT_EQ(request.Status(), 302);
  EXPECT_EQ(ToText(request.ResponseBody()), "redirect");
  EXPECT_EQ(b.ParsedRequests().size(), 1u);
}

}  // namespace
}  // namespace sonavel
