#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "text/rules.h"

namespace sonavel::test {
namespace {

// Poll interval in milliseconds; it bounds how long a reader or the acceptor goes without checking
// the stop flag.
constexpr int kPollMs = 20;
// SSL_write takes an int length, so every send goes out in pieces of at most 64 KiB.
constexpr std::size_t kSendPiece = 64 * 1024;

// sin_port is left at 0 so the kernel picks a free port, which getsockname reads back into `port`.
// On failure errno is saved across close, so the caller's strerror names the bind or getsockname
// error.
int BoundLoopbackSocket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Reads and writes on a connection give up after this long, so that every
// loop looks at the stop flag often.
bool SetShortTimeouts(int fd) {
  // 50 ms; a blocked recv or send then fails with EAGAIN, and the callers retry after checking
  // Stopping().
  timeval tv{0, 50 * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

char Lower(char c) {
  const auto b = static_cast<unsigned char>(c);
  // ASCII-only lowering that does not depend on the locale: 'C' (67) becomes 'c' (99), and every
  // other byte is unchanged.
  return b >= 'A' && b <= 'Z' ? static_cast<char>(b + 0x20) : c;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    default:
      return "Status";
  }
}

}  // namespace

LoopbackConnection::~LoopbackConnection() {
  if (ssl_ != nullptr) {
    // A reset connection sends no close_notify, so the peer sees only the TCP reset.
    if (!reset_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (reset_) {
    // Linger on with a zero time makes close drop unsent data and send RST instead of FIN.
    linger hard{1, 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)) != 0)
      ADD_FAILURE() << "LoopbackServer: SO_LINGER: " << std::strerror(errno);
  }
  // A close error on a reset connection is not reported.
  if (::close(fd_) != 0 && !reset_)
    ADD_FAILURE() << "LoopbackServer: close: " << std::strerror(errno);
}

bool LoopbackConnection::Handshake(SSL_CTX* tls) {
  ssl_ = SSL_new(tls);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  // With the socket's 50 ms time-outs, a stalled handshake comes back as WANT_READ or WANT_WRITE,
  // so the loop retries until the handshake completes, fails outright, or the server stops.
  while (!server_.Stopping()) {
    const int result = SSL_accept(ssl_);
    if (result == 1) return true;
    const int error = SSL_get_error(ssl_, result);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  }
  return false;
}

bool LoopbackConnection::ReadSome() {
  char data[16 * 1024];
  while (!server_.Stopping()) {
    // Bytes OpenSSL has already decrypted do not show on the socket, so poll is skipped while
    // SSL_pending has any; otherwise a record could sit unread while poll waits.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollMs);
      if (ready < 0) return false;
      // Poll timed out: loop to check Stopping() again.
      if (ready == 0) continue;
    }
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, data, sizeof(data));
      if (got > 0) {
        buffer_.append(data, static_cast<std::size_t>(got));
        return true;
      }
      const int error = SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      return false;
    }
    const ssize_t got = ::recv(fd_, data, sizeof(data), 0);
    if (got > 0) {
      buffer_.append(data, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // recv returned 0 (the peer closed) or a real error.
    return false;
  }
  return false;
}

std::string LoopbackConnection::ReadRequest() {
  std::size_t headEnd;
  // Bytes past the requested length stay in buffer_ for the next call, so pipelined requests are
  // split correctly.
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome()) return {};
  }
  const std::size_t total =
      headEnd + 4 + ContentLength(std::string_view(buffer_).substr(0, headEnd));
  while (buffer_.size() < total) {
    if (!ReadSome()) return {};
  }
  std::string request = buffer_.substr(0, total);
  buffer_.erase(0, total);
  // Only complete requests are recorded; one cut short returns empty and adds nothing to
  // Requests().
  server_.Record(request);
  return request;
}

