// The local speech service over real HTTPS on loopback.
#include "service/speech_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/service/audio_check.h"
#include "tests/service/service_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace sonavel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough to give over 1.5 seconds of speech, which the duration, pitch and concurrency
// comparisons rely on.
constexpr const char* kGreeting = "你好，欢迎使用语音朗读工具";  // 13 characters, 39 bytes

// Each case checks status, content type and the whole body against an anchored regex. A success
// holds a 64-digit lowercase hex token and the default expiry. Refusals hold error then
// error_description. A target with no query at all is a 400 invalid_request.
TEST(SpeechService, TokenEndpoint) {
  RunningService service;
  const std::string id = "&client_id=" + std::string(service::kDevApiKey);
  const std::string secret = "&client_secret=" + std::string(service::kDevSecretKey);
  const std::string path = "/oauth/2.0/token?";
  const struct {
    std::string target;
    int status;
    std::string bodyPattern;
  } cases[] = {
      {TokenTarget(), 200, R"(\{"access_token":"[0-9a-f]{64}","expires_in":2592000\})"},
      {path + "grant_type=password" + id + secret, 400,
       R"(\{"error":"unsupported_grant_type","error_description":"[^"]+"\})"},
      {path + id.substr(1) + secret, 400,
       R"(\{"error":"invalid_request","error_description":"missing grant_type"\})"},
      {path + "grant_type=client_credentials&client_id=SomeoneElse1234567890123" + secret, 401,
       R"(\{"error":"invalid_client","error_description":"unknown client id"\})"},
      {path + "grant_type=client_credentials" + id + "&client_secret=WrongSecret", 401,
       R"(\{"error":"invalid_client","error_description":"unknown client secret"\})"},
      {"/oauth/2.0/token", 400, R"(\{"error":"invalid_request",.*\})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpsReply answer = service.Get(c.target);
    // A false reply means the request failed below HTTP; its error text is printed.
    ASSERT_TRUE(answer) << answer.error;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.ContentType(), "application/json");
    EXPECT_TRUE(std::regex_match(answer.body, std::regex(c.bodyPattern))) << answer.body;
  }
}

// The answer is decoded with mpg123 and must last over 1.5 s with an RMS above 1000, so silent or
// truncated audio fails as well.
TEST(SpeechService, SpeechEndpointAnswersMp3ForTheToolsRequest) {
  RunningService service;
  const std::string token = service.NewToken();
  const HttpsReply answer = service.Get(SpeechTarget(kGreeting, token));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.ContentType(), "audio/mp3");
  ASSERT_TRUE(LooksLikeMp3(answer.body));
  const std::optional<Pcm> pcm = DecodeWithMpg123(answer.body);
  ASSERT_TRUE(pcm);
  EXPECT_GT(pcm->Seconds(), 1.5);
  EXPECT_GT(Rms(pcm->samples), 1000.0);

  // The same token serves again: tokens last their lifetime, not one request.
  const HttpsReply again = service.Get(SpeechTarget("abc", token));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(LooksLikeMp3(again.body));
}

