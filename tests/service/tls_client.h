// A raw TLS client for tests that send what no polite client sends: a head
// byte by byte, a head of megabytes, or nothing at all. It connects to
// 127.0.0.1:PORT, verifies the server against the build folder's CA and then
// sends and reads bytes as told; the destructor closes the connection.
//
//   TlsClient client(service.Port());
//   client.Send("GET / HTTP/1.1\r\n");
//   client.PeerClosed();                       // false while the server waits
//   std::string answer = client.ReadAll(std::chrono::seconds(5));
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <string_view>

namespace sonavel::test {

class TlsClient {
 public:
  // `handshake` false: only the TCP connection, no TLS bytes sent.
  explicit TlsClient(int port, bool handshake = true);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // True when the connection (and the handshake, if asked) succeeded.
  bool Connected() const { return connected_; }
  // Sends all the bytes; false when the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // True when the server has closed the connection (or reset it); does not wait.
  bool PeerClosed();
  // What the server sends until it closes the connection or `timeout` passes.
  std::string ReadAll(std::chrono::milliseconds timeout);
  // True when the server reset the connection (a read failed with
  // ECONNRESET) rather than closing it.
  bool WasReset() const { return reset_; }
  // Ends the connection with a reset (SO_LINGER 0), as a client that gives
  // up does; the object is closed afterwards.
  void Reset();

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
};

// The status code of the HTTP answer at the start of `bytes`; 0 when there is none.
int StatusOf(std::string_view bytes);

}  // namespace sonavel::test