bool LoopbackConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.Stopping()) return false;
    const std::size_t piece = std::min(bytes.size(), kSendPiece);
    if (ssl_ != nullptr) {
      const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(piece));
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const int error = SSL_get_error(ssl_, sent);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      return false;
    }
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the failure comes back as an error
    // and ends the send.
    const ssize_t sent = ::send(fd_, bytes.data(), piece, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return false;
  }
  return true;
}

bool LoopbackConnection::Trickle(std::string_view bytes, std::size_t piece,
                                 std::chrono::milliseconds gap) {
  // For 10 bytes with piece 4, this sends [0,4), [4,8) and then [8,10), since substr clamps the
  // last piece; `gap` is waited before the second and third pieces.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0 && !Pause(gap)) return false;
    if (!Send(bytes.substr(at, piece))) return false;
  }
  return true;
}

bool LoopbackConnection::Pause(std::chrono::milliseconds time) { return server_.Wait(time); }

// Each read's bytes are dropped at once, so buffer_ does not grow while the line is held.
void LoopbackConnection::Hold() {
  while (ReadSome()) buffer_.clear();
}

// Only marks the connection; the reset happens in the destructor once the script returns.
void LoopbackConnection::Reset() { reset_ = true; }

LoopbackServer::LoopbackServer(ConnectionScript script, const TestCa* tls, bool accept)
    : script_(std::move(script)), accept_(accept) {
  // A client that goes away must not kill the test with SIGPIPE on a TLS write.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    ADD_FAILURE() << "LoopbackServer: cannot ignore SIGPIPE";
    return;
  }
  if (tls != nullptr) {
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_.get(), tls->CertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_.get(), tls->KeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "LoopbackServer: cannot load the certificate " << tls->CertFile();
      // On any failure the constructor returns before a listener or thread exists, so Ok() is
      // false and the destructor has nothing to join.
      return;
    }
    // OpenSSL then accepts a retried SSL_write whose buffer sits at another address than the call
    // that asked for the retry.
    SSL_CTX_set_mode(tls_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  const int listener = BoundLoopbackSocket(port_);
  if (listener < 0 || ::listen(listener, 64) != 0) {
    ADD_FAILURE() << "LoopbackServer: cannot listen on 127.0.0.1: " << std::strerror(errno);
    if (listener >= 0) ::close(listener);
    port_ = 0;
    return;
  }
  // listener_ is set only after listen succeeded; Ok() tests it.
  listener_ = listener;
  // The thread starts last, after every member it reads has been set.
  acceptor_ = std::thread([this] { Serve(); });
}

LoopbackServer::LoopbackServer(AnswerHandler handler, const TestCa* tls)
    : LoopbackServer(
          [handler = std::move(handler),
           oneAtATime = std::make_shared<std::mutex>()](LoopbackConnection& connection) {
            std::lock_guard lock(*oneAtATime);
            const std::string bytes = connection.ReadRequest();
            if (bytes.empty()) return;
            const RawAnswer answer = handler(RecordedRequest::Parse(bytes));
            if (!connection.Send(answer.bytes)) return;
            // Each later piece first waits answer.pause; a stop during the pause ends the script.
            for (const std::string& piece : answer.later) {
              if (!connection.Pause(answer.pause) || !connection.Send(piece)) return;
            }
            // Held until the client closes it or the server stops.
            if (!answer.close) connection.Hold();
          },
          tls) {}

LoopbackServer::~LoopbackServer() {
  {
    // stop_ is set under mutex_, so a Wait that is between testing its predicate and sleeping
    // cannot miss the notify.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  // Only the acceptor adds to workers_, so it is joined first; after that, workers_ no longer
  // changes.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  if (listener_ >= 0 && ::close(listener_) != 0)
    ADD_FAILURE() << "LoopbackServer: close: " << std::strerror(errno);
}

std::string LoopbackServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https://" : "http://") + Address() + std::string(path);
}

std::string LoopbackServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackServer::Requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers read it without the lock while workers keep appending.
  return requests_;
}