// The same fault classes as the protocol tests, now through the HTTP stack. A 64-character token
// that was never issued still gets 401/502, and bad escapes in an unknown key still give 501.
TEST(SpeechService, SpeechEndpointErrors) {
  RunningService service;
  const std::string token = service.NewToken();
  const std::string tail = "&cuid=Ab3dE6gH9k&ctp=1&lan=zh&vol=5&per=4";
  const std::string ok = "/text2audio?tex=%61&tok=" + token;
  const struct {
    std::string target;
    int status;
    int errNo;
  } cases[] = {
      {"/text2audio?tex=%61" + tail, 401, 502},
      {"/text2audio?tex=%61&tok=" + tail, 401, 502},
      {"/text2audio?tex=%61&tok=" + std::string(64, 'a') + tail, 401, 502},
      {"/text2audio?tok=" + token + tail, 400, 500},
      {"/text2audio?tex=&tok=" + token + tail, 400, 500},
      {"/text2audio?tex=" + PercentEncodeAll(std::string(1025, ' ')) + "&tok=" + token + tail, 400,
       513},
      {"/text2audio?tex=%C4%E3%BA%C3&tok=" + token + tail, 400, 500},
      {"/text2audio?tex=%61%00&tok=" + token + tail, 400, 500},
      {ok + "&cuid=Ab3dE6gH9k&ctp=2&lan=zh", 400, 501},
      {ok + "&cuid=Ab3dE6gH9k&ctp=1&lan=en", 400, 501},
      {ok + "&ctp=1&lan=zh", 400, 501},
      {ok + "&cuid=" + std::string(65, 'c') + "&ctp=1&lan=zh", 400, 501},
      {ok + tail + "&vol=16", 400, 501},
      {ok + "&cuid=Ab3dE6gH9k&ctp=1&lan=zh&per=-4", 400, 501},
      {ok + "&cuid=Ab3dE6gH9k&ctp=1&lan=zh&per=2", 400, 501},
      {ok + tail + "&tex=%62", 400, 501},
      {ok + tail + "&x=%4", 400, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 150));
    const HttpsReply answer = service.Get(c.target);
    ASSERT_TRUE(answer) << answer.error;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.ContentType(), "application/json");
    // Checks the raw header too, so an error answer never carries an audio type.
    EXPECT_THAT(answer.Header("Content-Type"), Not(HasSubstr("audio/mp3")));
    EXPECT_TRUE(std::regex_match(
        answer.body,
        std::regex("\\{\"err_no\":" + std::to_string(c.errNo) + ",\"err_msg\":\"[^\"]+\"\\}")))
        << answer.body;
  }
}

// Boundary inputs that must still synthesize. 1023 spaces plus 'a' decode to exactly 1024 bytes.
// Raw UTF-8 arrives unencoded in the target, and '+' is read as a space.
TEST(SpeechService, TheLongestTextAndRawBytesAreAccepted) {
  RunningService service;
  const std::string token = service.NewToken();
  const std::string tail = "&tok=" + token + "&cuid=Ab3dE6gH9k&ctp=1&lan=zh&vol=5&per=4";
  const std::string cases[] = {
      "/text2audio?tex=" + PercentEncodeAll(std::string(1023, ' ') + "a") + tail,  // 1024 bytes
      "/text2audio?tex=\xE4\xBD\xA0\xE5\xA5\xBD" + tail,  // UTF-8 not percent-encoded
      "/text2audio?tex=a+b" + tail,
  };
  for (const std::string& target : cases) {
    SCOPED_TRACE(target.substr(0, 60));
    const HttpsReply answer = service.Get(target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.ContentType(), "audio/mp3");
    EXPECT_TRUE(DecodeWithMpg123(answer.body).has_value());
  }
}

// per=4 must give speech more than 20% shorter than per=3 and with over 1.2 times its zero
// crossings per second. vol=15 must have more than three times the RMS of vol=0. Together these
// show both parameters change the audio, not merely pass validation.
TEST(SpeechService, VoicesAndVolumeReachTheAudio) {
  RunningService service;
  const std::string token = service.NewToken();
  const auto decoded = [&](int per, int vol) {
    const HttpsReply answer = service.Get(SpeechTarget(kGreeting, token, per, vol));
    EXPECT_TRUE(answer && answer.status == 200);
    // A failed request or decode yields an empty Pcm, so the comparisons still run and then fail.
    return answer ? DecodeWithMpg123(answer.body).value_or(Pcm{}) : Pcm{};
  };
  const Pcm quick = decoded(4, 5);
  const Pcm slow = decoded(3, 5);
  EXPECT_LT(quick.Seconds() * 1.2, slow.Seconds());
  EXPECT_GT(ZeroCrossingsPerSecond(quick), 1.2 * ZeroCrossingsPerSecond(slow));
  EXPECT_LT(Rms(decoded(4, 0).samples) * 3, Rms(decoded(4, 15).samples));
}

