#include "service/speech_service.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "service/query.h"
#include "service/request_head.h"

namespace sonavel::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::chrono::milliseconds kCloseTimeout{1000};
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::size_t kReadChunk = 4096;
// The head, a body and what a client sent after them.
constexpr std::size_t kMaxBuffered = kMaxHeadBytes + kMaxBodyBytes + 16 * 1024;
constexpr std::size_t kSynthesisThreads = 2;  // one speaks while the other encodes

bool Readable(const std::string& path) { return std::ifstream(path).good(); }

// "9.8 ms"
std::string Milliseconds(Clock::duration elapsed) {
  char text[32];
  const auto [end, failed] = std::to_chars(
      text, text + sizeof text, std::chrono::duration<double, std::milli>(elapsed).count(),
      std::chars_format::fixed, 1);
  if (failed != std::errc()) return "? ms";  // beyond 10^29 ms
  return std::string(text, end) + " ms";
}

// Errors of accept() that pass: the process is out of descriptors or
// memory for a moment, or the peer gave up before it was accepted.
bool TransientAcceptError(const ErrorCode& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::protocol_error;
}

}  // namespace

Answer RefusalAnswer(int status) {
  switch (status) {
    case 400:
    case 408:
    case 413:
    case 414:
    case 416:
    case 431:
      return OAuthError(status, "invalid_request", RefusalMessage(status));
    default:
      return OAuthError(500, "server_error", RefusalMessage(500));
  }
}

// One connection, as the network threads see it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection unless it is answering; then it closes after the answer.
  virtual void Shutdown() = 0;
};

struct SpeechService::Network {
  Network(SpeechService& owner) : service(owner) {}

  SpeechService& service;
  std::atomic<bool> stopping = false;

  // Open connections, for Stop().
  std::mutex connectionsMutex;
  std::condition_variable connectionsChanged;
  std::vector<std::weak_ptr<Connection>> connections;
  std::size_t open = 0;

  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool synthesis{kSynthesisThreads};

  void Accept();
  void Opened(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionsMutex);
    ++open;
    if (connections.size() >= 2 * open + 16) {
      std::erase_if(connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    }
    connections.push_back(connection);
  }
  void Closed() {
    std::lock_guard lock(connectionsMutex);
    --open;
    connectionsChanged.notify_all();
  }
  std::size_t OpenCount() {
    std::lock_guard lock(connectionsMutex);
    return open;
  }
};

namespace {

template <typename Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

// A connection's life: (TLS handshake,) then for each request: wait for the
// first bytes, read the head and any body under one deadline, answer
// (speech through the synthesis pool), write; then the next request or close.
// Every step runs on the connection's strand.
template <typename Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... StreamArgs>
  Session(SpeechService::Network& network, std::string remote, StreamArgs&&... args)
      : network_(network),
        timeouts_{},
        remote_(std::move(remote)),
        stream_(std::forward<StreamArgs>(args)...),
        buffer_(kMaxBuffered) {}

  ~Session() override { network_.Closed(); }

  void SetTimeouts(std::chrono::milliseconds head, std::chrono::milliseconds idle) {
    timeouts_ = {head, idle};
  }

