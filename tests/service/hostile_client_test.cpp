// The local speech service against clients that mean harm, over real TLS on
// loopback: ranges that would multiply an answer, heads that trickle, heads
// that never end, idle connections, texts with control bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "service/options.h"
#include "service/request_head.h"
#include "service/speech_service.h"
#include "service/synthesizer.h"
#include "tests/service/audio_check.h"
#include "tests/service/service_fixture.h"
#include "tests/support/https_client.h"
#include "tests/support/wait_for.h"

namespace sonavel::test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kGreeting = "你好，欢迎使用语音朗读工具";

std::string Ranges(int count) {
  std::string value = "bytes=0-";
  for (int i = 1; i < count; ++i) value += ",0-";
  return value;
}

TEST(HostileClients, ARangeNeverAmplifiesTheAnswer) {
  RunningService service;
  const std::string target = SpeechTarget(kGreeting, service.NewToken());
  const HttpsReply plain = service.Get(target);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain.status, 200);
  const struct {
    std::string range;
  } cases[] = {{Ranges(1)},         {Ranges(50)}, {Ranges(200)}, {"bytes=0-0,1-1,2-2,-1"},
               {"bytes=99999999-"}, {"bytes=x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    const HttpsReply ranged = service.Client().Get(target, {{"Range", c.range}});
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.Header("Content-Type"), "audio/mp3");
    // The whole answer once: as long as the plain one (a frame either way).
    EXPECT_NEAR(static_cast<double>(ranged.body.size()), static_cast<double>(plain.body.size()),
                200.0);
    EXPECT_TRUE(LooksLikeMp3(ranged.body));
  }
}

// Twelve clients trickle a head that never ends, one byte every 200 ms, and
// one client connects and sends nothing; meanwhile normal requests are
// answered at once. Each trickling head is cut at its deadline, 10 s after its
// first byte; the idle connection after 5 s.
TEST(HostileClients, SlowAndIdleClientsStarveNobodyAndAreCutAtTheirDeadlines) {
  RunningService service;
  constexpr int kTricklers = 12;
  const std::string head =
      "GET /oauth/2.0/token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  std::vector<double> cutAfter(kTricklers, -1.0);
  std::atomic<int> trickling = 0;
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&, i] {
      TlsConnection client(service.Port());
      if (!client.Connected()) return;
      const Clock::time_point firstByte = Clock::now();
      ++trickling;
      for (const char byte : head) {
        if (!client.Send(std::string(1, byte))) break;
        const Clock::time_point next = Clock::now() + milliseconds(200);
        while (Clock::now() < next && !client.PeerClosed()) {
          std::this_thread::sleep_for(milliseconds(10));
        }
        if (client.PeerClosed()) break;
        if (Clock::now() - firstByte > std::chrono::seconds(14)) return;  // never cut
      }
      cutAfter[i] = std::chrono::duration<double>(Clock::now() - firstByte).count();
    });
  }
  TlsConnection idle(service.Port());
  ASSERT_TRUE(idle.Connected());
  const Clock::time_point idleSince = Clock::now();

  while (trickling < kTricklers) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(1000));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HttpsClient client = service.Client();
    client.SetTimeout(std::chrono::seconds(1));
    const HttpsReply answer = client.Get(TokenTarget());
    ASSERT_TRUE(answer) << "no answer within a second: " << answer.error;
    EXPECT_EQ(answer.status, 200);
    std::this_thread::sleep_for(milliseconds(500));
  }

  while (!idle.PeerClosed() && Clock::now() - idleSince < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const double idleFor = std::chrono::duration<double>(Clock::now() - idleSince).count();
  EXPECT_GT(idleFor, 4.9);
  EXPECT_LT(idleFor, 6.5);

  for (std::thread& thread : tricklers) thread.join();
  for (int i = 0; i < kTricklers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GT(cutAfter[i], 9.9);
    EXPECT_LT(cutAfter[i], 11.5);
  }
  // Each cut head is logged as 408, without a method or target.
  const std::vector<std::string> lines = service.LogLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return std::regex_match(
                                line, std::regex(R"(127\.0\.0\.1 - - 408 0 bytes .*)"));
                          }),
            kTricklers);
}

std::string Fields(int count, std::string_view line) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += line;
  return fields;
}

