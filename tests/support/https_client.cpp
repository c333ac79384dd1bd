/*
 * Implements a small HTTP/1.1 client for tests over one TCP socket, with or without TLS, plus
 * functions that frame and parse answers from raw bytes. TlsConnection owns the socket and the
 * OpenSSL objects. Its constructor stores any failure in error_ instead of throwing. Send,
 * PeerClosed and ReadAll then share the flags connected_, closed_ and reset_, and every read goes
 * through the non-blocking ReadSome. HttpsClient::Request writes the whole request and reads the
 * answer through a TlsConnection, kept in kept_ when keep-alive is on, then hands the bytes to
 * ParseHttpReply. WholeHttpReply tells ReadAll when an answer on a kept connection is complete.
 */
#include "tests/support/https_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "tests/support/test_ca.h"

namespace sonavel::test {
namespace {

using std::chrono::milliseconds;

// Folds only ASCII A to Z to lower case (byte plus 0x20) and leaves every other byte, non-ASCII
// included, as it is, so comparisons never depend on the locale.
unsigned char Lower(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x41 && byte <= 0x5A ? static_cast<unsigned char>(byte + 0x20) : byte;
}

// ASCII case-insensitive equality, used for header names and the chunked token; strings of
// different length never match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the padding allowed around header names and values; other
// whitespace stays.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of a hexadecimal chunk size at the start of `line`; -1 when there is none.
long long HexSize(std::string_view line) {
  // Stays -1 until a first hex digit is seen, so an empty or non-hex line gives -1, which Unchunk
  // treats as the end of the body.
  long long size = -1;
  for (const char c : line) {
    const unsigned char byte = Lower(c);
    int digit = -1;
    if (byte >= 0x30 && byte <= 0x39) digit = byte - 0x30;
    if (byte >= 0x61 && byte <= 0x66) digit = byte - 0x61 + 10;
    // Stops at the first non-hex byte, such as the CR or a chunk extension after ';', so "1a;x"
    // gives 26.
    if (digit < 0) break;
    // Refuses a size above 2^40 before another digit is shifted in, which keeps the value far from
    // overflow: nineteen f digits pass this check up to eleven digits (2^44 - 1) and then give -1.
    if (size > (1LL << 40)) return -1;
    size = (size < 0 ? 0 : size * 16) + digit;
  }
  return size;
}

// The chunked body at the start of `bytes`; what arrived when it is cut short.
std::string Unchunk(std::string_view bytes) {
  std::string body;
  while (true) {
    // Each pass reads one size line, that many data bytes and the CRLF after them;
    // "2\r\nhi\r\nA\r\n0123456789\r\n0\r\n\r\n" gives "hi" then ten digits, then stops at size 0.
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos) break;
    const long long size = HexSize(bytes.substr(0, end));
    bytes.remove_prefix(end + 2);
    // Size 0 is the last chunk, and nothing after it is read; a -1 from a bad size line also ends
    // the body here.
    if (size <= 0) break;
    // Never takes more than has arrived, so a chunk that is cut short adds its partial data, and
    // the check below ends the loop.
    const auto take = std::min(static_cast<std::size_t>(size), bytes.size());
    body.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // Fewer than two bytes left means the CRLF after the data has not arrived.
    if (bytes.size() < 2) break;
    bytes.remove_prefix(2);
  }
  return body;
}

std::string_view TargetOf(const std::string& target) {
  std::string_view view = target;
  const std::size_t scheme = view.find("://");
  if (scheme == std::string_view::npos || view.front() == '/') return view;
  const std::size_t path = view.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string_view("/") : view.substr(path);
}

// Status stays 0, which makes the reply test false; the reason goes into error.
HttpsReply NoReply(std::string why) {
  HttpsReply reply;
  reply.error = std::move(why);
  return reply;
}

}  // namespace

// Returns the first field whose name matches, ignoring ASCII case, so a repeated field yields its
// first value.
std::string HttpsReply::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (SameName(field, name)) return value;
  }
  return std::string();
}

