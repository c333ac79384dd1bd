#include "service/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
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
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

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
constexpr std::size_t kMaxDrainBytes = 1 << 20;
// The head, a body and what a client sent after them.
constexpr std::size_t kMaxBuffered = kMaxHeadBytes + kMaxBodyBytes + 16 * 1024;

bool Readable(const std::string& path) { return std::ifstream(path).good(); }

// Errors of accept() that pass: the process is out of descriptors or
// memory for a moment, or the peer gave up before it was accepted.
bool TransientAcceptError(const ErrorCode& error) {
  namespace errc = boost::system::errc;
  return error == errc::too_many_files_open || error == errc::too_many_files_open_in_system ||
         error == errc::no_buffer_space || error == errc::not_enough_memory ||
         error == errc::connection_aborted || error == errc::interrupted ||
         error == errc::protocol_error;
}

// What a connection is doing; the ones that may be closed for a newcomer are
// kHandshake and kIdle.
enum class Phase { kHandshake, kIdle, kReadingHead, kWaiting, kWriting, kClosing };

// One connection, as the acceptor and Stop() see it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection unless it is answering; then it closes after the answer.
  virtual void Shutdown() = 0;
  // Closes the connection if it is still in its handshake or idle.
  virtual void Evict() = 0;
  virtual Phase CurrentPhase() const = 0;
  // Set once the acceptor has chosen this connection to make room.
  std::atomic<bool> evicted = false;
};

// Work for the pool, shared by the connection (which may drop it) and the
// pool thread (which may start it); whichever comes first wins.
struct Job {
  enum State { kQueued, kRunning, kDropped };
  std::atomic<int> state = kQueued;
};

}  // namespace

class ServerCore {
 public:
  ServerCore(const HttpServerConfig& config, const HttpServer::Handler& handler)
      : config(config), handler(handler), pool(config.poolThreads == 0 ? 1 : config.poolThreads) {}

  const HttpServerConfig& config;
  const HttpServer::Handler& handler;
  std::atomic<bool> stopping = false;

  // Open connections, oldest first, for eviction and Stop().
  std::mutex connectionsMutex;
  std::condition_variable connectionsChanged;
  std::vector<std::weak_ptr<Connection>> connections;
  std::size_t open = 0;
  std::size_t evicting = 0;  // chosen to make room, not yet closed

  std::optional<asio::ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer acceptRetry{acceptor.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool pool;

  // Work waiting or running, in all and per client address.
  std::mutex queueMutex;
  std::size_t queued = 0;
  std::map<std::string, std::size_t, std::less<>> queuedByPeer;

  void Accept();
  // Room for one more connection: true when there is some, or when the
  // oldest handshaking or idle connection has been told to close for it.
  bool MakeRoom();
  void Opened(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionsMutex);
    ++open;
    if (connections.size() >= 2 * open + 16) {
      std::erase_if(connections, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    }
    connections.push_back(connection);
  }
  void Spared() {
    std::lock_guard lock(connectionsMutex);
    --evicting;
  }
  void Closed(bool wasEvicted) {
    std::lock_guard lock(connectionsMutex);
    --open;
    if (wasEvicted) --evicting;
    connectionsChanged.notify_all();
  }

  bool Admit(std::string_view peer) {
    std::lock_guard lock(queueMutex);
    const auto found = queuedByPeer.find(peer);
    const std::size_t mine = found == queuedByPeer.end() ? 0 : found->second;
    if (queued >= config.maxQueued || mine >= config.maxQueuedPerPeer) return false;
    ++queued;
    ++queuedByPeer[std::string(peer)];
    return true;
  }
  void Release(std::string_view peer) {
    std::lock_guard lock(queueMutex);
    --queued;
    const auto found = queuedByPeer.find(peer);
    if (found != queuedByPeer.end() && --found->second == 0) queuedByPeer.erase(found);
  }

  void Report(const Exchange& exchange) const {
    if (config.log) config.log(exchange);
  }
};

namespace {

template <typename Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

// The length of an answer's head as it goes out, its empty last line included.
std::size_t HeadLength(const http::response<http::string_body>& response) {
  std::ostringstream head;
  head << response.base();
  return head.str().size();
}

std::string Describe(const ErrorCode& error) {
  if (error == beast::error::timeout) return "timed out";
  return error.message();
}

// A connection's life: (TLS handshake,) then for each request: wait for the
// first bytes, read the head and any body under one deadline, answer (work
// through the pool, with a read pending meanwhile to see the client leave),
// write; then the next request or a polite close. Every step runs on the
// connection's strand.
template <typename Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <typename... StreamArgs>
  Session(ServerCore& core, std::string remote, StreamArgs&&... args)
      : core_(core),
        config_(core.config),
        remote_(std::move(remote)),
        stream_(std::forward<StreamArgs>(args)...),
        buffer_(kMaxBuffered) {}

