// Through a real proxy (tinyproxy with Basic credentials), to an http and an
// https origin on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "net/http_access.h"
#include "tests/net/tiny_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_server.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using test::HttpAnswer;
using test::LoopbackServer;
using test::RecordedRequest;
using test::TestCa;
using test::TestServer;
using test::TinyProxy;

// tinyproxy is started with this pair, so tests that pass them expect the proxy to accept the
// request.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";

// An HTTPS origin that notes whether any request carried proxy credentials.
class HttpsOrigin {
 public:
  // The handler runs on the server's thread while the test reads the counters, which is why they
  // are atomics. Over https the proxy only relays a CONNECT tunnel, so a Proxy-Authorization line
  // seen here could only have come from the client.
  HttpsOrigin() : server_(TestCa::Local()) {
    server_->Get("/s", [this](const httplib::Request& req, httplib::Response& res) {
      requests_++;
      if (req.has_header("Proxy-Authorization")) leaked_ = true;
      res.set_content("tunnelled", "text/plain");
    });
    server_.Start();
  }
  std::string Url() const { return server_.Url("/s"); }
  int Requests() const { return requests_; }
  bool Leaked() const { return leaked_; }

 private:
  TestServer server_;
  std::atomic<int> requests_ = 0;
  std::atomic<bool> leaked_ = false;
};

// SetUp skips every test when the tinyproxy binary is missing or the build's CA is not trusted.
// The members are built before SetUp runs, so each test gets a fresh proxy and both origins.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!proxy_.Ok()) GTEST_SKIP() << "tinyproxy is not available at " << TinyProxy::kBinary;
    if (!SONAVEL_TRUSTS_BUILD_CA)
      GTEST_SKIP() << "built for other hosts: the build's CA is not trusted";
  }

  TinyProxy proxy_{kUser, kPassword};
  LoopbackServer origin_{[](const RecordedRequest&) { return HttpAnswer(200, {}, "via proxy"); }};
  HttpsOrigin httpsOrigin_;
};

// Runs once plain and once tunnelled. Each pass expects 200 and the body of the matching origin.
TEST_F(ProxyTest, CredentialsReachTheProxyOnly) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https target" : "http target");
    std::int32_t status = 0;
    Text headers;
    const Bytes body = HttpAccess(https ? httpsOrigin_.Url() : origin_.Url("/p"),
                                  {.ResponseHeaders = &headers,
                                   .StatusCode = &status,
                                   .ProxyAddress = proxy_.Address(),
                                   .ProxyUser = kUser,
                                   .ProxyPassword = kPassword});
    EXPECT_EQ(status, 200) << proxy_.Log();
    EXPECT_EQ(ToText(body), https ? "tunnelled" : "via proxy");
    // The origin's headers only, not those of the proxy's CONNECT answer.
    if (https) {
      // The search ignores case, so the proxy's name appearing anywhere in the returned header
      // text fails the test.
      EXPECT_FALSE(ContainsText(headers, "tinyproxy", true)) << headers;
      EXPECT_TRUE(ContainsText(headers, "Content-Type: text/plain")) << headers;
    }
  }
  // The http request went through the proxy, without the credentials.
  const auto requests = origin_.ParsedRequests();
  // Exactly one request reaches this origin, from the plain pass. Its Via line marks it as
  // forwarded by the proxy.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].Values("Via").empty());
  EXPECT_TRUE(requests[0].Values("Proxy-Authorization").empty());
  // Inside the tunnel the proxy sees nothing, so this is the client's doing.
  EXPECT_EQ(httpsOrigin_.Requests(), 1);
  EXPECT_FALSE(httpsOrigin_.Leaked());
}