  void Begin() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls<Stream>) {
        self->state_ = State::kHandshake;
        self->Lowest().expires_after(self->timeouts_.head);
        self->stream_.async_handshake(asio::ssl::stream_base::server,
                                      [self](const ErrorCode& error) { self->OnHandshake(error); });
      } else {
        self->WaitForHead();
      }
    });
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      switch (self->state_) {
        case State::kHandshake:
        case State::kIdle:
        case State::kReadingHead:
        case State::kClosing:
          self->Lowest().cancel();  // the pending read ends with operation_aborted
          break;
        default:
          break;  // answering: the keep-alive check closes it after the answer
      }
    });
  }

 private:
  enum class State { kHandshake, kIdle, kReadingHead, kAnswering, kClosing };
  struct Timeouts {
    std::chrono::milliseconds head{10000};
    std::chrono::milliseconds idle{5000};
  };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void OnHandshake(const ErrorCode& error) {
    if (error) return Close(false);
    handshaken_ = true;
    WaitForHead();
  }

  void WaitForHead() {
    if (network_.stopping) return Close(false);
    state_ = State::kIdle;
    if (buffer_.size() > 0) return ReadHead();  // the next head came with the last one
    Lowest().expires_after(timeouts_.idle);
    stream_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = this->shared_from_this()](const ErrorCode& error, std::size_t bytes) {
          if (error) return self->Close(false);  // idle, closed or stopped: no answer
          self->buffer_.commit(bytes);
          self->ReadHead();
        });
  }

  void ReadHead() {
    state_ = State::kReadingHead;
    headStarted_ = Clock::now();
    parser_.emplace();
    LimitParser(*parser_);
    // The parser limits the request line and the fields each; the buffer
    // limits the head as a whole.
    buffer_.max_size(std::max<std::size_t>(kMaxHeadBytes, buffer_.size()));
    // One deadline for the whole head and any body, however slowly they come.
    Lowest().expires_after(timeouts_.head);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const ErrorCode& error, std::size_t headBytes) {
          self->OnHead(error, headBytes);
        });
  }

  void OnHead(const ErrorCode& error, std::size_t headBytes) {
    if (error) return OnReadError(error);
    if (const Result<void> checked = CheckHead(parser_->get().base(), headBytes); !checked) {
      return Refuse(checked.error().code);
    }
    buffer_.max_size(kMaxBuffered);
    if (parser_->is_done()) return Serve();
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const ErrorCode& error, std::size_t) {
                       if (error) return self->OnReadError(error);
                       self->Serve();
                     });
  }

  void OnReadError(const ErrorCode& error) {
    if (error == beast::error::timeout) {
      network_.service.Log(LogSafe(remote_) + " - - 408 0 bytes " +
                           Milliseconds(Clock::now() - headStarted_));
      return Close(false);
    }
    if (error == asio::error::operation_aborted || error == http::error::end_of_stream ||
        error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::ssl::error::stream_truncated || network_.stopping) {
      return Close(false);
    }
    Refuse(StatusForParseError(error));
  }

  void Refuse(int status) {
    answerStarted_ = Clock::now();
    keepAlive_ = false;
    method_ = "-";
    target_.clear();
    Write(RefusalAnswer(status), 11);
  }

  void Serve() {
    state_ = State::kAnswering;
    answerStarted_ = Clock::now();
    const http::request<http::string_body>& request = parser_->get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    const unsigned version = request.version();
    keepAlive_ = request.keep_alive() && ++served_ < kMaxRequestsPerConnection;
    parser_.reset();
    SpeechService::Work work = network_.service.Route(method_, target_);
    if (const auto* answer = std::get_if<service::Answer>(&work)) return Write(*answer, version);
    // Speech: synthesised on the pool, written from the strand again.
    asio::post(network_.synthesis, [self = this->shared_from_this(),
                                    request = std::get<SpeechRequest>(std::move(work)), version] {
      service::Answer answer = self->network_.service.Speak(request);
      asio::post(self->stream_.get_executor(),
                 [self, answer = std::move(answer), version] { self->Write(answer, version); });
    });
  }

  void Write(const service::Answer& answer, unsigned version) {
    state_ = State::kAnswering;
    const bool head = method_ == "HEAD";
    const bool keep = keepAlive_ && !network_.stopping;
    response_ = {};
    response_.version(version);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::content_type, answer.contentType);
    response_.set(http::field::cache_control, "no-store");
    if (answer.status == 405) response_.set(http::field::allow, "GET, HEAD");
    response_.keep_alive(keep);
    bodyBytes_ = head ? 0 : answer.body.size();
    if (!head) response_.body() = answer.body;
    response_.content_length(answer.body.size());
    Lowest().expires_after(timeouts_.head);
    http::async_write(stream_, response_,
                      [self = this->shared_from_this(), keep](const ErrorCode& error, std::size_t) {
                        self->LogAnswer();
                        if (error || !keep || self->network_.stopping) return self->Close(!error);
                        self->WaitForHead();
                      });
  }

  void LogAnswer() {
    std::string line = LogSafe(remote_.empty() ? "-" : remote_);
    line += ' ';
    line += method_.empty() ? "-" : LogSafe(method_);
    line += ' ';
    line += target_.empty() ? "-" : network_.service.LogTarget(target_);
    line += ' ' + std::to_string(response_.result_int()) + ' ' + std::to_string(bodyBytes_) +
            " bytes " + Milliseconds(Clock::now() - answerStarted_);
    network_.service.Log(line);
  }

  // Closes the connection; after an answer, TLS says goodbye first (within
  // kCloseTimeout) so that the client reads the answer to its end.
  void Close(bool politely) {
    state_ = State::kClosing;
    if constexpr (kTls<Stream>) {
      if (politely && handshaken_ && Lowest().socket().is_open() && !network_.stopping) {
        Lowest().expires_after(kCloseTimeout);
        stream_.async_shutdown(
            [self = this->shared_from_this()](const ErrorCode&) { self->CloseSocket(); });
        return;
      }
    }
    CloseSocket();
  }

  void CloseSocket() {
    // The connection ends either way: a peer that has gone already makes
    // shutdown fail (not connected), and close frees the socket even when
    // it reports an error, so neither leaves anything to do.
    ErrorCode shutdownError;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, shutdownError);
    Lowest().close();
  }

  SpeechService::Network& network_;
  Timeouts timeouts_;
  std::string remote_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  http::response<http::string_body> response_;
  State state_ = State::kIdle;
  bool handshaken_ = false;
  bool keepAlive_ = false;
  std::size_t served_ = 0;
  std::size_t bodyBytes_ = 0;
  std::string method_;
  std::string target_;
  Clock::time_point headStarted_ = Clock::now();
  Clock::time_point answerStarted_ = Clock::now();
};

}  // namespace