TEST(HostileClients, HeadsOverTheirLimitsAreRefused) {
  RunningService service;
  const std::string requestLine =
      "GET " + TokenTarget() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // The request line, Host and Connection are three lines of the head.
  const struct {
    std::string name;
    std::string head;
    int status;  // 0: refused by closing the connection, which is allowed too
  } cases[] = {
      {"100 lines", requestLine + Fields(97, "X-A: b\r\n") + "\r\n", 200},
      {"101 lines", requestLine + Fields(98, "X-A: b\r\n") + "\r\n", 431},
      {"16 KiB",
       requestLine + "X-A: " + std::string(16 * 1024 - requestLine.size() - 9, 'b') + "\r\n\r\n",
       200},
      {"one byte over 16 KiB",
       requestLine + "X-A: " + std::string(16 * 1024 - requestLine.size() - 8, 'b') + "\r\n\r\n",
       431},
      {"a 12 KiB request line and 6 KiB of fields",
       "GET /oauth/2.0/token?x=" + std::string(12 * 1024, 'a') +
           " HTTP/1.1\r\nConnection: close\r\nX-A: " + std::string(6 * 1024, 'b') + "\r\n\r\n",
       431},
      {"one field of 1 MiB", requestLine + "X-A: " + std::string(1 << 20, 'b') + "\r\n\r\n", 431},
      {"1,000,000 lines, 37 MB",
       requestLine + Fields(1000000, "X-Header-Line: 01234567890123456789\r\n"), 431},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400},
      {"a body over 64 KiB",
       "POST /oauth/2.0/token HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" +
           std::string(70000, 'x'),
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConnection client(service.Port());
    ASSERT_TRUE(client.Connected());
    // Sent in pieces, as far as the server reads.
    for (std::size_t at = 0; at < c.head.size(); at += 64 * 1024) {
      if (!client.Send(std::string_view(c.head).substr(at, 64 * 1024))) break;
    }
    const std::string answer = client.ReadAll(std::chrono::seconds(5));
    if (c.status == 200 || !answer.empty()) {
      EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 200);
    }
    if (c.status != 200 && !answer.empty()) {
      EXPECT_THAT(answer, HasSubstr("{\"error\":\"invalid_request\""));
    }
  }
  // And the service goes on.
  const HttpsReply after = service.Get(TokenTarget());
  ASSERT_TRUE(after);
  EXPECT_EQ(after.status, 200);
}

TEST(HostileClients, TheLogHoldsTheTextsLengthNotTheText) {
  RunningService service;
  const std::string token = service.NewToken();
  const std::string text = "秘密的话 secret words";  // 25 bytes
  ASSERT_TRUE(service.Get(SpeechTarget(text, token)));
  ASSERT_TRUE(service.Get("/text2audio?tex=plain+words&tex=%41&tok=" + token));
  TlsConnection refused(service.Port());
  ASSERT_TRUE(refused.Send("GET /x HTTP/1.1\r\n" + Fields(200, "X: y\r\n") + "\r\n"));
  refused.ReadAll(std::chrono::seconds(5));
  service.Stop();
  const std::vector<std::string> lines = service.LogLines();
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_THAT(lines[1],
              HasSubstr(" GET /text2audio?tex=[25-bytes]&tok=[redacted]&cuid=Ab3dE6gH9k&ctp=1"))
      << lines[1];
  EXPECT_THAT(lines[2], HasSubstr("/text2audio?tex=[11-bytes]&tex=[1-bytes]&tok=[redacted] 400 "))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(127\.0\.0\.1 - - 431 \d+ bytes .*)")))
      << lines[3];
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    for (const std::string& secret :
         {PercentEncodeAll(text), PercentEncodeAll("秘密"), std::string("plain"), token}) {
      EXPECT_THAT(line, Not(HasSubstr(secret))) << secret;
    }
  }

  // Tests that check what a client sent ask for the text (--log-text).
  RunningService telling({.logText = true});
  ASSERT_TRUE(telling.Get(SpeechTarget(text, telling.NewToken())));
  telling.Stop();
  EXPECT_THAT(telling.LogLines(),
              ElementsAre(_, HasSubstr("?tex=" + PercentEncodeAll(text) + "&tok=[redacted]&")));
  EXPECT_TRUE(service::ParseCommandLine({"--plain-http", "--log-text"})->config.logText);
}

TEST(HostileClients, ControlBytesInTheTextReadAsSpaces) {
  RunningService service;
  const std::string token = service.NewToken();
  const struct {
    std::string text;
  } cases[] = {
      {std::string("\x01") + "80S" + kGreeting},  // rate
      {std::string("\x01") +
       "5P\x01"
       "90R" +
       kGreeting},  // pitch and range
      {std::string("\x01") + "10S" + kGreeting +
       "\x01"
       "1A\x1B[\x7F\t\r\n"},
  };
  for (const auto& c : cases) {
    std::string spaced = c.text;
    for (char& byte : spaced) {
      if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F) byte = ' ';
    }
    SCOPED_TRACE(spaced);
    const HttpsReply raw = service.Get(SpeechTarget(c.text, token, 3));
    const HttpsReply plain = service.Get(SpeechTarget(spaced, token, 3));
    ASSERT_TRUE(raw && plain);
    ASSERT_EQ(raw.status, 200);
    const std::optional<Pcm> rawPcm = DecodeWithMpg123(raw.body);
    const std::optional<Pcm> plainPcm = DecodeWithMpg123(plain.body);
    ASSERT_TRUE(rawPcm && plainPcm);
    // As long and as high as the text with spaces (espeak-ng varies a little
    // from one run to the next; the commands changed length 2.7 times).
    EXPECT_NEAR(rawPcm->Seconds(), plainPcm->Seconds(), 0.1 * plainPcm->Seconds());
    EXPECT_NEAR(ZeroCrossingsPerSecond(*rawPcm), ZeroCrossingsPerSecond(*plainPcm),
                0.1 * ZeroCrossingsPerSecond(*plainPcm));
  }
}

