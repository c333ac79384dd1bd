// The local speech service: the token and speech endpoints of
// service/protocol.h served over HTTPS (or plain HTTP when asked) by the
// server of service/http_server.h, which has the connections, their limits
// and deadlines. This class holds the routes, the tokens, the synthesis and
// the log line. Speech is synthesised on the server's pool (through one
// SpeechEngine), so synthesis never holds up the network side; at most
// ServiceConfig::maxQueued texts wait or are spoken at a time (24 from one
// client address), and one more is answered 503 with Retry-After and
// {"err_no":503,...}. A HEAD on the speech endpoint checks the request and
// answers its head without synthesising (no Content-Length).
//
// Tokens: each client address may be issued tokensPerPeer tokens in a row,
// and then tokensPerPeer per tokenTtl, evenly; beyond that the token endpoint
// answers 429 {"error":"too_many_requests",...} with Retry-After. So with
// fewer than maxTokens / tokensPerPeer client addresses a flood never makes
// the store forget a token before its time.
//
// Every request read is logged as one line, without the values of
// client_secret and tok and with the text (tex) given by its length in bytes
// only (see RedactTarget):
//   127.0.0.1 GET /oauth/2.0/token?grant_type=...&client_secret=[redacted] 200 93 bytes 0.2 ms
//   127.0.0.1 GET /text2audio?tex=[39-bytes]&tok=[redacted]&cuid=... 200 4388 bytes 9.8 ms
// An answer that could not be written whole says how much of its body was,
// and why it stopped; a request whose client left before its answer says so:
//   127.0.0.1 GET /text2audio?... 200 212992 of 1260433 bytes 10003.1 ms (write failed: timed out)
//   127.0.0.1 GET /text2audio?... - 0 bytes 3.1 ms (the client left; ...)
// A head that is refused (a malformed request 400, a head too large 431, a
// target too long 414, a body too large 413) gets a JSON body
// {"error":"invalid_request",...} and is logged with "-" for method and
// target; a head not complete in time closes the connection, logged as 408.
//
// Errors (service/result.h): Start fails with a message saying which step
// failed (code 0); the other functions cannot fail: what goes wrong with a
// request is an answer to it, and what goes wrong with a connection closes it.
//
//   Synthesizer synthesizer;
//   SpeechService service({.port = 0, .certFile = "server.pem", .keyFile = "server.key"},
//                         synthesizer);
//   Result<void> started = service.Start();  // bound: connections queue from here on
//   service.Url();                           // "https://127.0.0.1:40123"
//   service.Stop();                          // within about a second, whatever the clients do
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/http_server.h"
#include "service/peer_rate_limit.h"
#include "service/protocol.h"
#include "service/result.h"
#include "service/synthesizer.h"
#include "service/token_store.h"

namespace sonavel::service {

// The tool's development key pair, accepted unless another one is configured.
inline constexpr std::string_view kDevApiKey = "SonavelDevApiKey20261211";
inline constexpr std::string_view kDevSecretKey = "SonavelDevSecretKey1234567890123";
inline constexpr std::chrono::seconds kDefaultTokenTtl{2592000};  // 30 days

struct ServiceConfig {
  std::string host = "127.0.0.1";
  int port = 8741;            // 0: the OS picks a free one
  std::string certFile = {};  // PEM certificate chain and key; both needed unless plainHttp
  std::string keyFile = {};
  bool plainHttp = false;
  Credentials credentials = {std::string(kDevApiKey), std::string(kDevSecretKey)};
  std::chrono::seconds tokenTtl = kDefaultTokenTtl;
  std::size_t maxTokens = 100000;
  std::size_t tokensPerPeer = 1000;  // in a row, and then per tokenTtl
  std::size_t threads = 8;           // network threads
  // The deadlines and limits of service/http_server.h.
  std::chrono::milliseconds handshakeTimeout{3000};
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds idleTimeout{5000};
  std::chrono::milliseconds keepAliveTimeout{60000};
  std::chrono::milliseconds writeTimeout{10000};
  std::size_t maxConnections = 512;
  std::size_t maxQueued = 32;  // texts waiting or being spoken
  // Threads that call the SpeechEngine: how many texts may be spoken at a
  // time. The synthesiser has one child process and speaks one text at a
  // time, so a second thread would only wait on it, holding a queued text
  // that its client can no longer take back.
  std::size_t synthesisThreads = 1;
  // Log the text (tex) as it came, not its length: for tests that check
  // what a client sent. The log then holds what users typed.
  bool logText = false;
  // Receives each log line without its newline, from any thread; empty:
  // the line goes to stderr.
  std::function<void(const std::string& line)> log = {};
  // Called on a network thread when listening ends without Stop().
  std::function<void()> onUnexpectedStop = {};
};

class SpeechService {
 public:
  SpeechService(ServiceConfig config, SpeechEngine& synthesizer);
  ~SpeechService();  // Stop()
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  // Loads the certificate, binds and starts listening on threads of its own.
  // Fails when any step fails. Call once.
  Result<void> Start();
  // Stops listening and closes every connection that waits for a request;
  // answers in progress are finished if they are done within a second, the
  // rest are closed (a synthesis that cannot be interrupted is logged). Joins
  // the threads. Idempotent; safe before Start.
  void Stop();

  int Port() const { return server_.Port(); }
  // "https://HOST:PORT" ("http://" for plain HTTP; an IPv6 host in brackets).
  std::string Url() const;

 private:
  HttpServer::Reply Route(const HttpRequest& request);
  Answer TokenEndpoint(std::string_view query, std::string_view peer);
  Answer Speak(const SpeechRequest& request);
  void Log(const Exchange& exchange) const;
  void Log(const std::string& line) const;
  // A request target as the log shows it (see the top of this file).
  std::string LogTarget(std::string_view target) const;

  const ServiceConfig config_;
  SpeechEngine& synthesizer_;
  TokenStore tokens_;
  PeerRateLimit tokenRate_;
  HttpServer server_;
};

// The JSON error for a head the service refuses itself (400, 408, 413, 414,
// 416, 431; anything else a 500 server_error).
Answer RefusalAnswer(HttpStatus status);

}  // namespace sonavel::service