// Paths are matched exactly and without decoding: a trailing slash, upper case or an escaped
// letter all get the fixed 404 body.
TEST(SpeechService, OtherPathsAndMethods) {
  RunningService service;
  const std::string token = service.NewToken();
  for (const std::string target : {"/", "/text2audio/", "/TEXT2AUDIO", "/oauth/2.0/token/x",
                                   "/text2%61udio?tex=a", "/favicon.ico"}) {
    SCOPED_TRACE(target);
    const HttpsReply answer = service.Get(target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.ContentType(), "application/json");
    EXPECT_EQ(answer.body, R"({"error":"not_found","error_description":"no such path"})");
  }

  // POST and DELETE get 405 with an Allow header listing GET and HEAD. HEAD on the speech endpoint
  // gets the audio status and type with an empty body.
  const auto client = service.Client();
  const HttpsReply post = client.Post(TokenTarget(), "x=1", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  EXPECT_EQ(post.ContentType(), "application/json");
  const HttpsReply del = client.Request("DELETE", "/text2audio", {}, "");
  ASSERT_TRUE(del);
  EXPECT_EQ(del.status, 405);

  const HttpsReply head = client.Head(SpeechTarget("abc", token));
  ASSERT_TRUE(head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.ContentType(), "audio/mp3");
  EXPECT_EQ(head.body, "");

  // Too long for the server to read: still a JSON answer.
  const HttpsReply tooLong =
      service.Get("/text2audio?tex=" + PercentEncodeAll(std::string(3000, 'a')));
  ASSERT_TRUE(tooLong);
  // PercentEncodeAll makes three characters per byte, so the target exceeds 9000 bytes; the answer
  // is 414 with a JSON invalid_request body.
  EXPECT_EQ(tooLong.status, 414);
  EXPECT_EQ(tooLong.ContentType(), "application/json");
  EXPECT_THAT(tooLong.body, HasSubstr("\"error\":\"invalid_request\""));
}

// A one-second lifetime shows up as expires_in 1 and is enforced: after 1.1 s the same token gets
// 401 with the fixed 502 message.
TEST(SpeechService, TokensExpire) {
  RunningService service({.tokenTtl = std::chrono::seconds(1)});
  const HttpsReply answer = service.Get(TokenTarget());
  ASSERT_TRUE(answer);
  EXPECT_THAT(answer.body, HasSubstr("\"expires_in\":1}"));
  const std::string token = service.NewToken();
  const HttpsReply fresh = service.Get(SpeechTarget("a", token));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh.status, 200);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const HttpsReply stale = service.Get(SpeechTarget("a", token));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, R"({"err_no":502,"err_msg":"token missing, unknown or expired"})");
}