// Each failing step stores its reason through Fail and returns with connected_ false; fd_ may
// already be open at that point and is closed by the destructor.
TlsConnection::TlsConnection(int port, bool handshake, const std::string& caFile,
                             const std::string& host, milliseconds timeout) {
  // A write to a connection the server has closed must fail, not end the tests.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    Fail("cannot ignore SIGPIPE");
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only "localhost" is rewritten; every other host must be a dotted IPv4 literal for inet_pton.
  const std::string ip = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    Fail("not an IPv4 address: " + host);
    return;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    Fail(std::string("socket: ") + std::strerror(errno));
    return;
  }
  // Splits the limit into whole seconds and leftover microseconds for timeval: 1500 ms gives 1 s
  // and 500000 us.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval limit{
      .tv_sec = static_cast<time_t>(seconds.count()),
      .tv_usec = static_cast<suseconds_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
  // With these limits, blocking reads and writes on the socket give up instead of hanging a test,
  // including those OpenSSL makes during the handshake.
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    Fail(std::string("setsockopt: ") + std::strerror(errno));
    return;
  }
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno));
    return;
  }
  // Without a handshake, ssl_ stays null, and Send and ReadSome use that to choose plain send and
  // recv.
  if (!handshake) {
    connected_ = true;
    return;
  }
  // An empty caFile falls back to the local test CA, and this one file is the only trust source
  // loaded.
  const std::string& trusted = caFile.empty() ? TestCa::Local().CaFile() : caFile;
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_ || SSL_CTX_load_verify_locations(context_.get(), trusted.c_str(), nullptr) != 1) {
    Fail("cannot load the CA file " + trusted);
    return;
  }
  // With SSL_VERIFY_PEER, SSL_connect fails when the chain or the requested name does not verify,
  // so a wrong CA shows up as a handshake failure.
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
    Fail("cannot set up TLS");
    return;
  }
  // named is true only for "localhost", the one host rewritten above. In that case the certificate
  // must carry that DNS name, which is also sent as SNI. Otherwise the certificate must carry the
  // IP address.
  const bool named = ip != host;
  const int checked =
      named ? X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl_.get()), host.c_str(), host.size())
            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), ip.c_str());
  if (checked != 1 ||
      (named && SSL_set_tlsext_host_name(ssl_.get(), const_cast<char*>(host.c_str())) != 1)) {
    Fail("cannot ask for " + host + " in the certificate");
    return;
  }
  // The message comes from the verify result, which names the certificate problem when
  // verification caused the failure.
  if (SSL_connect(ssl_.get()) != 1) {
    Fail("the TLS handshake failed: " +
         std::string(X509_verify_cert_error_string(SSL_get_verify_result(ssl_.get()))));
    return;
  }
  connected_ = true;
}

// Frees the SSL object before closing the descriptor it reads and writes; context_ is freed after
// this body as members are destroyed.
TlsConnection::~TlsConnection() {
  ssl_.reset();
  if (fd_ >= 0) close(fd_);
}

// Returns false so a caller could fail and return in one statement; the constructor ignores the
// value.
bool TlsConnection::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