void SpeechService::Network::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](const ErrorCode& error, tcp::socket socket) {
    if (stopping || error == asio::error::operation_aborted) return;
    if (error) {
      if (!TransientAcceptError(error)) {
        if (service.config_.onUnexpectedStop) service.config_.onUnexpectedStop();
        return;
      }
      acceptRetry.expires_after(kAcceptRetry);
      acceptRetry.async_wait([this](const ErrorCode& waitError) {
        if (!waitError) Accept();
      });
      return;
    }
    // Answers go out as several writes (TLS records, head and body): without
    // this, Nagle's algorithm holds the last one for the client's delayed
    // ACK, some 40 ms per answer. A socket that takes no options is not
    // served, as one too many is not.
    ErrorCode noDelayError;
    socket.set_option(tcp::no_delay(true), noDelayError);
    if (noDelayError || OpenCount() >= service.config_.maxConnections) {
      // close frees the socket even when it reports an error: nothing left to do.
      ErrorCode closeError;
      socket.close(closeError);
      return Accept();
    }
    ErrorCode endpointError;
    const tcp::endpoint peer = socket.remote_endpoint(endpointError);
    std::string remote = endpointError ? std::string() : peer.address().to_string();
    std::shared_ptr<Connection> connection;
    const auto start = [&](auto session) {
      session->SetTimeouts(service.config_.headTimeout, service.config_.idleTimeout);
      Opened(session);
      session->Begin();
    };
    if (tls) {
      start(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
          *this, std::move(remote), std::move(socket), *tls));
    } else {
      start(std::make_shared<Session<beast::tcp_stream>>(*this, std::move(remote),
                                                         std::move(socket)));
    }
    Accept();
  });
}

SpeechService::SpeechService(ServiceConfig config, SpeechEngine& synthesizer)
    : config_(std::move(config)),
      synthesizer_(synthesizer),
      tokens_(config_.tokenTtl, config_.maxTokens) {}

SpeechService::~SpeechService() { Stop(); }

std::string SpeechService::Url() const {
  const bool ipv6 = config_.host.find(':') != std::string::npos;
  return std::string(config_.plainHttp ? "http://" : "https://") + (ipv6 ? "[" : "") +
         config_.host + (ipv6 ? "]" : "") + ":" + std::to_string(port_);
}

