// The tests' one HTTPS client, with two ways to talk to a server.
//
// `TlsConnection` is the byte-level way, for tests that send what no polite
// client sends: a head byte by byte, a head of megabytes, or nothing at all.
// It connects to 127.0.0.1:PORT (or a given host), verifies the server
// against one CA file and then sends and reads bytes as told; the destructor
// closes the connection.
//
//   TlsConnection raw(service.port());
//   raw.Send("GET / HTTP/1.1\r\n");
//   raw.PeerClosed();                          // false while the server waits
//   std::string bytes = raw.ReadAll(std::chrono::seconds(5));
//
// `HttpsClient` is the polite way: one HTTP/1.1 request per connection
// (Connection: close), or one kept connection that is opened again when the
// server closes it (SetKeepAlive); the target is sent byte for byte, and the answer as an
// `HttpsReply` (status, header fields, body). A reply with status 0 means no
// answer came; `error` then says why.
//
//   HttpsClient client(service.port(), TestCa::Local().ca_file());
//   HttpsReply reply = client.Get("/oauth/2.0/token?...");
//   reply.status == 200, reply.Header("content-type") == "application/json"
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavel::test {

struct HttpsReply {
  int status = 0;  // 0 when no answer came
  // Header fields in the order received, names as the server spelled them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // why no answer came; empty otherwise

  explicit operator bool() const { return status != 0; }
  // The first field called `name` (ASCII case ignored); "" when there is none.
  std::string Header(std::string_view name) const;
  // The Content-Type field: "audio/mp3", "" when there is none.
  std::string ContentType() const { return Header("Content-Type"); }
};

class TlsConnection {
 public:
  // `handshake` false: only the TCP connection, no TLS bytes sent (a plain
  // HTTP connection, or a client that never starts its handshake). `host`
  // is an IPv4 address or "localhost"; the certificate must name it.
  explicit TlsConnection(int port, bool handshake = true, const std::string& caFile = {},
                         const std::string& host = "127.0.0.1",
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // True when the connection (and the handshake, if asked) succeeded.
  bool Connected() const { return connected_; }
  // Why the connection failed; "" when it did not.
  const std::string& Error() const { return error_; }
  // Sends all the bytes; false when the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // True when the server has closed the connection (or reset it); does not wait.
  bool PeerClosed();
  // What the server sends until it closes the connection or `timeout` passes,
  // or, when `done` is given, until `done` holds for what arrived so far.
  std::string ReadAll(std::chrono::milliseconds timeout,
                      const std::function<bool(std::string_view)>& done = {});
  // True when the server reset the connection (a read failed with
  // ECONNRESET) rather than closing it.
  bool WasReset() const { return reset_; }
  // Ends the connection with a reset (SO_LINGER 0), as a client that gives
  // up does; the object is closed afterwards.
  void Reset();

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  bool Fail(std::string why);
  // Reads what has arrived, without waiting: the byte count, 0 when no data
  // has come, -1 when the connection has ended (closed_ and reset_ set).
  int ReadSome(char* bytes, std::size_t size);

  int fd_ = -1;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
  std::string error_;
};

class HttpsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Talks to `host`:`port`, trusting `caFile` (and nothing else); an empty
  // `caFile` means the build folder's test CA. `plain` sends HTTP without TLS.
  explicit HttpsClient(int port, std::string caFile = {}, std::string host = "127.0.0.1",
                       bool plain = false);
  // From a base URL, "https://127.0.0.1:8741" (a path after it is ignored).
  static HttpsClient ForUrl(const std::string& url, std::string caFile = {});

  // How long connecting, and then reading the whole answer, may take each.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Keeps the connection between requests. A client with a kept connection
  // serves one thread at a time (its copies share the connection).
  void SetKeepAlive(bool keep) { keepAlive_ = keep; }

  // `target` is sent as given ("/path?query"); a full URL of this client's
  // origin is cut to its target.
  HttpsReply Get(const std::string& target, const Headers& headers = {}) const;
  HttpsReply Head(const std::string& target, const Headers& headers = {}) const;
  HttpsReply Post(const std::string& target, const std::string& body,
                  const std::string& contentType) const;
  HttpsReply Request(const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body) const;

 private:
  int port_;
  std::string caFile_;
  std::string host_;
  bool plain_;
  std::chrono::milliseconds timeout_ = std::chrono::seconds(15);
  bool keepAlive_ = false;
  mutable std::shared_ptr<TlsConnection> kept_;
};

// Every byte of `bytes` percent-encoded, as the tool sends a text: "%E4%BD%A0"
// for "你"; "" gives "".
std::string PercentEncodeAll(std::string_view bytes);

// The status code of the HTTP answer at the start of `bytes`; 0 when there is none.
int StatusOf(std::string_view bytes);

// The HTTP answer in `bytes` (status line, header fields, a body framed by
// Content-Length, chunks or the end of the connection); status 0 when the
// bytes hold none. `head` true: the answer to a HEAD request, with no body.
HttpsReply ParseHttpReply(std::string_view bytes, bool head);

// Whether `bytes` hold a whole HTTP answer framed by Content-Length or chunks
// (or a HEAD answer's head); false for an answer that ends with the connection.
bool WholeHttpReply(std::string_view bytes, bool head);

}  // namespace sonavel::test