// Loops because SSL_write and send may take fewer bytes than offered. Any write that returns 0 or
// less, including one that hits the SO_SNDTIMEO limit, marks the connection closed, so later calls
// fail at once.
bool TlsConnection::Send(std::string_view bytes) {
  if (!connected_ || closed_) return false;
  while (!bytes.empty()) {
    const int written = ssl_
                            ? SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()))
                            : static_cast<int>(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    if (written <= 0) {
      closed_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool TlsConnection::PeerClosed() {
  // A connection that never opened, or one already seen to end, counts as closed.
  if (!connected_ || closed_) return true;
  pollfd watch{.fd = fd_, .events = POLLIN, .revents = 0};
  // With a zero timeout, nothing readable means the server is still holding the connection open.
  if (poll(&watch, 1, 0) <= 0) return false;
  // Readable: the server closed the connection, answered (which it does
  // only before closing here; the answer is read and dropped), or sent TLS
  // records with no data (session tickets).
  char bytes[4096];
  static_cast<void>(ReadSome(bytes, sizeof bytes));
  return closed_;
}

// The socket is non-blocking only for this one read and is restored afterwards, so the blocking
// time limits still govern Send and the handshake.
int TlsConnection::ReadSome(char* bytes, std::size_t size) {
  // Without waiting: a readable socket may hold TLS records but no data.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    closed_ = true;
    return -1;
  }
  bool waiting = false;
  int got = 0;
  if (ssl_) {
    got = SSL_read(ssl_.get(), bytes, static_cast<int>(size));
    // WANT_READ means OpenSSL consumed records without application data, or only part of a record
    // has arrived; both count as no data yet, not as an end.
    waiting = got <= 0 && SSL_get_error(ssl_.get(), got) == SSL_ERROR_WANT_READ;
  } else {
    got = static_cast<int>(recv(fd_, bytes, size, 0));
    waiting = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // errno is saved before fcntl can overwrite it, because reset_ is decided from the read's own
  // error.
  const int error = errno;
  if (fcntl(fd_, F_SETFL, flags) != 0) closed_ = true;
  // recv returning 0, or an SSL read failing for any reason other than WANT_READ, falls through
  // and ends the connection.
  if (got > 0 || waiting) return waiting ? 0 : got;
  reset_ = got < 0 && error == ECONNRESET;
  closed_ = true;
  return -1;
}

// Gathers bytes until the connection ends, done holds, the deadline passes, or poll sees nothing
// readable in the time left. done is checked before every read, so even an empty out can satisfy
// it.
std::string TlsConnection::ReadAll(milliseconds timeout,
                                   const std::function<bool(std::string_view)>& done) {
  std::string out;
  if (!connected_) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && !(done && done(out))) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll cannot see bytes that OpenSSL has already decrypted and buffered, so poll is skipped
    // while SSL_pending reports any.
    if (!ssl_ || SSL_pending(ssl_.get()) == 0) {
      pollfd watch{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
    }
    char bytes[16384];
    const int got = ReadSome(bytes, sizeof bytes);
    // A read that returns 0 (a record with no data) appends nothing and loops back to poll.
    if (got < 0) break;
    out.append(bytes, static_cast<std::size_t>(got));
  }
  return out;
}

// SO_LINGER with a zero time makes close send a reset instead of a FIN. fd_ becomes -1, so a
// second call or the destructor does nothing more. closed_ makes PeerClosed report true and Send
// fail from then on.
void TlsConnection::Reset() {
  if (fd_ < 0) return;
  const linger abort{.l_onoff = 1, .l_linger = 0};
  // Without the option the close is an orderly one, which ends the connection too.
  static_cast<void>(setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  ssl_.reset();
  close(fd_);
  fd_ = -1;
  closed_ = true;
}

HttpsClient::HttpsClient(int port, std::string caFile, std::string host, bool plain)
    : port_(port), caFile_(std::move(caFile)), host_(std::move(host)), plain_(plain) {}

HttpsClient HttpsClient::ForUrl(const std::string& url, std::string caFile) {
  std::string_view rest = url;
  const bool plain = rest.starts_with("http://");
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const std::size_t colon = rest.rfind(':');
  const std::string host(rest.substr(0, colon));
  const int port = colon == std::string_view::npos ? (plain ? 80 : 443)
                                                   : std::stoi(std::string(rest.substr(colon + 1)));
  return HttpsClient(port, std::move(caFile), host, plain);
}

HttpsReply HttpsClient::Get(const std::string& target, const Headers& headers) const {
  return Request("GET", target, headers, {});
}

HttpsReply HttpsClient::Head(const std::string& target, const Headers& headers) const {
  return Request("HEAD", target, headers, {});
}

HttpsReply HttpsClient::Post(const std::string& target, const std::string& body,
                             const std::string& contentType) const {
  return Request("POST", target, {{"Content-Type", contentType}}, body);
}

HttpsReply HttpsClient::Request(const std::string& method, const std::string& target,
                                const Headers& headers, const std::string& body) const {
  // Host always carries the port. Connection: close is added unless keep-alive is on, so the
  // server ends the connection after its answer.
  std::string request = method + " " + std::string(TargetOf(target)) +
                        " HTTP/1.1\r\nHost: " + host_ + ":" + std::to_string(port_) + "\r\n" +
                        (keepAlive_ ? "" : "Connection: close\r\n");
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST gets Content-Length even with an empty body ("0"); other methods get it only when they
  // carry a body.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // head tells both parsers that no body follows the header fields.
  const bool head = method == "HEAD";
  std::string bytes;
  bool ended = false;
  // A kept connection that the server has closed since, or closes before it
  // answers, is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A kept connection is reused only while PeerClosed finds it still open; otherwise a new
    // connection replaces it in kept_.
    const bool reused = keepAlive_ && kept_ && !kept_->PeerClosed();
    if (!reused) kept_ = std::make_shared<TlsConnection>(port_, !plain_, caFile_, host_, timeout_);
    const std::shared_ptr<TlsConnection> connection = kept_;
    // Without keep-alive, the local copy is the only owner, so the connection closes at the end of
    // this attempt.
    if (!keepAlive_) kept_.reset();
    if (!connection->Connected()) return NoReply(connection->Error());
    const bool sent = connection->Send(request);
    if (sent) {
      // Without keep-alive the answer ends when the server closes: the
      // server is then done with the request (its log line written, say).
      bytes = keepAlive_ ? connection->ReadAll(
                               timeout_,
                               [head](std::string_view got) { return WholeHttpReply(got, head); })
                         : connection->ReadAll(timeout_);
    }
    // Nothing back on a reused connection that is now closed means the server dropped it instead
    // of answering, so the request goes out again on a new connection. A failed Send lands here
    // too, because it sets closed_. On the second attempt kept_ is empty, so reused is false and
    // this path runs at most once.
    if (reused && bytes.empty() && connection->PeerClosed()) {
      kept_.reset();
      continue;
    }
    // A failed Send on a new connection is reported at once, with no read.
    if (!sent) return NoReply("the server closed the connection");
    // ended chooses the error text below, telling a server that closed without answering apart
    // from one that stayed silent.
    ended = connection->PeerClosed();
    break;
  }
  HttpsReply reply = ParseHttpReply(bytes, head);
  if (!reply) {
    // Bytes that do not parse are reported as not HTTP. Otherwise nothing arrived, and the text
    // says whether the connection ended or the time ran out.
    reply.error = !bytes.empty() ? "not an HTTP answer"
                  : ended        ? "the server ended the connection without an answer"
                                 : "no answer within " + std::to_string(timeout_.count()) + " ms";
  }
  return reply;
}

// Encodes every byte, letters and digits included, as %XX in upper-case hex: " a" gives "%20%61".
std::string PercentEncodeAll(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0x0F];
  }
  return encoded;
}