  ~Session() override { core_.Closed(evicted); }

  Phase CurrentPhase() const override { return phase_; }

  void Begin() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (kTls<Stream>) {
        self->phase_ = Phase::kHandshake;
        self->Lowest().expires_after(self->config_.handshakeTimeout);
        self->stream_.async_handshake(asio::ssl::stream_base::server,
                                      [self](const ErrorCode& error) { self->OnHandshake(error); });
      } else {
        self->WaitForHead();
      }
    });
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      switch (self->phase_) {
        case Phase::kHandshake:
        case Phase::kIdle:
        case Phase::kReadingHead:
        case Phase::kClosing:
          self->next_ = Next::kNothing;
          self->Lowest().cancel();  // the pending read ends with operation_aborted
          break;
        default:
          break;  // answering: the keep-alive check closes it after the answer
      }
    });
  }

  void Evict() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->phase_ == Phase::kHandshake || self->phase_ == Phase::kIdle) {
        self->next_ = Next::kNothing;
        self->Lowest().cancel();
      } else {
        // It has started a request since: it stays, and the limit is passed
        // by one until some connection closes.
        self->evicted = false;
        self->core_.Spared();
      }
    });
  }

 private:
  // What to do once the pending read has ended.
  enum class Next { kNothing, kWaitForHead, kClose };

  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  void OnHandshake(const ErrorCode& error) {
    if (error) return Close(false);
    handshaken_ = true;
    WaitForHead();
  }

  // The one read that may be pending while no head is being read: waiting
  // for a head, or watching the client while its answer is made.
  void ReadSome() {
    readPending_ = true;
    stream_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = this->shared_from_this()](const ErrorCode& error, std::size_t bytes) {
          self->OnReadSome(error, bytes);
        });
  }

  void OnReadSome(const ErrorCode& error, std::size_t bytes) {
    readPending_ = false;
    if (!error) buffer_.commit(bytes);
    const bool left = error && error != asio::error::operation_aborted;
    if (next_ != Next::kNothing) {
      // The answer went out and the read was cancelled to go on.
      const Next next = std::exchange(next_, Next::kNothing);
      if (left) return Close(false);
      return next == Next::kClose ? Close(true) : WaitForHead();
    }
    switch (phase_) {
      case Phase::kIdle:
        if (error) return Close(false);  // idle, closed, evicted or stopped: no answer
        return ReadHead();
      case Phase::kWaiting:
        if (left) ClientLeft();
        return;  // data: the next request, read after this answer
      case Phase::kWriting:
        if (left) clientLeft_ = true;  // the write ends too
        return;
      default:
        return;
    }
  }

  void WaitForHead() {
    if (core_.stopping || clientLeft_) return Close(false);
    phase_ = Phase::kIdle;
    if (buffer_.size() > 0) return ReadHead();  // the next head came with the last one
    Lowest().expires_after(served_ == 0 ? config_.idleTimeout : config_.keepAliveTimeout);
    ReadSome();
  }

  void ReadHead() {
    phase_ = Phase::kReadingHead;
    headStarted_ = Clock::now();
    parser_.emplace();
    LimitParser(*parser_);
    // The parser limits the request line and the fields each; the buffer
    // limits the head as a whole.
    buffer_.max_size(std::max<std::size_t>(kMaxHeadBytes, buffer_.size()));
    // One deadline for the whole head and any body, however slowly they come.
    Lowest().expires_after(config_.headTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](const ErrorCode& error, std::size_t headBytes) {
          self->OnHead(error, headBytes);
        });
  }

  void OnHead(const ErrorCode& error, std::size_t headBytes) {
    if (error) return OnReadError(error);
    if (const Result<void, Refusal> checked = CheckHead(parser_->get().base(), headBytes);
        !checked) {
      return Refuse(checked.Error().status);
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
      core_.Report({.peer = remote_, .status = {408}, .elapsed = Clock::now() - headStarted_});
      return Close(false);
    }
    if (error == asio::error::operation_aborted || error == http::error::end_of_stream ||
        error == asio::error::eof || error == asio::error::connection_reset ||
        error == asio::ssl::error::stream_truncated || core_.stopping) {
      return Close(false);
    }
    Refuse(StatusForParseError(error));
  }

  Answer RefusalFor(HttpStatus status) const {
    if (config_.refusal) return config_.refusal(status);
    return {status.code, "text/plain", RefusalMessage(status)};
  }

  void Refuse(HttpStatus status) {
    answerStarted_ = Clock::now();
    keepAlive_ = false;
    method_.clear();
    target_.clear();
    Write(RefusalFor(status), 11);
  }

  void Serve() {
    answerStarted_ = Clock::now();
    const http::request<http::string_body>& request = parser_->get();
    method_ = std::string(request.method_string());
    target_ = std::string(request.target());
    const unsigned version = request.version();
    keepAlive_ = request.keep_alive() && ++served_ < kMaxRequestsPerConnection;
    parser_.reset();
    HttpServer::Reply reply =
        core_.handler({.method = method_, .target = target_, .peer = remote_});
    if (auto* answer = std::get_if<Answer>(&reply)) return Write(std::move(*answer), version);
    if (!core_.Admit(remote_)) return Write(config_.busy, version);

    // The pool makes the answer; meanwhile a read stays pending so that a
    // client that leaves is seen (unless it sent its next request already).
    phase_ = Phase::kWaiting;
    job_ = std::make_shared<Job>();
    if (buffer_.size() == 0) {
      Lowest().expires_never();
      ReadSome();
    }
    asio::post(core_.pool, [self = this->shared_from_this(), job = job_,
                            work = std::move(std::get<HttpServer::Work>(reply).run), version] {
      int queued = Job::kQueued;
      if (!job->state.compare_exchange_strong(queued, Job::kRunning)) return;  // dropped
      Answer answer = work();
      self->core_.Release(self->remote_);
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer), version] {
        self->job_.reset();
        if (self->clientLeft_) {
          self->Report(0, 0, 0, "the client left before its answer");
          return self->Close(false);
        }
        self->Write(answer, version);
      });
    });
  }

  // The client reset or closed its connection while its work waited or ran.
  void ClientLeft() {
    clientLeft_ = true;
    int queued = Job::kQueued;
    if (job_ && job_->state.compare_exchange_strong(queued, Job::kDropped)) {
      core_.Release(remote_);
      job_.reset();
      Report(0, 0, 0, "the client left; its work was dropped before it started");
      Close(false);
    }
    // Running: the answer is dropped when it comes.
  }

  void Write(Answer answer, unsigned version) {
    phase_ = Phase::kWriting;
    const bool head = method_ == "HEAD";
    const bool keep = keepAlive_ && !core_.stopping;
    response_ = {};
    response_.version(version);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::content_type, answer.contentType);
    response_.set(http::field::cache_control, "no-store");
    if (answer.status == 405) response_.set(http::field::allow, "GET, HEAD");
    if (answer.status == 503 || answer.status == 429) {
      response_.set(http::field::retry_after, std::to_string(config_.retryAfter.count()));
    }
    response_.keep_alive(keep);
    // A HEAD answered without a body has no length to tell.
    if (!head || !answer.body.empty()) response_.content_length(answer.body.size());
    bodyBytes_ = head ? 0 : answer.body.size();
    if (!head) response_.body() = std::move(answer.body);
    const std::size_t headBytes = HeadLength(response_);
    Lowest().expires_after(config_.writeTimeout);
    http::async_write(stream_, response_,
                      [self = this->shared_from_this(), keep, headBytes](const ErrorCode& error,
                                                                         std::size_t written) {
                        self->OnWritten(error, written, headBytes, keep);
                      });
  }

  void OnWritten(const ErrorCode& error, std::size_t written, std::size_t headBytes, bool keep) {
    const std::size_t bodyWritten =
        std::min(bodyBytes_, written > headBytes ? written - headBytes : 0);
    Report(response_.result_int(), bodyBytes_, bodyWritten,
           error ? "write failed: " + Describe(error) : std::string());
    if (error || clientLeft_) {
      next_ = Next::kNothing;
      if (readPending_) Lowest().cancel();
      return Close(false);
    }
    const Next next = keep && !core_.stopping ? Next::kWaitForHead : Next::kClose;
    if (readPending_) {
      // The read that watched the client: end it first.
      next_ = next;
      Lowest().cancel();
      return;
    }
    next == Next::kClose ? Close(true) : WaitForHead();
  }

  void Report(int status, std::size_t bodyBytes, std::size_t written, std::string failure) {
    core_.Report({.peer = remote_,
                  .method = method_,
                  .target = target_,
                  .status = {status},
                  .bodyBytes = bodyBytes,
                  .writtenBytes = written,
                  .failure = std::move(failure),
                  .elapsed = Clock::now() - answerStarted_});
  }

  // Closes the connection. After the last answer (politely) TLS says goodbye
  // first, and the sending side is shut down and what the client still sends
  // is read and dropped for a while, so that the close sends no reset that
  // would destroy answers the client has not read yet.
  void Close(bool politely) {
    phase_ = Phase::kClosing;
    if (!politely || !Lowest().socket().is_open() || core_.stopping) return CloseSocket();
    if constexpr (kTls<Stream>) {
      if (handshaken_) {
        Lowest().expires_after(kCloseTimeout);
        stream_.async_shutdown(
            [self = this->shared_from_this()](const ErrorCode&) { self->Drain(); });
        return;
      }
    }
    Drain();
  }

  void Drain() {
    ErrorCode shutdownError;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, shutdownError);
    if (shutdownError) return CloseSocket();
    drainUntil_ = Clock::now() + kDrainTimeout;
    DrainSome();
  }

  void DrainSome() {
    if (drained_ >= kMaxDrainBytes || Clock::now() >= drainUntil_ || core_.stopping) {
      return CloseSocket();
    }
    Lowest().expires_at(drainUntil_);
    Lowest().async_read_some(
        asio::buffer(drainBuffer_),
        [self = this->shared_from_this()](const ErrorCode& error, std::size_t bytes) {
          if (error) return self->CloseSocket();  // the client closed too, or time is up
          self->drained_ += bytes;
          self->DrainSome();
        });
  }

  void CloseSocket() {
    phase_ = Phase::kClosing;
    // The connection ends either way: a peer that has gone already makes
    // shutdown fail (not connected), and close frees the socket even when
    // it reports an error, so neither leaves anything to do.
    ErrorCode shutdownError;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, shutdownError);
    Lowest().close();
  }

  ServerCore& core_;
  const HttpServerConfig& config_;
  std::string remote_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  http::response<http::string_body> response_;
  std::shared_ptr<Job> job_;
  std::atomic<Phase> phase_ = Phase::kIdle;
  Next next_ = Next::kNothing;
  bool readPending_ = false;
  bool clientLeft_ = false;
  bool handshaken_ = false;
  bool keepAlive_ = false;
  std::size_t served_ = 0;
  std::size_t bodyBytes_ = 0;
  std::size_t drained_ = 0;
  std::array<char, 4096> drainBuffer_{};
  Clock::time_point drainUntil_{};
  std::string method_;
  std::string target_;
  Clock::time_point headStarted_ = Clock::now();
  Clock::time_point answerStarted_ = Clock::now();
};

}  // namespace