Result<void> SpeechService::Start() {
  if (network_) return ServiceError{0, "the service was started before"};
  network_ = std::make_unique<Network>(*this);
  Network& network = *network_;
  if (!config_.plainHttp) {
    if (config_.certFile.empty() || config_.keyFile.empty()) {
      return ServiceError{0, "HTTPS needs a certificate and a key"};
    }
    if (!Readable(config_.certFile)) {
      return ServiceError{0, "cannot read the certificate " + config_.certFile};
    }
    if (!Readable(config_.keyFile))
      return ServiceError{0, "cannot read the key " + config_.keyFile};
    network.tls.emplace(asio::ssl::context::tls_server);
    asio::ssl::context& tls = *network.tls;
    ErrorCode tlsError;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                    tlsError);
    if (!tlsError) tls.use_certificate_chain_file(config_.certFile, tlsError);
    if (!tlsError) tls.use_private_key_file(config_.keyFile, asio::ssl::context::pem, tlsError);
    if (tlsError || SSL_CTX_check_private_key(tls.native_handle()) != 1) {
      return ServiceError{0, "cannot load the certificate " + config_.certFile + " with the key " +
                                 config_.keyFile + " (PEM, matching each other?)"};
    }
  }

  ErrorCode bindError;
  tcp::resolver resolver(network.io);
  const auto found = resolver.resolve(config_.host, std::to_string(config_.port),
                                      tcp::resolver::numeric_service, bindError);
  if (!bindError && found.empty()) bindError = asio::error::host_not_found;
  if (!bindError) {
    const tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor& acceptor = network.acceptor;
    // Only SO_REUSEADDR: SO_REUSEPORT would let a second service bind the
    // same port and take half of the connections.
    acceptor.open(endpoint.protocol(), bindError);
    if (!bindError) acceptor.set_option(asio::socket_base::reuse_address(true), bindError);
    if (!bindError) acceptor.bind(endpoint, bindError);
    if (!bindError) acceptor.listen(asio::socket_base::max_listen_connections, bindError);
    if (!bindError) port_ = acceptor.local_endpoint(bindError).port();
  }
  if (bindError || port_ <= 0) {
    port_ = 0;
    return ServiceError{0, "cannot listen on " + config_.host + ":" + std::to_string(config_.port)};
  }

  network.Accept();
  const std::size_t threads = config_.threads == 0 ? 1 : config_.threads;
  for (std::size_t i = 0; i < threads; ++i) {
    network.threads.emplace_back([&network] { network.io.run(); });
  }
  return {};
}

void SpeechService::Stop() {
  if (stopped_.exchange(true) || !network_) return;
  Network& network = *network_;
  network.stopping = true;
  asio::post(network.acceptor.get_executor(), [&network] {
    // close frees the socket even when it reports an error: nothing left to do.
    ErrorCode closeError;
    network.acceptor.close(closeError);
    network.acceptRetry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(network.connectionsMutex);
      for (const std::weak_ptr<Connection>& weak : network.connections) {
        if (std::shared_ptr<Connection> connection = weak.lock()) open.push_back(connection);
      }
    }
    for (const auto& connection : open) connection->Shutdown();
  });
  {
    std::unique_lock lock(network.connectionsMutex);
    network.connectionsChanged.wait_for(lock, kStopGrace, [&network] { return network.open == 0; });
  }
  // What is still being synthesised now is not waited for.
  if (const Result<void> interrupted = synthesizer_.Interrupt(); !interrupted) {
    Log(interrupted.error().message);
  }
  network.io.stop();
  for (std::thread& thread : network.threads) thread.join();
  network.threads.clear();
  network.synthesis.stop();
  network.synthesis.join();
}

SpeechService::Work SpeechService::Route(std::string_view method, std::string_view target) {
  const Target parts = SplitTarget(target);
  const bool known = parts.path == kTokenPath || parts.path == kSpeechPath;
  if (!known) return NotFound();
  if (method != "GET" && method != "HEAD") return MethodNotAllowed();
  if (parts.path == kTokenPath) return TokenEndpoint(parts.query);
  Result<SpeechRequest> read = ReadSpeechRequest(
      parts.query, [this](std::string_view token) { return tokens_.IsValid(token); });
  if (!read) return SpeechError(read.error());
  return std::move(*read);
}

Answer SpeechService::TokenEndpoint(std::string_view query) {
  if (const Result<void> checked = CheckTokenRequest(query, config_.credentials); !checked) {
    return TokenError(checked.error());
  }
  const Result<std::string> token = tokens_.Issue();
  if (!token) return OAuthError(500, "server_error", "no token could be made");
  return TokenAnswer(*token, tokens_.ttl().count());
}

Answer SpeechService::Speak(const SpeechRequest& request) {
  Result<std::string> mp3 = synthesizer_.SpeakMp3(request.text, request.voice, request.volume);
  if (!mp3) return SpeechError(kErrSynthesis, "synthesis failed");
  return {200, "audio/mp3", std::move(*mp3)};
}

std::string SpeechService::LogTarget(std::string_view target) const {
  if (config_.logText) return RedactTarget(target, {"tok", "client_secret"});
  return RedactTarget(target, {"tok", "client_secret"}, 512, {"tex"});
}

void SpeechService::Log(const std::string& line) const {
  if (config_.log) {
    config_.log(line);
    return;
  }
  const std::string terminated = line + '\n';
  if (std::fwrite(terminated.data(), 1, terminated.size(), stderr) != terminated.size()) {
    // stderr is where failures are told: a line that cannot go there is
    // lost. Clear the error so that the next line is tried.
    std::clearerr(stderr);
  }
}

}  // namespace sonavel::service
