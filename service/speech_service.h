// The local speech service: the token and speech endpoints of
// service/protocol.h served over HTTPS (or plain HTTP when asked) by
// Boost.Beast on Boost.Asio. Connections are served asynchronously by a few
// network threads, so a client that is slow or idle holds no thread; speech
// is synthesised on threads of its own (through one SpeechEngine: espeak-ng
// runs one request at a time), so synthesis never holds up the network side.
//
// What a client may take, per connection (service/request_head.h has the
// size limits of a head and a body):
//   TLS handshake        ServiceConfig::headTimeout (10 s) from the connection
//   waiting for a head   ServiceConfig::idleTimeout (5 s) for its first byte
//   the head and a body  headTimeout (10 s) from the head's first byte in all,
//                        however slowly the bytes come; then the connection closes
//   writing the answer   headTimeout (10 s)
//   keep-alive           at most kMaxRequestsPerConnection requests
// At most ServiceConfig::maxConnections connections are open at a time; one
// more is closed at once. A Range header is ignored (the whole answer, 200).
//
// Every answer is logged as one line, without the values of client_secret
// and tok and with the text (tex) given by its length in bytes only (see
// RedactTarget):
//   127.0.0.1 GET /oauth/2.0/token?grant_type=...&client_secret=[redacted] 200 93 bytes 0.2 ms
//   127.0.0.1 GET /text2audio?tex=[39-bytes]&tok=[redacted]&cuid=... 200 4388 bytes 9.8 ms
// A head that is refused (a malformed request 400, a head too large 431, a
// target too long 414, a body too large 413) gets a JSON body
// {"error":"invalid_request",...} and is logged with "-" for method and
// target; a head not complete in time closes the connection, logged as 408.
//
// Errors (service/result.h): Start fails with a message saying which step
// failed (code 0); the other functions cannot fail: what goes wrong with a
// request is an Answer to it, and what goes wrong with a connection closes it.
// Route's Work is not an error either: an answer to send at once (which may
// be an error answer to the client) or speech to synthesise.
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
#include <variant>

#include "service/protocol.h"
#include "service/result.h"
#include "service/synthesizer.h"
#include "service/token_store.h"

namespace sonavel::service {

// The tool's development key pair, accepted unless another one is configured.
inline constexpr std::string_view kDevApiKey = "SonavelDevApiKey20261211";
inline constexpr std::string_view kDevSecretKey = "SonavelDevSecretKey1234567890123";
inline constexpr std::chrono::seconds kDefaultTokenTtl{2592000};  // 30 days
inline constexpr std::size_t kMaxRequestsPerConnection = 100;

struct ServiceConfig {
  std::string host = "127.0.0.1";
  int port = 8741;            // 0: the OS picks a free one
  std::string certFile = {};  // PEM certificate chain and key; both needed unless plainHttp
  std::string keyFile = {};
  bool plainHttp = false;
  Credentials credentials = {std::string(kDevApiKey), std::string(kDevSecretKey)};
  std::chrono::seconds tokenTtl = kDefaultTokenTtl;
  std::size_t maxTokens = 100000;
  std::size_t threads = 8;  // network threads
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds idleTimeout{5000};
  std::size_t maxConnections = 512;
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

  int port() const { return port_; }
  // "https://HOST:PORT" ("http://" for plain HTTP; an IPv6 host in brackets).
  std::string Url() const;

  // What one request asks for: an answer at once, or speech to synthesise.
  using Work = std::variant<Answer, SpeechRequest>;
  Work Route(std::string_view method, std::string_view target);
  // The answer to a speech request (synthesis; call from any thread).
  Answer Speak(const SpeechRequest& request);
  // Writes one log line.
  void Log(const std::string& line) const;
  // A request target as the log shows it (see the top of this file).
  std::string LogTarget(std::string_view target) const;

  struct Network;  // the Boost.Asio side, in speech_service.cpp

 private:
  Answer TokenEndpoint(std::string_view query);

  const ServiceConfig config_;
  SpeechEngine& synthesizer_;
  TokenStore tokens_;
  std::unique_ptr<Network> network_;
  std::atomic<bool> stopped_ = false;
  int port_ = 0;
};

// The JSON error for a head the service refuses itself (400, 408, 413, 414,
// 416, 431; anything else a 500 server_error).
Answer RefusalAnswer(int status);

}  // namespace sonavel::service
