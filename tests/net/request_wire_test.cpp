// What HttpRequest puts on the wire, as a server or a proxy reads it: the
// request line, the header lines in order and spelling, the body. The
// recording server stands in for the origin and for an HTTP proxy alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_access.h"
#include "net/proxy_auth.h"
#include "net/request.h"
#include "tests/support/loopback_server.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using test::HttpAnswer;
using test::LoopbackServer;
using test::RecordedRequest;
using Lines = std::vector<std::string>;

// One name and value for SetRequestHeader; a case lists them in the order they are set.
struct Header {
  Text name;
  Text value;
};

TEST(RequestWireTest, HostThenTheCallersLinesThenContentLength) {
  LoopbackServer server([](const RecordedRequest&) { return HttpAnswer(200, {}, "ok"); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port());
  // Host comes first, then the caller's lines in the order set with their case kept, then
  // Content-Length whenever there is a body or the method is POST or PUT. A caller's Host replaces
  // the default one and moves to the front, and HEAD drops both the body and its length.
  const struct {
    std::string name;
    Text method;
    std::vector<Header> headers;
    Text body;
    std::string wantLine;
    Lines wantLines;
    std::string wantBody;
  } cases[] = {
      {"GET, nothing set", "GET", {}, "", "GET /w HTTP/1.1", {host}, ""},
      {"in the order set, an empty value as an empty header",
       "GET",
       {{"X-B", "2"}, {"X-A", ""}, {"accept", "a/b"}, {"User-Agent", "me"}},
       "",
       "GET /w HTTP/1.1",
       {host, "X-B: 2", "X-A:", "accept: a/b", "User-Agent: me"},
       ""},
      {"a Host of the caller's takes the place of libcurl's, first",
       "GET",
       {{"X-B", "2"}, {"Host", "h.example"}, {"X-C", "3"}},
       "",
       "GET /w HTTP/1.1",
       {"Host: h.example", "X-B: 2", "X-C: 3"},
       ""},
      {"POST: the body's length comes last",
       "POST",
       {{"Content-Type", "text/plain"}, {"X-A", "1"}},
       "abc",
       "POST /w HTTP/1.1",
       {host, "Content-Type: text/plain", "X-A: 1", "Content-Length: 3"},
       "abc"},
      {"POST without a body", "POST", {}, "", "POST /w HTTP/1.1", {host, "Content-Length: 0"}, ""},
      {"PUT without a body", "PUT", {}, "", "PUT /w HTTP/1.1", {host, "Content-Length: 0"}, ""},
      {"any method with a body",
       "PATCH",
       {},
       "p",
       "PATCH /w HTTP/1.1",
       {host, "Content-Length: 1"},
       "p"},
      {"HEAD sends no body", "HEAD", {}, "ignored", "HEAD /w HTTP/1.1", {host}, ""},
  };
  // Each case gets a fresh object, so no header from one case reaches the next; back() is the
  // request this case just sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    ASSERT_TRUE(request.Open(c.method, server.Url("/w")));
    for (const Header& h : c.headers) ASSERT_TRUE(request.SetRequestHeader(h.name, h.value));
    ASSERT_TRUE(request.Send(c.body));
    EXPECT_EQ(request.Status(), 200);
    const RecordedRequest got = server.ParsedRequests().back();
    EXPECT_EQ(got.requestLine, c.wantLine);
    EXPECT_EQ(got.headerLines, c.wantLines);
    EXPECT_EQ(got.body, c.wantBody);
  }
}

// User and password in the URL stay out of the request line and become an Authorization line right
// after Host and before the caller's lines. Its value must equal what ProxyAuthorizationValue
// gives for the same pair.
TEST(RequestWireTest, CredentialsInTheUrlBecomeBasicAuthorization) {
  LoopbackServer server([](const RecordedRequest&) { return HttpAnswer(200, {}, "ok"); });
  HttpRequest request;
  ASSERT_TRUE(request.Open("GET", "http://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/w"));
  ASSERT_TRUE(request.SetRequestHeader("X-A", "1"));
  ASSERT_TRUE(request.Send(Text()));
  const RecordedRequest got = server.ParsedRequests().back();
  EXPECT_EQ(got.requestLine, "GET /w HTTP/1.1");
  EXPECT_EQ(got.headerLines,
            (Lines{"Host: 127.0.0.1:" + std::to_string(server.Port()),
                   "Authorization: " + ProxyAuthorizationValue("u", "p"), "X-A: 1"}));
}