bool ServerCore::MakeRoom() {
  // The connections looked at are let go after the lock: the last hold on
  // one ends it, and its end takes the lock.
  std::vector<std::shared_ptr<Connection>> seen;
  std::lock_guard lock(connectionsMutex);
  if (open - evicting < config.maxConnections) return true;
  seen.reserve(connections.size());
  for (const std::weak_ptr<Connection>& weak : connections) {
    std::shared_ptr<Connection> connection = weak.lock();
    if (!connection) continue;
    seen.push_back(connection);
    if (connection->evicted) continue;
    const Phase phase = connection->CurrentPhase();
    if (phase != Phase::kHandshake && phase != Phase::kIdle) continue;
    connection->evicted = true;
    ++evicting;
    connection->Evict();
    return true;
  }
  return false;
}

void ServerCore::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](const ErrorCode& error, tcp::socket socket) {
    if (stopping || error == asio::error::operation_aborted) return;
    if (error) {
      if (!TransientAcceptError(error)) {
        if (config.onUnexpectedStop) config.onUnexpectedStop();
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
    if (noDelayError || !MakeRoom()) {
      // close frees the socket even when it reports an error: nothing left to do.
      ErrorCode closeError;
      socket.close(closeError);
      return Accept();
    }
    ErrorCode endpointError;
    const tcp::endpoint peer = socket.remote_endpoint(endpointError);
    std::string remote = endpointError ? std::string() : peer.address().to_string();
    const auto start = [&](auto session) {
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

HttpServer::HttpServer(HttpServerConfig config, Handler handler)
    : config_(std::move(config)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() { Stop(); }

Result<void> HttpServer::Start() {
  if (core_) return ServiceError{0, "the server was started before"};
  core_ = std::make_unique<ServerCore>(config_, handler_);
  ServerCore& core = *core_;
  if (!config_.plainHttp) {
    if (config_.certFile.empty() || config_.keyFile.empty()) {
      return ServiceError{0, "HTTPS needs a certificate and a key"};
    }
    if (!Readable(config_.certFile)) {
      return ServiceError{0, "cannot read the certificate " + config_.certFile};
    }
    if (!Readable(config_.keyFile))
      return ServiceError{0, "cannot read the key " + config_.keyFile};
    core.tls.emplace(asio::ssl::context::tls_server);
    asio::ssl::context& tls = *core.tls;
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
  tcp::resolver resolver(core.io);
  const auto found = resolver.resolve(config_.host, std::to_string(config_.port),
                                      tcp::resolver::numeric_service, bindError);
  if (!bindError && found.empty()) bindError = asio::error::host_not_found;
  if (!bindError) {
    const tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor& acceptor = core.acceptor;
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

  core.Accept();
  const std::size_t threads = config_.threads == 0 ? 1 : config_.threads;
  for (std::size_t i = 0; i < threads; ++i) {
    core.threads.emplace_back([&core] { core.io.run(); });
  }
  return {};
}

void HttpServer::Stop() {
  if (stopped_.exchange(true) || !core_) return;
  ServerCore& core = *core_;
  core.stopping = true;
  asio::post(core.acceptor.get_executor(), [&core] {
    // close frees the socket even when it reports an error: nothing left to do.
    ErrorCode closeError;
    core.acceptor.close(closeError);
    core.acceptRetry.cancel();
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(core.connectionsMutex);
      for (const std::weak_ptr<Connection>& weak : core.connections) {
        if (std::shared_ptr<Connection> connection = weak.lock()) open.push_back(connection);
      }
    }
    for (const auto& connection : open) connection->Shutdown();
  });
  {
    std::unique_lock lock(core.connectionsMutex);
    core.connectionsChanged.wait_for(lock, kStopGrace, [&core] { return core.open == 0; });
  }
  // What is still being worked on now is not waited for.
  if (config_.interruptWork) config_.interruptWork();
  core.io.stop();
  for (std::thread& thread : core.threads) thread.join();
  core.threads.clear();
  core.pool.stop();
  core.pool.join();
}

}  // namespace sonavel::service
