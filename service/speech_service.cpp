/*
 * Connects the HTTP server to the speech engine. The constructor builds the server's settings from
 * ServiceConfig, together with callbacks that point back at this object. Route answers the token
 * endpoint at once, but turns a valid speech GET into deferred work that Speak runs on the
 * server's pool. Log formats each finished exchange as one line. Lines go to config_.log when it
 * is set, and to stderr otherwise.
 */
#include "service/speech_service.h"

#include <charconv>
#include <cstdio>

#include "service/query.h"
#include "service/request_head.h"

namespace sonavel::service {

namespace {

// The texts one client address may have waiting or spoken at a time: three
// quarters of the bound, so another address always finds room.
std::size_t PerPeer(std::size_t maxQueued) { return std::max<std::size_t>(1, maxQueued * 3 / 4); }

// "9.8 ms"
std::string Milliseconds(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  // Fixed notation with one decimal. For example, 9.84 ms of elapsed time gives "9.8". The 32-byte
  // buffer makes to_chars fail only for huge values.
  const auto [end, failed] = std::to_chars(
      text, text + sizeof text, std::chrono::duration<double, std::milli>(elapsed).count(),
      std::chars_format::fixed, 1);
  if (failed != std::errc()) return "? ms";  // beyond 10^29 ms
  return std::string(text, end) + " ms";
}

// For example, maxQueued 32 gives 24 per peer. With maxQueued 1, 3/4 rounds down to 0 and is
// raised to 1.
HttpServerConfig ServerConfig(const ServiceConfig& config) {
  Answer busy = SpeechError(kErrSynthesis, "busy: too many texts wait to be spoken; try again");
  // The busy answer always goes out as 503, whatever status SpeechError set.
  busy.status = 503;
  return {.host = config.host,
          .port = config.port,
          .certFile = config.certFile,
          .keyFile = config.keyFile,
          .plainHttp = config.plainHttp,
          .threads = config.threads,
          .handshakeTimeout = config.handshakeTimeout,
          .headTimeout = config.headTimeout,
          .idleTimeout = config.idleTimeout,
          .keepAliveTimeout = config.keepAliveTimeout,
          .writeTimeout = config.writeTimeout,
          .maxConnections = config.maxConnections,
          .poolThreads = config.synthesisThreads,
          .maxQueued = config.maxQueued,
          .maxQueuedPerPeer = PerPeer(config.maxQueued),
          .busy = std::move(busy),
          .refusal = RefusalAnswer,
          .onUnexpectedStop = config.onUnexpectedStop};
}

}  // namespace

// The listed codes keep their own status as invalid_request. Any other code becomes 500, with the
// message for 500 rather than for the original status.
Answer RefusalAnswer(HttpStatus status) {
  switch (status.code) {
    case 400:
    case 408:
    case 413:
    case 414:
    case 416:
    case 431:
      return OAuthError(status.code, "invalid_request", RefusalMessage(status));
    default:
      return OAuthError(500, "server_error", RefusalMessage({500}));
  }
}

// Members are built in declaration order, with config_ first. So tokens_, tokenRate_ and server_
// read the stored copy, not the moved-from parameter.
SpeechService::SpeechService(ServiceConfig config, SpeechEngine& synthesizer)
    : config_(std::move(config)),
      synthesizer_(synthesizer),
      tokens_(config_.tokenTtl, config_.maxTokens),
      tokenRate_(config_.tokensPerPeer, config_.tokenTtl),
      server_(
          [this] {
            // This lambda is invoked at once. The callbacks it installs capture this and run later
            // on server threads.
            HttpServerConfig server = ServerConfig(config_);
            server.log = [this](const Exchange& exchange) { Log(exchange); };
            server.interruptWork = [this] {
              // What is still being synthesised now is not waited for.
              if (const Result<void> interrupted = synthesizer_.Interrupt(); !interrupted) {
                // A failed interrupt is only logged; the stop goes on.
                Log(interrupted.Error().message);
              }
            };
            return server;
          }(),
          [this](const HttpRequest& request) { return Route(request); }) {}

// Stop joins the server's threads, so no callback reaches this object while its members are
// destroyed.
SpeechService::~SpeechService() { Stop(); }

Result<void> SpeechService::Start() { return server_.Start(); }

void SpeechService::Stop() { server_.Stop(); }

std::string SpeechService::Url() const {
  const bool ipv6 = config_.host.find(':') != std::string::npos;
  return std::string(config_.plainHttp ? "http://" : "https://") + (ipv6 ? "[" : "") +
         config_.host + (ipv6 ? "]" : "") + ":" + std::to_string(Port());
}

HttpServer::Reply SpeechService::Route(const HttpRequest& request) {
  const Target parts = SplitTarget(request.target);
  const bool known = parts.path == kTokenPath || parts.path == kSpeechPath;
  // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
  if (!known) return NotFound();
  if (request.method != "GET" && request.method != "HEAD") return MethodNotAllowed();
  if (parts.path == kTokenPath) return TokenEndpoint(parts.query, request.peer);
  Result<SpeechRequest, SpeechFault> read = ReadSpeechRequest(
      parts.query, [this](std::string_view token) { return tokens_.IsValid(token); });
  if (!read) return SpeechError(read.Error());
  // The head of a speech answer, without the speech.
  if (request.method == "HEAD") return Answer{200, "audio/mp3", std::string()};
  // The parsed request is moved into the work item, and Speak runs it later on the pool.
  return HttpServer::Work{[this, speech = std::move(*read)] { return Speak(speech); }};
}

Answer SpeechService::TokenEndpoint(std::string_view query, std::string_view peer) {
  // Credentials are checked before the rate limit, so a refused request does not use up the peer's
  // quota.
  if (const Result<void, TokenRefusal> checked = CheckTokenRequest(query, config_.credentials);
      !checked) {
    return TokenError(checked.Error());
  }
  if (!tokenRate_.Take(peer)) {
    return OAuthError(429, "too_many_requests", "too many tokens asked for; try again later");
  }
  const Result<std::string> token = tokens_.Issue();
  if (!token) return OAuthError(500, "server_error", "no token could be made");
  return TokenAnswer(*token, tokens_.Ttl().count());
}

Answer SpeechService::Speak(const SpeechRequest& request) {
  Result<std::string> mp3 = synthesizer_.SpeakMp3(request.text, request.voice, request.volume);
  // The engine's own error message is not sent to the client.
  if (!mp3) return SpeechError(kErrSynthesis, "synthesis failed");
  return {200, "audio/mp3", std::move(*mp3)};
}

std::string SpeechService::LogTarget(std::string_view target) const {
  if (config_.logText) return RedactTarget(target, {"tok", "client_secret"});
  // Without logText, the tex value is shown only by its length. tok and client_secret are always
  // redacted.
  return RedactTarget(target, {"tok", "client_secret"}, 512, {"tex"});
}

void SpeechService::Log(const Exchange& exchange) const {
  // An empty field is written as "-", which keeps the space-separated field count fixed.
  std::string line = exchange.peer.empty() ? "-" : LogSafe(exchange.peer);
  line += ' ';
  line += exchange.method.empty() ? "-" : LogSafe(exchange.method);
  line += ' ';
  line += exchange.target.empty() ? "-" : LogTarget(exchange.target);
  line += ' ';
  line += exchange.status.code == 0 ? "-" : std::to_string(exchange.status.code);
  line += ' ';
  // Only a failure after a status was chosen shows the partial count, as in "100 of 400 bytes".
  if (!exchange.failure.empty() && exchange.status.code != 0) {
    line += std::to_string(exchange.writtenBytes) + " of ";
  }
  line += std::to_string(exchange.bodyBytes) + " bytes " + Milliseconds(exchange.elapsed);
  if (!exchange.failure.empty()) line += " (" + exchange.failure + ")";
  Log(line);
}

void SpeechService::Log(const std::string& line) const {
  if (config_.log) {
    config_.log(line);
    return;
  }
  // The newline is joined to the line first, so a single fwrite writes the whole line.
  const std::string terminated = line + '\n';
  if (std::fwrite(terminated.data(), 1, terminated.size(), stderr) != terminated.size()) {
    // stderr is where failures are told: a line that cannot go there is
    // lost. Clear the error so that the next line is tried.
    std::clearerr(stderr);
  }
}

}  // namespace sonavel::service
