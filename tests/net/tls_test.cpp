// HTTPS: certificates and host names are verified; the build's CA is
// trusted; a lent object with Option 4 can accept an untrusted server.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http_access.h"
#include "net/request.h"
#include "tests/support/scope_guard.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_server.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using test::TestCa;
using test::TestServer;

// Registers a GET on /hello that answers text and sets a cookie with the Secure attribute, then
// starts the server.
void ServeHello(TestServer& server) {
  server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "t=1; Secure");
    res.set_content("secure hello", "text/plain");
  });
  server.Start();
}

// With the build's CA trusted, a plain HttpAccess reaches the local server, and CookiesReceived
// gets the cookie's name and value without its Secure attribute.
TEST(TlsTest, TrustsTheBuildsCa) {
  if (!SONAVEL_TRUSTS_BUILD_CA)
    GTEST_SKIP() << "built for other hosts: the build's CA is not trusted";
  TestServer server(TestCa::Local());
  ServeHello(server);
  std::int32_t status = 0;
  Text cookies;
  const Bytes body =
      HttpAccess(server.Url("/hello"), {.CookiesReceived = &cookies, .StatusCode = &status});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ToText(body), "secure hello");
  EXPECT_EQ(cookies, "t=1");
}

// The outputs start with non-default values, so the test proves that a failed verification
// overwrites them with status 0, an empty body and empty headers. A lent object then shows kTls as
// the cause.
TEST(TlsTest, UntrustedCertificateGetsNothing) {
  const TestCa untrusted;
  TestServer server(untrusted);
  ServeHello(server);
  std::int32_t status = -1;
  Text headers = "stale";
  const Bytes body =
      HttpAccess(server.Url("/hello"), {.ResponseHeaders = &headers, .StatusCode = &status});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(headers, "");
  HttpRequest object;
  HttpAccess(server.Url("/hello"), {.RequestObject = &object});
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kTls);
}

TEST(TlsTest, HostNameIsChecked) {
  if (!SONAVEL_TRUSTS_BUILD_CA)
    GTEST_SKIP() << "built for other hosts: the build's CA is not trusted";
  // A trusted certificate for localhost and 127.0.0.1, served on 127.0.0.2.
  const TestCa& local = TestCa::Local();
  httplib::SSLServer server(local.CertFile().c_str(), local.KeyFile().c_str());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure hello", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.2");
  if (port <= 0) GTEST_SKIP() << "cannot bind 127.0.0.2";
  // The server listens on its own thread, and the guard stops and joins it on every way out of the
  // test, including a failed ASSERT.
  std::thread thread([&] { server.listen_after_bind(); });
  auto stop = test::MakeScopeGuard([&] {
    server.stop();
    thread.join();
  });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string url = "https://127.0.0.2:" + std::to_string(port) + "/hello";
  std::int32_t status = -1;
  EXPECT_TRUE(HttpAccess(url, {.StatusCode = &status}).empty());
  EXPECT_EQ(status, 0);
  HttpRequest strict;
  HttpAccess(url, {.RequestObject = &strict});
  EXPECT_EQ(strict.Error(), HttpRequest::RequestError::kTls);

  // A lent object that ignores name mismatches only gets through.
  HttpRequest object;
  // Since the CA is trusted, ignoring the name mismatch is enough here.
  ASSERT_TRUE(
      object.Option(HttpRequest::kOptionSslErrorIgnoreFlags, HttpRequest::kIgnoreCertCnInvalid));
  EXPECT_EQ(ToText(HttpAccess(url, {.StatusCode = &status, .RequestObject = &object})),
            "secure hello");
  EXPECT_EQ(status, 200);
}

// Each case uses a fresh object. kIgnoreUnknownCa alone, or 0x3300, lets the untrusted server
// through, while kIgnoreCertCnInvalid alone or no flags gives status 0 and an empty body.
TEST(TlsTest, LentObjectWithOptionFourAcceptsAnUntrustedServer) {
  const TestCa untrusted;
  TestServer server(untrusted);
  ServeHello(server);
  const struct {
    std::int32_t flags;
    std::int32_t wantStatus;
  } cases[] = {
      {0x3300, 200},
      {HttpRequest::kIgnoreUnknownCa, 200},
      // Ignoring a name mismatch alone does not accept an unknown CA.
      {HttpRequest::kIgnoreCertCnInvalid, 0},
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    HttpRequest object;
    // Option accepts an empty flag set too, and that leaves verification as strict as the default.
    ASSERT_TRUE(object.Option(HttpRequest::kOptionSslErrorIgnoreFlags, c.flags));
    std::int32_t status = -1;
    const Bytes body =
        HttpAccess(server.Url("/hello"), {.StatusCode = &status, .RequestObject = &object});
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(ToText(body), c.wantStatus == 200 ? "secure hello" : "");
  }
}

// The flags live only on the lent object; the next HttpAccess without it uses a fresh object and
// is refused again.
TEST(TlsTest, OptionFourStaysOnTheObjectOnly) {
  const TestCa untrusted;
  TestServer server(untrusted);
  ServeHello(server);
  HttpRequest object;
  ASSERT_TRUE(object.Option(HttpRequest::kOptionSslErrorIgnoreFlags, 0x3300));
  std::int32_t status = -1;
  HttpAccess(server.Url("/hello"), {.StatusCode = &status, .RequestObject = &object});
  EXPECT_EQ(status, 200);
  // A call without the object verifies again.
  HttpAccess(server.Url("/hello"), {.StatusCode = &status});
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sonavel
