#include "tests/service/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/test_ca.h"

namespace sonavel::test {

TlsClient::TlsClient(int port, bool handshake) {
  // A write to a connection the server has closed must fail, not end the tests.
  signal(SIGPIPE, SIG_IGN);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On any early return `connected_` stays false, and the destructor frees whatever was already
  // created.
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  // Plain TCP: `ssl_` stays null, so `Send`, `PeerClosed` and `ReadAll` use the socket calls.
  if (!handshake) {
    connected_ = true;
    return;
  }
  context_ = SSL_CTX_new(TLS_client_method());
  if (context_ == nullptr ||
      SSL_CTX_load_verify_locations(context_, TestCa::Local().CaFile().c_str(), nullptr) != 1) {
    return;
  }
  // With `SSL_VERIFY_PEER`, the handshake fails unless the server's chain leads to the loaded test
  // CA.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(context_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1") != 1) {
    return;
  }
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  // The 10 s receive timeout bounds the blocking `SSL_connect`, so a server that never answers
  // cannot hang the test.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return;
  // Only a completed handshake marks the client connected.
  connected_ = SSL_connect(ssl_) == 1;
}

TlsClient::~TlsClient() {
  // The SSL object is freed before its context, and the socket is closed last.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) close(fd_);
}

bool TlsClient::Send(std::string_view bytes) {
  if (!connected_ || closed_) return false;
  while (!bytes.empty()) {
    // The loop sends what is left after a partial write; `MSG_NOSIGNAL` keeps a write to a closed
    // peer from raising SIGPIPE.
    const int written = ssl_ != nullptr
                            ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                            : static_cast<int>(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (written <= 0) {
      closed_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool TlsClient::PeerClosed() {
  if (!connected_ || closed_) return true;
  pollfd watch{.fd = fd_, .events = POLLIN, .revents = 0};
  // A zero timeout makes the check return false at once when nothing is readable.
  if (poll(&watch, 1, 0) <= 0) return false;
  // Readable: the server closed the connection (or answered, which it does
  // only before closing here); an answer is read and dropped.
  char bytes[4096];
  const int got = ssl_ != nullptr ? SSL_read(ssl_, bytes, sizeof bytes)
                                  : static_cast<int>(recv(fd_, bytes, sizeof bytes, 0));
  // A read of zero or less is an orderly close or an error, and both count as closed.
  if (got <= 0) closed_ = true;
  return closed_;
}

std::string TlsClient::ReadAll(std::chrono::milliseconds timeout) {
  std::string out;
  // An empty string comes back when the client never connected; an already closed client skips the
  // loop.
  if (!connected_) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Bytes that OpenSSL has already decrypted and buffered do not make the socket readable, so
    // `poll` is skipped while `SSL_pending` reports any.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd watch{.fd = fd_, .events = POLLIN, .revents = 0};
      // `poll` waits only for the time still left; a timeout or an error returns what has arrived
      // so far.
      if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
    }
    char bytes[16384];
    const int got = ssl_ != nullptr ? SSL_read(ssl_, bytes, sizeof bytes)
                                    : static_cast<int>(recv(fd_, bytes, sizeof bytes, 0));
    if (got <= 0) {
      // Only a failed read with ECONNRESET counts as a reset; an orderly close leaves `reset_`
      // false.
      reset_ = got < 0 && errno == ECONNRESET;
      closed_ = true;
      break;
    }
    out.append(bytes, static_cast<std::size_t>(got));
  }
  return out;
}

void TlsClient::Reset() {
  if (fd_ < 0) return;
  const linger abort{.l_onoff = 1, .l_linger = 0};
  // Without the option the close is an orderly one, which ends the connection too.
  static_cast<void>(setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  close(fd_);
  // Setting `fd_` to -1 keeps the destructor from closing the descriptor a second time.
  fd_ = -1;
  closed_ = true;
}

int StatusOf(std::string_view bytes) {
  // "HTTP/1.1 200" is 12 characters, the shortest status line this accepts.
  if (bytes.size() < 12 || bytes.substr(0, 5) != "HTTP/") return 0;
  const std::size_t space = bytes.find(' ');
  // Three characters must follow the first space.
  if (space == std::string_view::npos || bytes.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const auto digit = static_cast<unsigned char>(bytes[i]);
    // Only ASCII digits are accepted: "HTTP/1.1 404 Not Found" yields 4, 0, 4, which gives 404.
    if (digit < 0x30 || digit > 0x39) return 0;
    status = status * 10 + (digit - 0x30);
  }
  return status;
}

}  // namespace sonavel::test