// Tokens are kept per service instance, so the second service refuses a token the first one
// issued.
TEST(SpeechService, AnotherServicesTokensAreUnknown) {
  RunningService first;
  RunningService second;
  const HttpsReply answer = second.Get(SpeechTarget("a", first.NewToken()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.status, 401);
}

// Four threads each run three token-then-speech rounds on their own keep-alive client. Every body
// must decode and last within 0.05 s of the reference made before the threads start.
TEST(SpeechService, ServesConcurrentRequests) {
  RunningService service;
  const std::optional<Pcm> reference = [&] {
    const HttpsReply answer = service.Get(SpeechTarget(kGreeting, service.NewToken()));
    return answer ? DecodeWithMpg123(answer.body) : std::nullopt;
  }();
  ASSERT_TRUE(reference);

  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only bodies[t], so the vectors need no lock; all threads are joined
    // before they are read.
    threads.emplace_back([&, t] {
      HttpsClient client = service.Client();
      client.SetKeepAlive(true);  // the server closes after 5 requests; the client reconnects
      for (int round = 0; round < kRounds; ++round) {
        const HttpsReply token = client.Get(TokenTarget());
        std::smatch match;
        const std::string body = token ? token.body : "";
        if (!std::regex_search(body, match, std::regex("\"access_token\":\"([0-9a-f]+)\""))) {
          // The placeholder keeps the count at kRounds, and it then fails LooksLikeMp3 with its
          // text shown.
          bodies[t].push_back("no token");
          continue;
        }
        const HttpsReply speech = client.Get(SpeechTarget(kGreeting, match[1].str()));
        bodies[t].push_back(speech && speech.status == 200 ? speech.body : "failed");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(bodies[t].size(), static_cast<std::size_t>(kRounds));
    for (const std::string& body : bodies[t]) {
      SCOPED_TRACE(t);
      ASSERT_TRUE(LooksLikeMp3(body)) << body.substr(0, 40);
      const std::optional<Pcm> pcm = DecodeWithMpg123(body);
      ASSERT_TRUE(pcm);
      // Whole and unmixed: as long as the same speech made alone.
      EXPECT_NEAR(pcm->Seconds(), reference->Seconds(), 0.05);
    }
  }
}

// Four requests must give four lines in request order: the token request, a full speech request,
// one missing its fixed fields (400), and an unknown path. The client secret and the token are
// replaced by [redacted].
TEST(SpeechService, LogsOneLinePerRequestWithoutSecrets) {
  RunningService service;
  const std::string token = service.NewToken();
  ASSERT_TRUE(service.Get(SpeechTarget("abc", token)));
  ASSERT_TRUE(service.Get("/text2audio?tex=%61&tok=" + token));
  ASSERT_TRUE(service.Get("/nowhere"));
  service.Stop();
  const std::vector<std::string> lines = service.LogLines();
  EXPECT_THAT(
      lines,
      ElementsAre(HasSubstr("/oauth/2.0/token?grant_type=client_credentials&client_id=" +
                            std::string(service::kDevApiKey) + "&client_secret=[redacted] 200 "),
                  HasSubstr("tok=[redacted]&cuid=Ab3dE6gH9k&ctp=1&lan=zh&vol=5&per=4 200 "),
                  HasSubstr(" 400 "), HasSubstr("/nowhere 404 ")));
  // Address, method, target, three-digit status, byte count and time in milliseconds with one
  // decimal; the whole line must match.
  const std::regex kLine(R"(127\.0\.0\.1 GET /\S* \d{3} \d+ bytes \d+\.\d ms)");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(std::regex_match(line, kLine));
    // Also checks the raw token and secret appear nowhere, not only that [redacted] is present.
    EXPECT_THAT(line, Not(HasSubstr(token)));
    EXPECT_THAT(line, Not(HasSubstr(service::kDevSecretKey)));
  }
}

// With plainHttp the fixture sets no certificate or key, and a token request over the plain client
// still succeeds.
TEST(SpeechService, PlainHttpWhenAsked) {
  RunningService service({.plainHttp = true});
  const HttpsClient client(service.Port(), "", "127.0.0.1", true);
  const HttpsReply answer = client.Get(TokenTarget());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.status, 200);
}

// Start must fail with a message beginning with the given text. The cases are no files at all, an
// unreadable certificate or key (named by path), and a certificate file that does not parse.
// rfind(want, 0) == 0 is a starts-with test.
TEST(SpeechService, RefusesToStartWithoutUsableCertificates) {
  TempDir dir;
  WriteFile(dir.Path() / "bad.pem", "not a certificate");
  const TestCa& ca = TestCa::Local();
  const struct {
    std::string cert, key, want;
  } cases[] = {
      {"", "", "HTTPS needs a certificate and a key"},
      {(dir.Path() / "none.pem").string(), ca.KeyFile(),
       "cannot read the certificate " + (dir.Path() / "none.pem").string()},
      {ca.CertFile(), (dir.Path() / "none.key").string(),
       "cannot read the key " + (dir.Path() / "none.key").string()},
      {(dir.Path() / "bad.pem").string(), ca.KeyFile(), "cannot load the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    service::SpeechService service({.port = 0, .certFile = c.cert, .keyFile = c.key},
                                   SharedSynthesizer());
    const service::Result<void> started = service.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.Error().message.rfind(c.want, 0), 0u) << started.Error().message;
  }
}

// The second service asks for the first one's port on the default host, which the expected message
// shows as 127.0.0.1. Start reports that address and port.
TEST(SpeechService, ASecondServiceCannotTakeTheSamePort) {
  RunningService first;
  const TestCa& ca = TestCa::Local();
  service::SpeechService second(
      {.port = first.Port(), .certFile = ca.CertFile(), .keyFile = ca.KeyFile()},
      SharedSynthesizer());
  const service::Result<void> started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.Error().message, "cannot listen on 127.0.0.1:" + std::to_string(first.Port()));
}

}  // namespace
}  // namespace sonavel::test