TEST(HostileClients, TheAudioOfTheLongestTextIsBounded) {
  RunningService service;
  const std::string token = service.NewToken();
  // Letters and commas in the slowest voice: about 180 s of audio unbounded.
  std::string text;
  while (text.size() + 3 <= service::kMaxTextBytes) text += "x, ";
  const HttpsReply answer = service.Get(SpeechTarget(text, token, 3));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer.status, 200);
  const std::optional<Pcm> pcm = DecodeWithMpg123(answer.body);
  ASSERT_TRUE(pcm);
  EXPECT_GT(pcm->Seconds(), 100.0);
  EXPECT_LE(pcm->Seconds(), service::kMaxSpeechSeconds + 0.2);
  EXPECT_LE(answer.body.size(), service::kMaxSpeechSeconds * service::kMp3BytesPerSecond + 1000u);
}

// Counts the syntheses asked for, and makes them with the shared synthesizer.
class CountingEngine : public service::SpeechEngine {
 public:
  service::Result<std::string> SpeakMp3(std::string_view text, int per, int volume) override {
    ++calls;
    return SharedSynthesizer().SpeakMp3(text, per, volume);
  }
  std::atomic<int> calls = 0;
};

TEST(HostileClients, HeadAnswersWithoutSynthesising) {
  CountingEngine engine;
  RunningService service({}, &engine);
  const std::string token = service.NewToken();
  std::string text;
  while (text.size() + 3 <= service::kMaxTextBytes) text += "x, ";
  const HttpsReply head = service.Client().Head(SpeechTarget(text, token, 3));
  ASSERT_TRUE(head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "audio/mp3");
  EXPECT_EQ(engine.calls, 0);
  // A HEAD that GET would refuse is refused the same.
  const HttpsReply stale = service.Client().Head(SpeechTarget(text, "0"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale.status, 401);
  ASSERT_TRUE(service.Get(SpeechTarget("a", token)));
  EXPECT_EQ(engine.calls, 1);
}

// A flood of pipelined token requests from one address is refused beyond
// the address's share, so the store never forgets a token issued before it.
TEST(HostileClients, ATokenFloodIsRefusedAndEarlierTokensStayValid) {
  RunningService service({.maxTokens = 100, .tokensPerPeer = 20});
  const std::string earlier = service.NewToken();
  const std::string request = "GET " + TokenTarget() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int issued = 0;
  int refused = 0;
  for (int connection = 0; connection < 3; ++connection) {
    TlsConnection client(service.Port());
    ASSERT_TRUE(client.Connected());
    std::string requests;
    for (std::size_t i = 0; i < service::kMaxRequestsPerConnection; ++i) requests += request;
    ASSERT_TRUE(client.Send(requests));
    const std::string answers = client.ReadAll(std::chrono::seconds(20));
    for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1)) {
      const int status = StatusOf(std::string_view(answers).substr(at));
      issued += status == 200;
      refused += status == 429;
    }
  }
  EXPECT_EQ(issued, 19);
  EXPECT_EQ(refused, 300 - 19);
  const HttpsReply answer = service.Get(SpeechTarget("a", earlier));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.status, 200);
  const HttpsReply refusal = service.Get(TokenTarget());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal.status, 429);
  EXPECT_EQ(refusal.Header("Retry-After"), "1");
  EXPECT_THAT(refusal.body, HasSubstr(R"("error":"too_many_requests")"));
}

// A client that asks for speech and resets at once: the log says it left,
// with no status and no bytes, whether its synthesis had started or not.
TEST(HostileClients, AClientThatLeavesBeforeItsAnswerIsLogged) {
  RunningService service;
  const std::string token = service.NewToken();
  std::string text;
  while (text.size() + 3 <= service::kMaxTextBytes) text += "x, ";
  {
    TlsConnection client(service.Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET " + SpeechTarget(text, token, 3) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // A reset that comes before the server read the request drops it unread.
    std::this_thread::sleep_for(milliseconds(200));
    client.Reset();
  }
  const std::regex left(
      R"(127\.0\.0\.1 GET /text2audio\?tex=\[1023-bytes\]&tok=\[redacted\]&.* - 0 bytes [0-9.]+ ms )"
      R"(\(the client left.*\))");
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> lines = service.LogLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return std::regex_match(line, left); });
  })) << ::testing::PrintToString(service.LogLines());
}

}  // namespace
}  // namespace sonavel::test
