// A scripted server on loopback for one test.
//
// It listens on 127.0.0.1 on a port the OS picks, speaks plain TCP or TLS
// (OpenSSL, with a TestCa's server certificate), and runs a script of the
// test's own for every connection, on a thread of its own: read a request,
// answer with any bytes at all, answer part of it, trickle, pause, hold the
// line open, reset it. It records every request it read. The destructor
// stops every script (pauses and reads end at once) and joins.
//
//   LoopbackServer server([](LoopbackConnection& c) {
//     c.ReadRequest();
//     c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");  // and close: a cut body
//   });
//   HttpAccess(server.Url("/x"), {.TimeoutSeconds = 1});
//   server.Requests()  // {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n...\r\n\r\n"}
//
// Requests and answers are bytes; nothing is converted. When the server
// cannot listen, or a connection cannot be set up, the test fails (a
// non-fatal failure that names it) and the server answers nothing.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_ca.h"

namespace sonavel::test {

class LoopbackServer;

// One accepted connection, as a script sees it. Every call returns early
// (false, or empty) when the peer has gone or the server is stopping.
class LoopbackConnection {
 public:
  // The next request: its head up to and including the blank line, and as
  // many body bytes as its Content-Length names. Empty when none came.
  std::string ReadRequest();
  // Sends all of `bytes`.
  bool Send(std::string_view bytes);
  // Sends `bytes` in pieces of `piece` bytes, waiting `gap` before each
  // piece after the first.
  bool Trickle(std::string_view bytes, std::size_t piece, std::chrono::milliseconds gap);
  // Waits for `time`; false when the server stops first.
  bool Pause(std::chrono::milliseconds time);
  // Keeps the connection open, reading and dropping what comes, until the
  // peer closes or the server stops.
  void Hold();
  // Ends the connection with a TCP reset instead of an orderly close.
  void Reset();

  // 0 for the first connection the server accepted, 1 for the next, ...
  int Index() const { return index_; }

 private:
  friend class LoopbackServer;
  LoopbackConnection(LoopbackServer& server, int fd, int index)
      : server_(server), fd_(fd), index_(index) {}
  ~LoopbackConnection();
  bool Handshake(SSL_CTX* tls);
  // Some bytes into buffer_; false when the peer closed or the server stops.
  bool ReadSome();

  LoopbackServer& server_;
  int fd_;
  int index_;
  SSL* ssl_ = nullptr;
  bool reset_ = false;
  std::string buffer_;
};

using ConnectionScript = std::function<void(LoopbackConnection&)>;

// A request as it arrived, taken apart: the request line, the header lines
// in order and spelling (without CRLF), the body.
//   RecordedRequest::Parse("GET /x HTTP/1.1\r\nA: 1\r\n\r\n")
//     == {"GET /x HTTP/1.1", "GET", "/x", {"A: 1"}, ""}
// Bytes without a blank line after the head parse to an empty request.
struct RecordedRequest {
  std::string requestLine;  // "GET /x HTTP/1.1"
  std::string method;
  std::string target;
  std::vector<std::string> headerLines;  // without CRLF
  std::string body;

  static RecordedRequest Parse(std::string_view bytes);
  // The values of the header lines named `name` (any case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The header names in order.
  std::vector<std::string> Names() const;
};

// What a server that answers request by request sends back: `bytes`, then
// either closes the connection or holds it open (reading and discarding)
// until the client gives up or the server stops. RawAnswer{"", false} never
// answers.
// A handler may return the bytes alone: RawAnswer(HttpAnswer(200, {}, "hi")).
struct RawAnswer {
  RawAnswer(std::string bytes, bool close = true, std::vector<std::string> later = {},
            std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : bytes(std::move(bytes)), close(close), later(std::move(later)), pause(pause) {}

  std::string bytes;
  bool close;
  // Sent after `bytes`, each after a pause of `pause`.
  std::vector<std::string> later;
  std::chrono::milliseconds pause;
};
using AnswerHandler = std::function<RawAnswer(const RecordedRequest&)>;

class LoopbackServer {
 public:
  // Serves `script` over TLS with `tls`'s server certificate when given,
  // plain TCP otherwise. With `accept` false the server listens but never
  // accepts: connections wait in the kernel's queue.
  explicit LoopbackServer(ConnectionScript script, const TestCa* tls = nullptr, bool accept = true);
  // Answers one request per connection with what `handler` makes of it,
  // one connection at a time, in the order they came; for a test that sees
  // what went on the wire and sends what a real server would not
  // (mixed-case names, "Set-Cookie2", no answer at all).
  //   LoopbackServer server([](const RecordedRequest& r) { return HttpAnswer(200, {}, r.target);
  //   }); server.ParsedRequests()[0].headerLines  // {"Host: 127.0.0.1:PORT", "Accept: */*", ...}
  explicit LoopbackServer(AnswerHandler handler, const TestCa* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // False when the server could not listen (the test has failed already).
  bool Ok() const { return listener_ >= 0; }
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or https for a TLS server.
  std::string Url(std::string_view path = "/") const;
  // "127.0.0.1:PORT"
  std::string Address() const;
  // The requests read so far (heads and bodies), in the order they came.
  std::vector<std::string> Requests() const;
  // The same, taken apart.
  std::vector<RecordedRequest> ParsedRequests() const;
  int Connections() const { return connections_; }

 private:
  friend class LoopbackConnection;
  void Serve();
  bool Stopping() const { return stop_; }
  // Waits up to `time` or until the server stops; false when it stopped.
  bool Wait(std::chrono::milliseconds time);
  void Record(std::string request);

  ConnectionScript script_;
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls_{nullptr, SSL_CTX_free};
  bool accept_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The Content-Length of an HTTP head (any case of the name; the head as
// bytes, with or without its blank line); 0 when it names none or an empty
// head.
//   ContentLength("POST / HTTP/1.1\r\ncontent-length: 12\r\n\r\n") == 12
std::size_t ContentLength(std::string_view head);

// An HTTP/1.1 answer: the status line, the header lines, "Content-Length"
// (unless a line names it or Transfer-Encoding), "Connection: close", the body.
//   HttpAnswer(200, {}, "hi") == "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
//                                "Connection: close\r\n\r\nhi"
std::string HttpAnswer(int status, const std::vector<std::string>& headerLines,
                       std::string_view body);

// A loopback port on which nothing listens (bound once, then closed); 0,
// with a failed test, when none can be bound.
int UnusedLoopbackPort();

}  // namespace sonavel::test
