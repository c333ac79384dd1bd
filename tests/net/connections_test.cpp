// The process's connection cache, shown on the wire: a loopback server
// counts the connections it accepted. Reuse happens where it is safe and
// nowhere else (other proxies or proxy credentials, other trust settings),
// a connection the server closed is replaced, and the warm-up opens at most
// one connection without waiting for the network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/connections.h"
#include "net/http_access.h"
#include "net/request.h"
#include "tests/net/tiny_proxy.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_for.h"

namespace sonavel {
namespace {

using test::LoopbackConnection;
using test::LoopbackServer;
using test::TestCa;
using test::TinyProxy;
using namespace std::chrono_literals;

constexpr const char* kKeptAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers every request on the connection and keeps it open for more.
void AnswerEach(LoopbackConnection& connection) {
  while (!connection.ReadRequest().empty()) {
    if (!connection.Send(kKeptAnswer)) return;
  }
}

// Answers one request, keeping the connection open, then closes it.
void AnswerOnceThenClose(LoopbackConnection& connection) {
  if (!connection.ReadRequest().empty()) connection.Send(kKeptAnswer);
}

std::int32_t StatusOf(const std::string& url, const HttpAccessArgs& given = {}) {
  std::int32_t status = -1;
  HttpAccessArgs args = given;
  args.StatusCode = &status;
  args.TimeoutSeconds = 5;
  HttpAccess(url, args);
  return status;
}

bool TrustsBuildCa() { return SONAVEL_TRUSTS_BUILD_CA; }

TEST(ConnectionsTest, TwoCallsShareOneConnection) {
  struct Case {
    const char* name;
    bool tls;
  };
  for (const Case& c : {Case{"http", false}, Case{"https", true}}) {
    SCOPED_TRACE(c.name);
    if (c.tls && !TrustsBuildCa()) continue;
    LoopbackServer server(&AnswerEach, c.tls ? &TestCa::Local() : nullptr);
    EXPECT_EQ(StatusOf(server.Url("/token")), 200);
    EXPECT_EQ(StatusOf(server.Url("/speech")), 200);
    EXPECT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST(ConnectionsTest, CallsFromSeveralThreadsTakeTurnsOnTheCache) {
  LoopbackServer server(&AnswerEach);
  constexpr int kThreads = 4;
  constexpr int kCalls = 10;
  std::atomic<int> answered = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      for (int call = 0; call < kCalls; ++call) {
        if (StatusOf(server.Url("/x")) == 200) ++answered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, kThreads * kCalls);
  EXPECT_EQ(server.Connections(), 1) << "one transfer at a time, each on the pooled connection";
}

TEST(ConnectionsTest, ClosedPooledConnectionIsReplaced) {
  // The server closes after its answer: seen in the pool (after a pause),
  // or found dead only once the request is out (at once; libcurl sends it
  // again on a new connection, since no byte of an answer came).
  for (const bool tls : {false, true}) {
    for (const auto pause : {50ms, 0ms}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + " after " + std::to_string(pause.count()) +
                   " ms");
      if (tls && !TrustsBuildCa()) continue;
      LoopbackServer server(&AnswerOnceThenClose, tls ? &TestCa::Local() : nullptr);
      EXPECT_EQ(StatusOf(server.Url("/1")), 200);
      std::this_thread::sleep_for(pause);
      EXPECT_EQ(StatusOf(server.Url("/2")), 200);
      EXPECT_EQ(server.Requests().size(), 2u);
      EXPECT_EQ(server.Connections(), 2);
    }
  }
}

TEST(ConnectionsTest, ResetAfterTheRequestGivesNoAnswer) {
  // The first request is answered on a connection kept open; every later
  // one is read and answered with a reset. libcurl may send a request once
  // more on a new connection when a reused one died before any answer byte;
  // the call still ends with no answer, and nothing else is resent.
  LoopbackServer server([](LoopbackConnection& connection) {
    if (connection.Index() == 0 && !connection.ReadRequest().empty() &&
        !connection.Send(kKeptAnswer))
      return;
    if (!connection.ReadRequest().empty()) connection.Reset();
  });
  EXPECT_EQ(StatusOf(server.Url("/1")), 200);
  HttpRequest object;
  std::int32_t status = -1;
  const Bytes body = HttpAccess(
      server.Url("/2"), {.StatusCode = &status, .TimeoutSeconds = 5, .RequestObject = &object});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(object.Error(), HttpRequest::RequestError::kIncomplete);
  EXPECT_LE(server.Requests().size(), 3u);
  EXPECT_LE(server.Connections(), 2);
}

TEST(ConnectionsTest, LoosenedTrustNeverSharesAConnection) {
  if (!TrustsBuildCa()) GTEST_SKIP() << "built for other hosts: the build's CA is not trusted";
  const std::int32_t loosen = HttpRequest::kIgnoreUnknownCa | HttpRequest::kIgnoreCertCnInvalid;
  {
    SCOPED_TRACE("verified first, then a lent object that loosens the checks");
    LoopbackServer server(&AnswerEach, &TestCa::Local());
    EXPECT_EQ(StatusOf(server.Url("/1")), 200);
    HttpRequest loose;
    loose.Option(HttpRequest::kOptionSslErrorIgnoreFlags, loosen);
    EXPECT_EQ(StatusOf(server.Url("/2"), {.RequestObject = &loose}), 200);
    EXPECT_EQ(StatusOf(server.Url("/3")), 200);
    EXPECT_EQ(server.Connections(), 2);
  }
  {
    SCOPED_TRACE("an untrusted server reached by a loosened object, then verified");
    const TestCa untrusted;
    LoopbackServer server(&AnswerEach, &untrusted);
    HttpRequest loose;
    loose.Option(HttpRequest::kOptionSslErrorIgnoreFlags, loosen);
    EXPECT_EQ(StatusOf(server.Url("/1"), {.RequestObject = &loose}), 200);
    HttpRequest strict;
    EXPECT_EQ(StatusOf(server.Url("/2"), {.RequestObject = &strict}), 0);
    EXPECT_EQ(strict.Error(), HttpRequest::RequestError::kTls);
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Connections(), 2);
  }
}

// Through tinyproxy to an https origin: a tunnel opened with one proxy's
// credentials never carries a request with other credentials, none, or for
// another proxy.
TEST(ConnectionsTest, ProxyCredentialsNeverShareATunnel) {
  TinyProxy alice("alice", "s3cret");
  TinyProxy bob("bob", "hunter2");
  if (!alice.Ok() || !bob.Ok()) GTEST_SKIP() << "tinyproxy is not available";
  if (!TrustsBuildCa()) GTEST_SKIP() << "built for other hosts: the build's CA is not trusted";
  LoopbackServer origin(&AnswerEach, &TestCa::Local());
  const auto via = [&](const TinyProxy& proxy, const char* user, const char* password) {
    HttpRequest object;  // lent, so that its proxy outlives a call without credentials
    object.SetProxy(HttpRequest::kProxyNamed, proxy.Address());
    HttpAccessArgs args{.ProxyAddress = proxy.Address(),
                        .ProxyUser = user,
                        .ProxyPassword = password,
                        .RequestObject = &object};
    return StatusOf(origin.Url("/s"), args);
  };
  EXPECT_EQ(via(alice, "alice", "s3cret"), 200);
  EXPECT_EQ(via(alice, "", ""), 407);
  EXPECT_NE(via(alice, "alice", "wrong"), 200);
  EXPECT_NE(via(bob, "alice", "s3cret"), 200);
  EXPECT_EQ(via(bob, "bob", "hunter2"), 200);
  EXPECT_EQ(via(alice, "alice", "s3cret"), 200);
  EXPECT_EQ(origin.Requests().size(), 3u);
  EXPECT_EQ(origin.Connections(), 3);
}

TEST(ConnectionsTest, CloseIdleConnectionsClosesThePool) {
  LoopbackServer server(&AnswerEach);
  EXPECT_EQ(StatusOf(server.Url("/1")), 200);
  {
    HttpRequest lent;
    EXPECT_EQ(StatusOf(server.Url("/2"), {.RequestObject = &lent}), 200);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_FALSE(CloseIdleConnections()) << "the lent object holds the share";
  }
  EXPECT_TRUE(CloseIdleConnections());
  EXPECT_EQ(StatusOf(server.Url("/3")), 200);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(ConnectionsTest, WarmOriginsAreNoted) {
  LoopbackServer server(&AnswerEach);
  const std::string url = server.Url("/token");
  EXPECT_FALSE(IsWarm(url, 10s));
  EXPECT_EQ(StatusOf(url), 200);
  EXPECT_TRUE(IsWarm(url, 10s));
  EXPECT_TRUE(IsWarm(server.Url("/other?q=1"), 10s));  // the origin counts, not the path
  EXPECT_FALSE(IsWarm(url, 10s, std::chrono::steady_clock::now() + 11s));
  EXPECT_FALSE(IsWarm("", 10s));
}

TEST(WarmUpTest, OpensAtMostOneConnectionAndNeverWaits) {
  // Accepts TCP, reads the client's hello and never answers it: the TLS
  // handshake never ends.
  LoopbackServer server([](LoopbackConnection& connection) { connection.Hold(); });
  const std::string url = "https://" + server.Address() + "/oauth/2.0/token";
  WarmUp warmUp;
  ASSERT_TRUE(warmUp.Start(url));
  EXPECT_FALSE(warmUp.Start(url));
  for (int step = 0; step < 50; ++step) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(warmUp.Step());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20ms) << "step " << step;
    EXPECT_FALSE(warmUp.Start(url));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(warmUp.Started(), 1);
  EXPECT_EQ(warmUp.Succeeded(), 0);
}

TEST(WarmUpTest, ReachesTheHandshakesAndNothingMore) {
  if (!TrustsBuildCa()) GTEST_SKIP() << "built for other hosts: the build's CA is not trusted";
  LoopbackServer server(&AnswerEach, &TestCa::Local());
  WarmUp warmUp;
  ASSERT_TRUE(warmUp.Start(server.Url("/oauth/2.0/token")));
  EXPECT_TRUE(test::WaitFor([&] { return !warmUp.Step(); }, 5s));
  EXPECT_EQ(warmUp.Succeeded(), 1);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(server.Requests().empty());
  // Warm now: a second warm-up ends without a connection.
  EXPECT_TRUE(warmUp.Start(server.Url("/oauth/2.0/token")));
  EXPECT_TRUE(test::WaitFor([&] { return !warmUp.Step(); }, 5s));
  EXPECT_EQ(warmUp.Started(), 1);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(StatusOf(server.Url("/oauth/2.0/token")), 200);
}

TEST(WarmUpTest, DownServerCostsTheRequestNothing) {
  const std::string down = "https://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/";
  WarmUp warmUp;
  ASSERT_TRUE(warmUp.Start(down));
  EXPECT_TRUE(test::WaitFor([&] { return !warmUp.Step(); }, 5s));
  EXPECT_EQ(warmUp.Succeeded(), 0);
  EXPECT_FALSE(IsWarm(down, 10s));
  LoopbackServer server(&AnswerEach);
  EXPECT_EQ(StatusOf(server.Url("/")), 200);
}

TEST(WarmUpTest, WhatIsNoHttpOriginEndsWithoutAConnection) {
  WarmUp warmUp;
  for (const char* url : {"", "ftp://127.0.0.1/", "not a url at all"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(warmUp.Start(url));
    EXPECT_TRUE(test::WaitFor([&] { return !warmUp.Step(); }, 5s));
  }
  EXPECT_FALSE(warmUp.Step());
  EXPECT_EQ(warmUp.Started(), 0);
}

}  // namespace
}  // namespace sonavel
