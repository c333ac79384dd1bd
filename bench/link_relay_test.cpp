// The link relay against scripted loopback servers and a bare libcurl handle:
// bytes (TLS included) pass untouched, every connection is counted, every
// chunk waits its one-way delay and a new connection its handshake, a close
// or a reset reaches the client.
#include "bench/link_relay.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace sonavel::bench {
namespace {

using std::chrono::milliseconds;
using test::LoopbackConnection;
using test::LoopbackServer;
using test::TestCa;
using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

struct Got {
  CURLcode code = CURLE_OK;
  std::string body;
  milliseconds took{0};
};

// A GET on `handle` (its connection kept when the server allows).
Got Get(CURL* handle, const std::string& url) {
  Got got;
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_CAINFO, TestCa::Local().CaFile().c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PROXY, ""), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT, 10L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Append), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &got.body), CURLE_OK);
  const auto start = Clock::now();
  got.code = curl_easy_perform(handle);
  got.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return got;
}

Easy NewHandle() {
  Easy handle(curl_easy_init());
  EXPECT_NE(handle, nullptr);
  return handle;
}

// Answers every request on a connection with "hi", keeping it open.
void KeepAnswering(LoopbackConnection& connection) {
  while (!connection.ReadRequest().empty()) {
    if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")) return;
  }
}

std::string Through(const LinkRelay& relay, const std::string& scheme) {
  return scheme + "://" + relay.Address() + "/x";
}

TEST(LinkRelay, PassesTlsThroughAndCountsEachConnection) {
  LoopbackServer server(&KeepAnswering, &TestCa::Local());
  LinkRelay relay(server.Address(), "127.0.0.1:0", milliseconds(0));
  EXPECT_EQ(relay.Connections(), 0u);

  const Easy kept = NewHandle();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("request " + std::to_string(i) + " on one handle");
    const Got got = Get(kept.get(), Through(relay, "https"));
    EXPECT_EQ(got.code, CURLE_OK);
    EXPECT_EQ(got.body, "hi");
    EXPECT_EQ(relay.Connections(), 1u);
  }
  const Easy other = NewHandle();
  EXPECT_EQ(Get(other.get(), Through(relay, "https")).body, "hi");
  EXPECT_EQ(relay.Connections(), 2u);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(LinkRelay, DelaysEveryChunkAndChargesANewConnectionItsHandshake) {
  constexpr milliseconds kOneWay(25);
  LoopbackServer server(&KeepAnswering);
  LinkRelay relay(server.Address(), "127.0.0.1:0", kOneWay);
  const Easy handle = NewHandle();
  // Never sooner than the link allows (later is the machine's business).
  const struct {
    const char* what;
    milliseconds atLeast;
  } cases[] = {
      // The handshake's round trip, the request's way there, the answer's way back.
      {"a new connection", 4 * kOneWay},
      // The request there and the answer back.
      {"the same connection again", 2 * kOneWay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Got got = Get(handle.get(), Through(relay, "http"));
    EXPECT_EQ(got.body, "hi");
    EXPECT_GE(got.took.count(), c.atLeast.count());
  }
  EXPECT_EQ(relay.Connections(), 1u);
}

TEST(LinkRelay, PassesACloseOrAResetOn) {
  const struct {
    const char* what;
    void (*script)(LoopbackConnection&);
    bool answered;
  } cases[] = {
      {"an answer, then a close",
       [](LoopbackConnection& c) {
         c.ReadRequest();
         c.Send(test::HttpAnswer(200, {}, "hi"));
       },
       true},
      {"a reset after the request",
       [](LoopbackConnection& c) {
         c.ReadRequest();
         c.Reset();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.script);
    LinkRelay relay(server.Address(), "127.0.0.1:0", milliseconds(5));
    const Easy handle = NewHandle();
    for (int i = 0; i < 2; ++i) {
      const Got got = Get(handle.get(), Through(relay, "http"));
      if (c.answered) {
        EXPECT_EQ(got.code, CURLE_OK);
        EXPECT_EQ(got.body, "hi");
      } else {
        EXPECT_NE(got.code, CURLE_OK);
        EXPECT_NE(got.code, CURLE_OPERATION_TIMEDOUT);  // ended, not left hanging
      }
    }
    // The closed connection is not used again.
    EXPECT_EQ(relay.Connections(), 2u);
  }
}

TEST(LinkRelay, AServerThatIsDownClosesTheClientsConnection) {
  LinkRelay relay("127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()), "127.0.0.1:0",
                  milliseconds(0));
  const Easy handle = NewHandle();
  const Got got = Get(handle.get(), Through(relay, "http"));
  EXPECT_NE(got.code, CURLE_OK);
  EXPECT_NE(got.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(relay.Connections(), 1u);
}

TEST(LinkRelay, RefusesMalformedAddresses) {
  for (const char* address :
       {"", "127.0.0.1", "localhost:80", "127.0.0.1:port", "127.0.0.1:65536", "300.0.0.1:80"}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(LinkRelay(address, "127.0.0.1:0", milliseconds(0)), std::runtime_error);
    EXPECT_THROW(LinkRelay("127.0.0.1:80", address, milliseconds(0)), std::runtime_error);
  }
}

}  // namespace
}  // namespace sonavel::bench
