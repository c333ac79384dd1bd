// The speech service's web server on its own, with a small handler of the
// test's, against clients that mean harm: clients that queue slow work and
// reset, hundreds of connections that send nothing, a client that never
// reads, a client that pipelines past the last request of a connection.
#include "service/http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/https_client.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_for.h"

namespace sonavel::test {
namespace {

using service::Answer;
using service::Exchange;
using service::HttpRequest;
using service::HttpServer;
using service::HttpServerConfig;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the slow work of these tests takes: the stand-in for one synthesis.
constexpr milliseconds kWorkTime{300};

// A server for one test on 127.0.0.1 and a port the OS picks, over TLS with
// the build folder's certificate unless plainHttp is asked for, with a
// handler that answers:
//   /fast       "fast" at once
//   /work       "done" from the pool, after kWorkTime (counted in started)
//   /big        kBigBody bytes at once
// and records what the server reports.
class ServerUnderTest {
 public:
  static constexpr std::size_t kBigBody = 32u << 20;

  explicit ServerUnderTest(HttpServerConfig config = {}) {
    config.host = "127.0.0.1";
    config.port = 0;
    if (!config.plainHttp) {
      config.certFile = TestCa::Local().CertFile();
      config.keyFile = TestCa::Local().KeyFile();
    }
    config.log = [this](const Exchange& exchange) {
      std::lock_guard lock(mutex_);
      exchanges_.push_back({std::string(exchange.target), exchange.status.code, exchange.bodyBytes,
                            exchange.writtenBytes, exchange.failure});
    };
    server_ = std::make_unique<HttpServer>(
        std::move(config), [this](const HttpRequest& request) -> HttpServer::Reply {
          if (request.target == "/work") {
            return HttpServer::Work{[this] {
              ++started;
              std::this_thread::sleep_for(kWorkTime);
              return Answer{200, "text/plain", "done"};
            }};
          }
          if (request.target == "/big")
            return Answer{200, "text/plain", std::string(kBigBody, 'x')};
          return Answer{200, "text/plain", "fast"};
        });
    if (const service::Result<void> started = server_->Start(); !started) {
      ADD_FAILURE() << started.Error().message;
    }
  }
  ~ServerUnderTest() { server_->Stop(); }

  int Port() const { return server_->Port(); }

  struct Reported {
    std::string target;
    int status = 0;
    std::size_t bodyBytes = 0;
    std::size_t writtenBytes = 0;
    std::string failure;
  };
  std::vector<Reported> Exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

  std::atomic<int> started = 0;

 private:
  mutable std::mutex mutex_;
  std::vector<Reported> exchanges_;
  std::unique_ptr<HttpServer> server_;
};

std::string Request(std::string_view target, bool close = false) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

int Count(std::string_view text, std::string_view part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 64 clients each ask for slow work and reset at once: their work is dropped
// before it starts, and a normal request waits at most for the work already
// running (one work time), not for 64 of them.
TEST(HttpServerUnderAttack, WorkOfClientsThatResetIsDropped) {
  ServerUnderTest server;
  constexpr int kClients = 64;
  std::vector<std::unique_ptr<TlsConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TlsConnection>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
  }
  for (auto& client : clients) ASSERT_TRUE(client->Send(Request("/work")));
  std::this_thread::sleep_for(milliseconds(50));
  for (auto& client : clients) client->Reset();

  const Clock::time_point start = Clock::now();
  TlsConnection normal(server.Port());
  ASSERT_TRUE(normal.Connected());
  ASSERT_TRUE(normal.Send(Request("/work", true)));
  const std::string answer = normal.ReadAll(std::chrono::seconds(30));
  const double took = SecondsSince(start);
  EXPECT_EQ(StatusOf(answer), 200);
  // Its own work and at most the pool's two already running.
  EXPECT_LT(took, 3 * std::chrono::duration<double>(kWorkTime).count() + 0.5);
  EXPECT_LE(server.started, 4);
  // Each of them is reported: dropped, or refused (the pool's bound).
  EXPECT_TRUE(WaitFor([&] { return server.Exchanges().size() >= kClients + 1; }));
}

// Beyond the bound on queued work the answer is 503 with Retry-After, at
// once; the work admitted is done.
TEST(HttpServerUnderAttack, WorkBeyondTheBoundIsRefusedAtOnce) {
  ServerUnderTest server({.maxQueued = 4, .maxQueuedPerPeer = 4});
  std::vector<std::unique_ptr<TlsConnection>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<TlsConnection>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(clients.back()->Send(Request("/work", true)));
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::vector<std::string> answers;
  for (auto& client : clients) answers.push_back(client->ReadAll(std::chrono::seconds(30)));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i < 4) {
      EXPECT_EQ(StatusOf(answers[i]), 200);
    } else {
      EXPECT_EQ(StatusOf(answers[i]), 503);
      EXPECT_THAT(answers[i], HasSubstr("Retry-After: 1\r\n"));
    }
  }
  EXPECT_EQ(server.started, 4);
}