// ReadAll uses this on kept connections to stop as soon as the answer is framed; an answer that
// has neither length nor chunks never counts as whole.
bool WholeHttpReply(std::string_view bytes, bool head) {
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (StatusOf(bytes) == 0 || headEnd == std::string_view::npos) return false;
  if (head) return true;
  // Parses only the head, as a HEAD answer, to read the framing fields without touching the body.
  const HttpsReply reply = ParseHttpReply(bytes.substr(0, headEnd + 4), true);
  const std::string_view rest = bytes.substr(headEnd + 4);
  // As in ParseHttpReply, chunked framing is checked before Content-Length. The body is whole once
  // the zero-size chunk and the empty line appear, either at the very start of the body or after a
  // CRLF.
  if (SameName(reply.Header("Transfer-Encoding"), "chunked")) {
    return rest.starts_with("0\r\n\r\n") || rest.find("\r\n0\r\n\r\n") != std::string_view::npos;
  }
  const std::string length = reply.Header("Content-Length");
  std::size_t wanted = 0;
  const auto [end, fault] = std::from_chars(length.data(), length.data() + length.size(), wanted);
  // A missing or non-numeric length gives false; bytes beyond the length still count as whole.
  return !length.empty() && fault == std::errc() && rest.size() >= wanted;
}

// Twelve bytes is the length of the shortest acceptable start, "HTTP/1.1 200". The code is the
// three digits after the first space, so "HTTP/1.1 2x0" and "HTTP/1.1 40" both give 0.
int StatusOf(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 5) != "HTTP/") return 0;
  const std::size_t space = bytes.find(' ');
  if (space == std::string_view::npos || bytes.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const auto digit = static_cast<unsigned char>(bytes[i]);
    if (digit < 0x30 || digit > 0x39) return 0;
    status = status * 10 + (digit - 0x30);
  }
  return status;
}

// Status stays 0 until both a status line and the empty line that ends the head are present, so a
// head still arriving parses as no answer.
HttpsReply ParseHttpReply(std::string_view bytes, bool head) {
  HttpsReply reply;
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  const int status = StatusOf(bytes);
  if (status == 0 || headEnd == std::string_view::npos) return reply;
  reply.status = status;
  // Keeps the CRLF of the last field so every line in the loop ends with one, then drops the
  // status line.
  std::string_view fields = bytes.substr(0, headEnd + 2);
  fields.remove_prefix(fields.find("\r\n") + 2);
  while (!fields.empty()) {
    const std::size_t end = fields.find("\r\n");
    const std::string_view line = fields.substr(0, end);
    fields.remove_prefix(end + 2);
    const std::size_t colon = line.find(':');
    // Lines without a colon are skipped; names and values lose the spaces and tabs around them.
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
  }
  if (head) return reply;
  std::string_view rest = bytes.substr(headEnd + 4);
  // Chunked framing takes precedence over Content-Length.
  if (SameName(reply.Header("Transfer-Encoding"), "chunked")) {
    reply.body = Unchunk(rest);
    return reply;
  }
  const std::string length = reply.Header("Content-Length");
  if (!length.empty()) {
    std::size_t wanted = 0;
    const auto [end, fault] = std::from_chars(length.data(), length.data() + length.size(), wanted);
    // A length that parses only in part, or not at all, is ignored and the body runs to the end of
    // the bytes. A valid length cuts off extra bytes and keeps a short body as it is.
    if (fault == std::errc() && end == length.data() + length.size()) {
      rest = rest.substr(0, std::min(wanted, rest.size()));
    }
  }
  reply.body = std::string(rest);
  return reply;
}

}  // namespace sonavel::test
