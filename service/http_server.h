// The web server under the local speech service: HTTP/1.1 over TLS (or
// plain HTTP when asked) by Boost.Beast on Boost.Asio. It owns the
// connections, TLS, the limits and deadlines, a pool of threads for slow work
// and a graceful stop; what a request means is the handler's business. The
// handler knows no sockets: it gets the method, the target and the client's
// address, and gives an answer to send at once or work for the pool, whose
// answer is sent when it is done.
//
// Connections are served asynchronously by a few network threads, so a client
// that is slow or idle holds no thread. What a client may take, per
// connection (service/request_head.h has the size limits of a head and a body):
//   TLS handshake        handshakeTimeout (3 s) from the connection
//   waiting for a head   idleTimeout (5 s) for the first request's first byte,
//                        keepAliveTimeout (60 s) after an answer
//   the head and a body  headTimeout (10 s) from the head's first byte in all,
//                        however slowly the bytes come; then the connection closes
//   writing the answer   writeTimeout (10 s)
//   keep-alive           at most kMaxRequestsPerConnection requests; after the
//                        last answer the server shuts down its sending side and
//                        reads what the client still sends (for at most
//                        kDrainTimeout) before it closes, so a client that
//                        pipelined more requests reads every answer it got
// At most maxConnections connections are open at a time. One more closes the
// oldest connection that is still in its TLS handshake or waits for a head;
// when there is none, the new one is closed at once.
//
// Work for the pool: at most maxQueued pieces wait or run at a time, at most
// maxQueuedPerPeer of them for one client address; beyond that the request
// gets `busy` (a 503) at once. While its work waits, the connection keeps a
// read pending: a client that resets or closes its connection has its work
// dropped before it starts. Answers with status 503 or 429 carry
// "Retry-After: retryAfter" (in seconds); a 405 carries "Allow: GET, HEAD".
// A HEAD request's answer has no body; Content-Length is the body's length
// when the handler gives one, and absent when its answer has no body (a
// handler that answers a HEAD without doing the work).
//
// Every request that was read is reported once through `log` (an Exchange):
// what was answered, how much of the body was written and, when the write
// failed or no answer could be sent, why.
//
// Errors (service/result.h): Start fails with code 0 and a message saying
// which step failed; the other functions cannot fail: what goes wrong with a
// request is an answer to it, and what goes wrong with a connection closes it.
//
//   HttpServer server({.port = 0, .plainHttp = true},
//                     [](const HttpRequest& request) -> HttpServer::Reply {
//                       return Answer{200, "text/plain", "hello"};
//                     });
//   Result<void> started = server.Start();  // bound: connections queue from here on
//   server.Port();                          // 40123
//   server.Stop();                          // within about a second, whatever the clients do
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "service/protocol.h"
#include "service/result.h"

namespace sonavel::service {

inline constexpr std::size_t kMaxRequestsPerConnection = 100;
inline constexpr std::chrono::milliseconds kDrainTimeout{1000};

// One request as the handler sees it.
struct HttpRequest {
  std::string_view method = {};  // as sent, e.g. "GET"
  std::string_view target = {};  // as sent, e.g. "/text2audio?tex=..."
  std::string_view peer = {};    // the client's address, e.g. "127.0.0.1"; "" when unknown
};

// What the server reports about each request it read, for the log.
struct Exchange {
  std::string_view peer = {};    // "" when unknown
  std::string_view method = {};  // "" for a head the server refused itself
  std::string_view target = {};  // "" for a head the server refused itself
  HttpStatus status = {};        // {0}: no answer was sent (see failure)
  std::size_t bodyBytes = 0;     // the answer's body, 0 for HEAD
  std::size_t writtenBytes = 0;  // of the body, as far as the write came
  std::string failure = {};      // "" when the whole answer was written
  std::chrono::steady_clock::duration elapsed{};
};

struct HttpServerConfig {
  std::string host = "127.0.0.1";
  int port = 0;               // 0: the OS picks a free one
  std::string certFile = {};  // PEM certificate chain and key; both needed unless plainHttp
  std::string keyFile = {};
  bool plainHttp = false;
  std::size_t threads = 8;  // network threads
  std::chrono::milliseconds handshakeTimeout{3000};
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds keepAliveTimeout{60000};
  std::chrono::milliseconds writeTimeout{10000};
  std::size_t maxConnections = 512;
  std::size_t poolThreads = 2;
  std::size_t maxQueued = 32;
  std::size_t maxQueuedPerPeer = 24;
  std::chrono::seconds retryAfter{1};
  // The answer to a request whose work finds the pool full.
  Answer busy = {503, "text/plain", "busy"};
  // The answer to a head the server refuses itself (400, 408, 413, 414, 431).
  std::function<Answer(HttpStatus status)> refusal = {};
  // Receives each exchange, from any thread; empty: nothing is reported.
  std::function<void(const Exchange&)> log = {};
  // Called once by Stop() after its grace period, from the thread that
  // stops: the place to cut short work that still runs.
  std::function<void()> interruptWork = {};
  // Called on a network thread when listening ends without Stop().
  std::function<void()> onUnexpectedStop = {};
};

class ServerCore;  // the Boost.Asio side, in http_server.cpp

class HttpServer {
 public:
  // Work for the pool: runs on a pool thread, and its answer is sent.
  struct Work {
    std::function<Answer()> run;
  };
  using Reply = std::variant<Answer, Work>;
  // Called on a network thread for each request read; must not block.
  using Handler = std::function<Reply(const HttpRequest&)>;

  HttpServer(HttpServerConfig config, Handler handler);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificate, binds and starts listening on threads of its own.
  // Fails when any step fails. Call once.
  Result<void> Start();
  // Stops listening and closes every connection that waits for a request;
  // answers in progress are finished if they are done within a second, the
  // rest are closed (interruptWork is called for them). Joins the threads.
  // Idempotent; safe before Start.
  void Stop();

  int Port() const { return port_; }

 private:
  const HttpServerConfig config_;
  const Handler handler_;
  std::unique_ptr<ServerCore> core_;
  std::atomic<bool> stopped_ = false;
  int port_ = 0;
};

}  // namespace sonavel::service