// 600 connections that send nothing fill every slot (512); a new client is
// still answered at once: the oldest of them is closed for it.
TEST(HttpServerUnderAttack, IdleConnectionsGiveWayToANewClient) {
  ServerUnderTest server;
  std::vector<std::unique_ptr<TlsConnection>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<TlsConnection>(server.Port(), false));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  std::this_thread::sleep_for(milliseconds(200));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Clock::time_point start = Clock::now();
    TlsConnection client(server.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Request("/fast", true)));
    const std::string answer = client.ReadAll(std::chrono::seconds(5));
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_LT(SecondsSince(start), 0.1);
  }
  // The oldest idle ones were closed for them, the newest were not.
  EXPECT_TRUE(idle.front()->PeerClosed());
  EXPECT_FALSE(idle.back()->PeerClosed());
}

// A TLS handshake that never comes is cut after handshakeTimeout; a
// connection that has had an answer then stays open for keepAliveTimeout,
// longer than a new one waits for its first request (idleTimeout).
TEST(HttpServerUnderAttack, DeadlinesOfHandshakeFirstRequestAndKeepAlive) {
  ServerUnderTest server({.handshakeTimeout = milliseconds(500),
                          .idleTimeout = milliseconds(500),
                          .keepAliveTimeout = milliseconds(2000)});
  const Clock::time_point start = Clock::now();
  TlsConnection silent(server.Port(), false);
  TlsConnection fresh(server.Port());
  TlsConnection used(server.Port());
  ASSERT_TRUE(silent.Connected() && fresh.Connected() && used.Connected());
  ASSERT_TRUE(used.Send(Request("/fast")));
  ASSERT_TRUE(WaitFor([&] { return server.Exchanges().size() == 1; }));
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(fresh.PeerClosed());
  EXPECT_FALSE(used.PeerClosed());
  EXPECT_TRUE(WaitFor([&] { return used.PeerClosed(); }, std::chrono::seconds(5)));
  EXPECT_GT(SecondsSince(start), 1.9);
}

// A client that never reads: the report says how much of the body was
// written and that the write failed.
TEST(HttpServerUnderAttack, AClientThatNeverReadsIsReportedWithTheBytesWritten) {
  const struct {
    std::string name;
    bool plainHttp;
  } cases[] = {{"TLS", false}, {"plain", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerUnderTest server({.plainHttp = c.plainHttp, .writeTimeout = milliseconds(500)});
    TlsConnection client(server.Port(), !c.plainHttp);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(Request("/big")));
    ASSERT_TRUE(WaitFor([&] { return !server.Exchanges().empty(); }));
    const ServerUnderTest::Reported reported = server.Exchanges().front();
    EXPECT_EQ(reported.status, 200);
    EXPECT_EQ(reported.bodyBytes, ServerUnderTest::kBigBody);
    EXPECT_GT(reported.writtenBytes, 0u);
    EXPECT_LT(reported.writtenBytes, ServerUnderTest::kBigBody);
    EXPECT_EQ(reported.failure, "write failed: timed out");
  }
}

// 150 requests pipelined on one connection: the first 100 are answered, and
// then the connection closes cleanly (no reset that would destroy answers the
// client has not read yet).
TEST(HttpServerUnderAttack, PipelinedRequestsPastTheLastAreAnsweredThenClosedCleanly) {
  const struct {
    std::string name;
    bool plainHttp;
  } cases[] = {{"TLS", false}, {"plain", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerUnderTest server({.plainHttp = c.plainHttp});
    TlsConnection client(server.Port(), !c.plainHttp);
    ASSERT_TRUE(client.Connected());
    std::string requests;
    for (int i = 0; i < 150; ++i) requests += Request("/fast");
    ASSERT_TRUE(client.Send(requests));
    // Late, as a busy client reads.
    std::this_thread::sleep_for(milliseconds(300));
    const std::string answers = client.ReadAll(std::chrono::seconds(10));
    EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK"),
              static_cast<int>(service::kMaxRequestsPerConnection));
    EXPECT_THAT(answers.substr(answers.size() - 30), ::testing::EndsWith("fast"));
    EXPECT_FALSE(client.WasReset());
  }
}

}  // namespace
}  // namespace sonavel::test
