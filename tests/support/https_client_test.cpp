// The tests' HTTPS client against real TLS servers on loopback, and its
// reading of answers from bytes.
#include "tests/support/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace sonavel::test {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each case checks parsing and completeness together. A body past Content-Length is cut ("hiEXTRA"
// to "hi"), and a short one is kept but is not whole. A bad length or no length runs to the end
// and is never whole. A head without its empty line, or with a non-digit status, gives status 0.
TEST(HttpsReplyParsing, FramingStatusAndFields) {
  struct Case {
    std::string bytes;
    bool head;
    int status;
    std::string body;
    bool whole;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The overlong chunk size makes HexSize give -1, so that chunked body is empty. The HEAD case is
  // whole at the end of its head even though Content-Length promises 9 bytes.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiEXTRA", false, 200, "hi", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhi", false, 200, "hi", false},
      {"HTTP/1.1 200 OK\r\ncontent-length: x\r\n\r\nhi", false, 200, "hi", false},
      {"HTTP/1.1 404 Not Found\r\n\r\nuntil the end", false, 404, "until the end", false},
      {chunked + "2\r\nhi\r\nA\r\n0123456789\r\n0\r\n\r\n", false, 200, "hi0123456789", true},
      {chunked + "2\r\nhi\r\n", false, 200, "hi", false},
      {chunked + "fffffffffffffffffff\r\nhi", false, 200, "", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, 200, "", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, 0, "", false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, 0, "", false},
      {"SSH-2.0-OpenSSH\r\n\r\n", false, 0, "", false},
      {"", false, 0, "", false},
  };
  // SCOPED_TRACE prints the input bytes with any expectation that fails inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const HttpsReply reply = ParseHttpReply(c.bytes, c.head);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(WholeHttpReply(c.bytes, c.head), c.whole);
  }

  // The line with no colon is dropped, which leaves three fields; the padded value is trimmed to
  // "1", and the repeated X-A gives its first value.
  const HttpsReply reply = ParseHttpReply(
      "HTTP/1.1 429 Too Many\r\nretry-after:  1 \r\nno colon\r\nX-A: 1\r\nX-A: 2\r\n\r\n", false);
  EXPECT_EQ(reply.Header("Retry-After"), "1");
  EXPECT_EQ(reply.Header("x-a"), "1");
  EXPECT_EQ(reply.Header("Content-Type"), "");
  EXPECT_EQ(reply.headers.size(), 3u);
}

// "HTTP/1.1 40" is 11 bytes, one short of a full status, so StatusOf gives 0.
TEST(HttpsReplyParsing, StatusOfAndPercentEncoding) {
  EXPECT_EQ(StatusOf("HTTP/1.1 408 Request Timeout\r\n"), 408);
  EXPECT_EQ(StatusOf("HTTP/1.1 40"), 0);
  // The space and the plain letter are encoded too, not only the non-ASCII bytes.
  EXPECT_EQ(PercentEncodeAll("\xE4\xBD\xA0 a"), "%E4%BD%A0%20%61");
  EXPECT_EQ(PercentEncodeAll(""), "");
}

TEST(HttpsClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  // The server answers with status 201, echoes the method in X-Method, and returns the request
  // body as the answer body.
  LoopbackServer server(
      [](const RecordedRequest& r) {
        return HttpAnswer(201, {"Content-Type: text/plain", "X-Method: " + r.method}, r.body);
      },
      &TestCa::Local());
  const HttpsClient client = HttpsClient::ForUrl(server.Url(), TestCa::Local().CaFile());

  // The percent escapes in the target must reach the server unchanged, as the request line check
  // below confirms.
  const HttpsReply got = client.Get("/a?tex=%E4%BD%A0&x=%2f", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.ContentType(), "text/plain");
  EXPECT_EQ(got.Header("x-method"), "GET");
  // The full URL is cut to "/p" before it is sent.
  const HttpsReply posted = client.Post(server.Url("/p"), "x=1", "text/plain");
  EXPECT_EQ(posted.body, "x=1");
  // For HEAD, ParseHttpReply reads no body whatever follows the head.
  const HttpsReply head = client.Head("/h");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.body, "");

  const std::vector<RecordedRequest> requests = server.ParsedRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].requestLine, "GET /a?tex=%E4%BD%A0&x=%2f HTTP/1.1");
  // Host with the port comes first, then Connection: close, then the caller's fields in the order
  // given.
  EXPECT_THAT(requests[0].headerLines,
              ElementsAre("Host: 127.0.0.1:" + std::to_string(server.Port()), "Connection: close",
                          "Range: bytes=0-1"));
  EXPECT_EQ(requests[1].requestLine, "POST /p HTTP/1.1");
  EXPECT_THAT(requests[1].Values("Content-Length"), ElementsAre("3"));
  EXPECT_EQ(requests[2].method, "HEAD");
}