std::vector<RecordedRequest> LoopbackServer::ParsedRequests() const {
  std::vector<RecordedRequest> parsed;
  for (const std::string& request : Requests()) parsed.push_back(RecordedRequest::Parse(request));
  return parsed;
}

void LoopbackServer::Record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

bool LoopbackServer::Wait(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // wait_for with a predicate returns the predicate's value, which is true when stop_ was set; so
  // Wait returns false on a stop and true when the full time passed.
  return !stopped_.wait_for(lock, time, [this] { return stop_.load(); });
}

void LoopbackServer::Serve() {
  while (!stop_) {
    if (!accept_) {
      // Not accepting: queued connections are never taken, and the loop only waits for the stop.
      Wait(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is skipped without failing the test.
    if (fd < 0) continue;
    if (!SetShortTimeouts(fd)) {
      ADD_FAILURE() << "LoopbackServer: cannot set time-outs: " << std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Indices follow accept order, so the first accepted connection gets 0.
    const int index = connections_++;
    workers_.emplace_back([this, fd, index] {
      LoopbackConnection connection(*this, fd, index);
      // A failed handshake ends the thread without running the script; the connection's destructor
      // still closes the socket.
      if (tls_ && !connection.Handshake(tls_.get())) return;
      script_(connection);
    });
  }
}

RecordedRequest RecordedRequest::Parse(std::string_view bytes) {
  RecordedRequest request;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return request;
  const std::vector<std::string> lines = SplitText(bytes.substr(0, headEnd), "\r\n");
  request.requestLine = lines.front();
  // "GET /x HTTP/1.1" has spaces at 3 and 6, so method is "GET" and target is substr(4, 2) = "/x".
  // With a single space the target stays empty; with no space the method is the whole line.
  const std::size_t firstSpace = request.requestLine.find(' ');
  const std::size_t lastSpace = request.requestLine.rfind(' ');
  request.method = request.requestLine.substr(0, firstSpace);
  if (firstSpace != std::string::npos && lastSpace > firstSpace)
    request.target = request.requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  request.headerLines.assign(lines.begin() + 1, lines.end());
  // The body is every byte after the blank line, whatever Content-Length says.
  request.body = bytes.substr(headEnd + 4);
  return request;
}

std::vector<std::string> RecordedRequest::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const std::string& line : headerLines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && EqualText(line.substr(0, colon), name, true))
      values.push_back(TrimSpaces(line.substr(colon + 1)));
  }
  return values;
}

std::vector<std::string> RecordedRequest::Names() const {
  std::vector<std::string> names;
  // A line without a colon yields the whole line as its name, since substr up to npos takes
  // everything.
  for (const std::string& line : headerLines) names.push_back(line.substr(0, line.find(':')));
  return names;
}

std::string HttpAnswer(int status, const std::vector<std::string>& headerLines,
                       std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  bool sized = false;
  for (const std::string& line : headerLines) {
    out += line + "\r\n";
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    // rfind(prefix, 0) == 0 tests for a prefix on the lowered copy, so "Content-Length: 5" and
    // "content-length: 5" both count.
    sized = sized || lower.rfind("content-length:", 0) == 0 ||
            lower.rfind("transfer-encoding:", 0) == 0;
  }
  // A caller's own length header is kept as given, even when it differs from body.size(), so a
  // test can send a wrong length.
  if (!sized) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close is added even when a header line already names Connection.
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

std::size_t ContentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  // The leading CRLF makes only a name at the start of a line match. 17 is the length of that
  // search text, so strtoul starts right after the colon.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // strtoul skips leading spaces and stops at the first non-digit; with no digits it gives 0.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

int UnusedLoopbackPort() {
  int port = 0;
  const int fd = BoundLoopbackSocket(port);
  // The port is returned only after its socket is closed, so nothing listens on it.
  if (fd < 0 || ::close(fd) != 0) {
    ADD_FAILURE() << "UnusedLoopbackPort: cannot bind 127.0.0.1: " << std::strerror(errno);
    return 0;
  }
  return port;
}

}  // namespace sonavel::test