// Five cases over both schemes make ten requests, and none of them may reach an origin. Over http
// the refusal is an ordinary response from the proxy. Over https the CONNECT itself is refused, so
// status and headers are the proxy's.
TEST_F(ProxyTest, RefusalsAreTheProxysAnswer) {
  const struct {
    Text user;
    Text password;
    std::int32_t basicAuth;
    std::int32_t wantStatus;
  } cases[] = {
      {"", "", 1, 407},            // no credentials
      {kUser, "wrong", 1, 401},    // tinyproxy's answer to wrong ones
      {kUser, kPassword, 0, 407},  // credentials switched off
      {kUser, kPassword, 2, 407}, {"\xD5\xC5\xC8\xFD", "", 1, 401},  // a user name in code page 936
  };
  for (const bool https : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((https ? "https " : "http ") + c.user + ":" + c.password + " auth " +
                   std::to_string(c.basicAuth));
      std::int32_t status = 0;
      Text headers;
      const Bytes body = HttpAccess(https ? httpsOrigin_.Url() : origin_.Url("/p"),
                                    {.ResponseHeaders = &headers,
                                     .StatusCode = &status,
                                     .ProxyAddress = proxy_.Address(),
                                     .ProxyUser = c.user,
                                     .ProxyPassword = c.password,
                                     .ProxyBasicAuth = c.basicAuth});
      EXPECT_EQ(status, c.wantStatus);
      // Even when the request is refused, the proxy's answer headers are passed back to the
      // caller.
      EXPECT_NE(headers, "");
      // Over http the proxy's error page is the body; a refused tunnel has none.
      EXPECT_EQ(body.empty(), https);
    }
  }
  // Every refusal happened at the proxy, so neither origin received anything.
  EXPECT_TRUE(origin_.ParsedRequests().empty());
  EXPECT_EQ(httpsOrigin_.Requests(), 0);
}

// Without ProxyAddress the user and password are ignored. The request goes direct, so it carries
// no Via line and no Proxy-Authorization is added.
TEST_F(ProxyTest, NoAddressMeansDirectWhateverTheUser) {
  std::int32_t status = 0;
  HttpAccess(origin_.Url("/d"),
             {.StatusCode = &status, .ProxyUser = kUser, .ProxyPassword = kPassword});
  EXPECT_EQ(status, 200);
  const auto requests = origin_.ParsedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].Values("Via").empty());
  EXPECT_TRUE(requests[0].Values("Proxy-Authorization").empty());
}

// The first hop redirects to origin_, which is on another port and so is another origin. Both hops
// must go through the proxy (Via present) and must not carry the credentials. The first request's
// Referer is its own full URL, client_secret included. The cross-origin second hop gets no
// Referer, so the secret stays with the first server.
TEST_F(ProxyTest, RedirectToAnotherOriginGoesThroughTheProxyToo) {
  LoopbackServer first([&](const RecordedRequest&) {
    return HttpAnswer(302, {"Location: " + origin_.Url("/next")}, "");
  });
  const std::string url = first.Url("/first?client_secret=S3CR3T");
  std::int32_t status = 0;
  const Bytes body = HttpAccess(url, {.StatusCode = &status,
                                      .ProxyAddress = proxy_.Address(),
                                      .ProxyUser = kUser,
                                      .ProxyPassword = kPassword});
  EXPECT_EQ(status, 200) << proxy_.Log();
  EXPECT_EQ(ToText(body), "via proxy");
  const auto firstRequests = first.ParsedRequests();
  ASSERT_EQ(firstRequests.size(), 1u);
  EXPECT_EQ(firstRequests[0].Values("Referer"), std::vector<std::string>{url});
  const auto nextRequests = origin_.ParsedRequests();
  ASSERT_EQ(nextRequests.size(), 1u);
  for (const RecordedRequest& r : {firstRequests[0], nextRequests[0]}) {
    SCOPED_TRACE(r.requestLine);
    EXPECT_FALSE(r.Values("Via").empty());
    EXPECT_TRUE(r.Values("Proxy-Authorization").empty());
  }
  EXPECT_TRUE(nextRequests[0].Values("Referer").empty());
}

// This is not a fixture, so it runs without tinyproxy. Nothing listens on the proxy port, so the
// connection fails. The status goes from -1 to 0, the body stays empty and the origin is never
// reached.
TEST(ProxyDeadTest, UnreachableProxyGetsNothing) {
  LoopbackServer origin([](const RecordedRequest&) { return HttpAnswer(200, {}, "x"); });
  std::int32_t status = -1;
  const Bytes body = HttpAccess(
      origin.Url("/"), {.StatusCode = &status,
                        .ProxyAddress = "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()),
                        .ProxyUser = kUser});
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(origin.ParsedRequests().empty());
  // The same failure, seen through a request object, is reported as a connect error.
  HttpRequest object;
  HttpAccess(origin.Url("/"),
             {.ProxyAddress = "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()),
              .RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kConnect);
}

}  // namespace
}  // namespace sonavel