TEST(HttpsClient, TrustsOnlyItsCaAndSaysWhyNoAnswerCame) {
  LoopbackServer server([](const RecordedRequest&) { return HttpAnswer(200, {}, "hi"); },
                        &TestCa::Local());
  const TestCa stranger;
  // A CA that did not sign the server's certificate fails verification, which is reported as a
  // handshake failure.
  const HttpsReply refused = HttpsClient(server.Port(), stranger.CaFile()).Get("/");
  EXPECT_FALSE(refused);
  EXPECT_THAT(refused.error, HasSubstr("handshake"));

  // Nothing listens on that port, so connect fails.
  const HttpsReply closedPort = HttpsClient(UnusedLoopbackPort()).Get("/");
  EXPECT_FALSE(closedPort);
  EXPECT_THAT(closedPort.error, HasSubstr("cannot connect"));

  LoopbackServer silent([](LoopbackConnection& c) { c.Hold(); }, &TestCa::Local());
  HttpsClient patient(silent.Port());
  patient.SetTimeout(milliseconds(300));
  // With 300 ms set, ReadAll's deadline passes with no bytes while the connection stays open,
  // which gives the timeout message.
  const HttpsReply none = patient.Get("/");
  EXPECT_FALSE(none);
  EXPECT_THAT(none.error, HasSubstr("no answer within 300 ms"));

  LoopbackServer rude(
      [](LoopbackConnection& c) {
        c.ReadRequest();
        c.Reset();
      },
      &TestCa::Local());
  // The reset ends the connection with no bytes, so ended is true and the error says the server
  // ended it.
  const HttpsReply reset = HttpsClient(rude.Port()).Get("/");
  EXPECT_FALSE(reset);
  EXPECT_THAT(reset.error, HasSubstr("without an answer"));
}

TEST(HttpsClient, KeepsItsConnectionAndOpensAnotherWhenTheServerClosed) {
  // Two answers on each connection, then the server closes it.
  LoopbackServer server(
      [](LoopbackConnection& c) {
        for (int i = 0; i < 2 && !c.ReadRequest().empty(); ++i) {
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
        }
      },
      &TestCa::Local());
  HttpsClient client(server.Port());
  client.SetKeepAlive(true);
  std::string bodies;
  // The third Get finds the first connection closed, either through PeerClosed or through the
  // retry in Request, and opens a second one. The bodies therefore repeat "01" over exactly two
  // connections.
  for (int i = 0; i < 4; ++i) bodies += client.Get("/").body;
  EXPECT_EQ(bodies, "0101");
  EXPECT_EQ(server.Connections(), 2);
}

TEST(TlsConnection, RawBytesClosesAndResets) {
  LoopbackServer server(
      [](LoopbackConnection& c) {
        const std::string request = c.ReadRequest();
        if (request.find("reset") != std::string::npos) {
          c.Reset();
          return;
        }
        c.Send("HTTP/1.1 200 OK\r\n\r\nbye");
      },
      &TestCa::Local());

  TlsConnection polite(server.Port());
  ASSERT_TRUE(polite.Connected()) << polite.Error();
  // Before any request arrives, the server has sent nothing, so the connection reads as open.
  EXPECT_FALSE(polite.PeerClosed());
  // The head goes out in two separate writes, and the server must join them.
  ASSERT_TRUE(polite.Send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(polite.Send("\r\n"));
  // The answer carries no length, so reading runs until the server closes.
  const std::string answer = polite.ReadAll(std::chrono::seconds(5));
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_THAT(answer, HasSubstr("bye"));
  EXPECT_TRUE(polite.PeerClosed());
  // An orderly close leaves WasReset false.
  EXPECT_FALSE(polite.WasReset());

  TlsConnection rude(server.Port());
  ASSERT_TRUE(rude.Send("GET /reset HTTP/1.1\r\n\r\n"));
  // The reset reaches the client as ECONNRESET on a read, which ends ReadAll with no bytes and
  // sets WasReset.
  EXPECT_THAT(rude.ReadAll(std::chrono::seconds(5)), IsEmpty());
  EXPECT_TRUE(rude.WasReset());

  // With no handshake there is only the TCP connection, and ssl_ stays null.
  TlsConnection tcpOnly(server.Port(), false);
  EXPECT_TRUE(tcpOnly.Connected());
  tcpOnly.Reset();
  // After the client's own Reset, closed_ makes PeerClosed true and Send false without touching
  // the socket.
  EXPECT_TRUE(tcpOnly.PeerClosed());
  EXPECT_FALSE(tcpOnly.Send("x"));
}

}  // namespace
}  // namespace sonavel::test