TEST(RequestWireTest, ThroughAProxy) {
  // One recording server plays the proxy: a CONNECT gets 407 with a Basic challenge, and anything
  // else gets 200 with the body "via".
  LoopbackServer proxy([](const RecordedRequest& r) {
    if (r.method == "CONNECT") return HttpAnswer(407, {"Proxy-Authenticate: Basic"}, "");
    return HttpAnswer(200, {}, "via");
  });
  const Text credentials = ProxyAuthorizationValue("u", "p");
  HttpRequest request;
  // The named proxy applies to both Opens below, since it is set on the object rather than on one
  // request.
  ASSERT_TRUE(
      request.SetProxy(HttpRequest::kProxyNamed, "127.0.0.1:" + std::to_string(proxy.Port())));

  // http: the whole request goes to the proxy, its credentials after the
  // caller's lines.
  ASSERT_TRUE(request.Open("POST", "http://origin.example:81/a?q=1"));
  ASSERT_TRUE(request.SetRequestHeader("Proxy-Authorization", credentials));
  ASSERT_TRUE(request.SetRequestHeader("X-A", "1"));
  ASSERT_TRUE(request.Send(Text("b")));
  EXPECT_EQ(ToText(request.ResponseBody()), "via");
  RecordedRequest got = proxy.ParsedRequests().back();
  // For http, the request line carries the absolute URL and Host names the origin with its port.
  // Proxy-Connection follows Host, and the caller's Proxy-Authorization, though set before X-A,
  // ends up after it and before Content-Length.
  EXPECT_EQ(got.requestLine, "POST http://origin.example:81/a?q=1 HTTP/1.1");
  EXPECT_EQ(got.headerLines,
            (Lines{"Host: origin.example:81", "Proxy-Connection: Keep-Alive", "X-A: 1",
                   "Proxy-Authorization: " + credentials, "Content-Length: 1"}));

  // https: only the CONNECT goes to the proxy, with the credentials; the
  // caller's lines wait for the tunnel, which this proxy refuses.
  ASSERT_TRUE(request.Open("GET", "https://origin.example/a"));
  ASSERT_TRUE(request.SetRequestHeader("Proxy-Authorization", credentials));
  ASSERT_TRUE(request.SetRequestHeader("X-A", "1"));
  ASSERT_TRUE(request.Send(Text()));
  // The proxy's 407 is what Status reports, and Send still returns true.
  EXPECT_EQ(request.Status(), 407);
  got = proxy.ParsedRequests().back();
  // The CONNECT names port 443 because the https URL gives none, and X-A never reaches the proxy.
  EXPECT_EQ(got.requestLine, "CONNECT origin.example:443 HTTP/1.1");
  EXPECT_EQ(got.headerLines, (Lines{"Host: origin.example:443", "Proxy-Connection: Keep-Alive",
                                    "Proxy-Authorization: " + credentials}));
}

// HttpAccess sets the proxy on the lent object, and a later call lending the same object without
// ProxyAddress still goes through that proxy.
TEST(RequestWireTest, ALentObjectKeepsTheProxyAnEarlierCallGaveIt) {
  LoopbackServer origin([](const RecordedRequest&) { return HttpAnswer(200, {}, "direct"); });
  LoopbackServer proxy([](const RecordedRequest&) { return HttpAnswer(200, {}, "via"); });
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  HttpRequest object;
  EXPECT_EQ(ToText(HttpAccess(
                origin.Url("/1"),
                {.ProxyAddress = proxyAddress, .ProxyUser = "u", .RequestObject = &object})),
            "via");
  // No ProxyAddress: the object's proxy still applies, without credentials.
  EXPECT_EQ(ToText(HttpAccess(origin.Url("/2"), {.RequestObject = &object})), "via");
  const auto requests = proxy.ParsedRequests();
  ASSERT_EQ(requests.size(), 2u);
  // ProxyUser adds Proxy-Authorization only on the call that gave it.
  EXPECT_EQ(requests[0].Values("Proxy-Authorization").size(), 1u);
  EXPECT_TRUE(requests[1].Values("Proxy-Authorization").empty());
  // The origin saw neither of the first two calls, so both went through the proxy.
  EXPECT_TRUE(origin.ParsedRequests().empty());
  // A new object for each call connects directly.
  EXPECT_EQ(ToText(HttpAccess(origin.Url("/3"))), "direct");
}

}  // namespace
}  // namespace sonavel
