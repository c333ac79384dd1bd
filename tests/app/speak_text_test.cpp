/*
 * Drives SpeakText against a ScriptedService on loopback, with a RecordingPlayer in place of real
 * audio. It checks the token and speech requests it sends (targets, headers, token and client id),
 * how the token is cut out of the JSON answer, when an answer counts as audio, and how the written
 * file is named, opened, played and removed. Every fixture test runs with a private TMPDIR, and
 * AccessToken starts at a leftover value so each test shows it gets overwritten. The last test
 * aims both hosts at a socket that never answers.
 */
#include "app/speak_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/access_token.h"
#include "app/main_window.h"
#include "tests/app/scripted_service.h"
#include "tests/support/recording_player.h"
#include "tests/support/temp_dir.h"

namespace sonavel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using test::Answer;
using test::QueryValue;
using test::RecordingPlayer;
using test::ScriptedService;
using test::TempDir;

// `count` letters and digits, nothing else.
bool IsAlnum(std::string_view text, std::size_t count) {
  // The length check comes first, so an empty view or a longer one fails at once.
  if (text.size() != count) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Compares raw bytes against ASCII ranges, so the result does not depend on the locale, and
    // bytes of multibyte text never pass.
    if (!((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))) return false;
  }
  return true;
}

// `folder` + "plorix_yuyin_" + 8 letters and digits + ".mp3".
bool IsAudioFileName(std::string_view path, std::string_view folder) {
  constexpr std::string_view kPrefix = "plorix_yuyin_";
  constexpr std::string_view kSuffix = ".mp3";
  // The exact length check keeps every substr below in range. For folder "/t/" the path must be 3
  // + 13 + 8 + 4 = 28 characters.
  if (path.size() != folder.size() + kPrefix.size() + 8 + kSuffix.size()) return false;
  return path.substr(0, folder.size()) == folder &&
         path.substr(folder.size(), kPrefix.size()) == kPrefix &&
         IsAlnum(path.substr(folder.size() + kPrefix.size(), 8), 8) &&
         path.substr(path.size() - kSuffix.size()) == kSuffix;
}

// TMPDIR points at a private folder for the length of a test.
class TemporaryFolderScope {
 public:
  // Saves the previous TMPDIR, or the fact that there was none, so the destructor can put things
  // back and tests do not leak the setting into each other.
  explicit TemporaryFolderScope(const std::filesystem::path& folder) {
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderScope() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      // Unset rather than set to "", because an empty TMPDIR is not the same as none.
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class SpeakTextTest : public ::testing::Test {
 protected:
  // AccessToken is a global that outlives each test, so a leftover value shows every call replaces
  // it.
  void SetUp() override { AccessToken = "left over"; }

  TempDir temp_;
  // Declared after temp_, so the folder exists before TMPDIR names it; in reverse destruction
  // TMPDIR is restored before that folder goes away.
  TemporaryFolderScope scope_{temp_.Path()};
  ScriptedService service_;
  RecordingPlayer player_;
};

TEST_F(SpeakTextTest, RequestsCarryTheKeysTheTextTheTokenAndTheVoice) {
  struct Case {
    Text text;
    std::int32_t speaker;
    std::string tex;
    std::string per;
  };
  // Every byte is percent-encoded, letters and spaces included. The second text is given in the
  // legacy code page and must arrive as its UTF-8 bytes. A negative speaker goes out unchanged,
  // and empty text gives an empty tex.
  const std::vector<Case> cases = {
      {"abc", 4, "%61%62%63", "4"},
      {"\xC4\xE3\xBA\xC3", 4, "%E4%BD%A0%E5%A5%BD", "4"},  // 你好
      {"   ", 4, "%20%20%20", "4"},
      {kEmptyBoxPrompt, 4,
       "%E8%AF%B7%E8%BE%93%E5%85%A5%E6%82%A8%E6%83%B3%E6%92%AD%E6%94%BE%E7%9A%84%E5%86%85%E5%AE%B9",
       "4"},
      {"a&b=c#d", -40, "%61%26%62%3D%63%23%64", "-40"},
      {"", 0, "", "0"},
  };
  // The token request's query comes in exactly this order, with the test keys.
  const std::string tokenTarget = std::string("/oauth/2.0/token?grant_type=client_credentials") +
                                  "&client_id=" + test::kTestApiKey +
                                  "&client_secret=" + test::kTestSecretKey;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tex);
    SpeakText(c.text, c.speaker, player_, service_.Endpoints());

    const auto tokens = service_.TokenRequests();
    const auto speech = service_.SpeechRequests();
    // The service counts across the loop, so after case i both logs hold i + 1 requests, and the
    // token handed out is "tok-" followed by i + 1.
    ASSERT_EQ(tokens.size(), i + 1);
    ASSERT_EQ(speech.size(), i + 1);
    EXPECT_EQ(tokens.back().method, "GET");
    EXPECT_EQ(tokens.back().target, tokenTarget);
    const std::string token = "tok-" + std::to_string(i + 1);
    EXPECT_EQ(AccessToken, token);

    // The client id is random, so it is read back from the request and then used to compare the
    // whole target exactly.
    const std::string cuid = QueryValue(speech.back().target, "cuid");
    EXPECT_TRUE(IsAlnum(cuid, 10)) << cuid;
    EXPECT_EQ(speech.back().method, "GET");
    EXPECT_EQ(speech.back().target, "/text2audio?tex=" + c.tex + "&tok=" + token + "&cuid=" + cuid +
                                        "&ctp=1&lan=zh&vol=5&per=" + c.per);
  }
}

TEST_F(SpeakTextTest, BothRequestsCarryTheDefaultHeadersAndNothingElse) {
  SpeakText("abc", 4, player_, service_.Endpoints());
  const std::string origin = "https://127.0.0.1:" + std::to_string(service_.Port());
  std::vector<test::SeenRequest> seen = service_.TokenRequests();
  const auto speech = service_.SpeechRequests();
  // Both requests are joined into one list so that they are held to the same header rules.
  seen.insert(seen.end(), speech.begin(), speech.end());
  ASSERT_THAT(seen, SizeIs(2));
  for (const auto& request : seen) {
    SCOPED_TRACE(request.target);
    // Yields the value only when the header came exactly once; otherwise it yields "(n times)", so
    // a missing or doubled header shows in the failure message.
    const auto header = [&](const char* name) {
      return request.headers.count(name) == 1
                 ? request.headers.find(name)->second
                 : std::string("(") + std::to_string(request.headers.count(name)) + " times)";
    };
    EXPECT_EQ(header("Accept"), "*/*");
    // The server decodes %XX in header values (all but Location) before we see them.
    EXPECT_EQ(header("Referer"), httplib::detail::decode_url(origin + request.target, false));
    EXPECT_EQ(header("Accept-Language"), "zh-cn");
    EXPECT_EQ(header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
    EXPECT_EQ(request.headers.count("Cookie"), 0u);
    EXPECT_EQ(request.headers.count("Content-Type"), 0u);
  }
}

TEST_F(SpeakTextTest, EveryCallAsksForANewTokenAndUsesANewClientIdAndFile) {
  constexpr int kCalls = 4;
  for (int i = 0; i < kCalls; ++i) SpeakText("abc", 4, player_, service_.Endpoints());
  const auto speech = service_.SpeechRequests();
  ASSERT_EQ(service_.TokenRequests().size(), std::size_t{kCalls});
  ASSERT_EQ(speech.size(), std::size_t{kCalls});
  std::set<std::string> cuids;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(QueryValue(speech[i].target, "tok"), "tok-" + std::to_string(i + 1));
    cuids.insert(QueryValue(speech[i].target, "cuid"));
  }
  // Every call picks a fresh client id; four distinct values over four calls show that none
  // repeats.
  EXPECT_EQ(cuids.size(), std::size_t{kCalls});
  std::set<std::string> paths;
  for (const auto& event : player_.events) {
    if (event.what == "open") paths.insert(event.path);
  }
  // Each call opens a file path of its own and does not reuse an earlier one.
  EXPECT_EQ(paths.size(), std::size_t{kCalls});
}

TEST_F(SpeakTextTest, TheTokenIsCutOutOfTheAnswer) {
  struct Case {
    std::string body;
    std::string token;
  };
  // The cut needs the literal text access_token":" and a closing quote. A space after the colon,
  // other capitals or a missing end quote therefore give an empty token, as does an error answer
  // or an empty body.
  const std::vector<Case> cases = {
      {R"({"access_token":"24.6c5e1ff107f0e8bcef8c46d3424a0e78.2592000.1","expires_in":2592000})",
       "24.6c5e1ff107f0e8bcef8c46d3424a0e78.2592000.1"},
      {R"({"refresh_token":"r1","access_token":"t2","scope":"audio_tts_post"})", "t2"},
      {R"({"access_token": "spaced"})", ""},
      {R"({"access_token":""})", ""},
      {R"({"Access_Token":"case"})", ""},
      {R"({"access_token":"unterminated)", ""},
      {R"({"error":"invalid_client","error_description":"unknown client id"})", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    service_.SetTokenAnswer({200, "application/json", c.body, {}});
    SpeakText("abc", 4, player_, service_.Endpoints());
    EXPECT_EQ(AccessToken, c.token);
    const std::string target = service_.SpeechRequests().back().target;
    EXPECT_EQ(QueryValue(target, "tok"), c.token);
    // An empty token still leaves its tok= item in the speech query, with nothing after the '='.
    if (c.token.empty()) {
      EXPECT_THAT(target, HasSubstr("&tok=&cuid=")) << target;
    }
  }
}

TEST_F(SpeakTextTest, WithoutATokenTheSpeechRequestIsSentAnyway) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"not found", {404, "text/html", "<h1>not found</h1>", {}}},
      {"server error", {500, "", "", {}}},
      {"empty body", {200, "application/json", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetTokenAnswer(c.answer);
    player_.events.clear();
    SpeakText("abc", 4, player_, service_.Endpoints());
    // Failed token answers of every kind leave AccessToken empty, and the speech request still
    // goes out.
    EXPECT_EQ(AccessToken, "");
    const std::string target = service_.SpeechRequests().back().target;
    EXPECT_THAT(target, HasSubstr("&tok=&cuid=")) << target;
    // The speech answer is audio, so it plays.
    ASSERT_THAT(player_.Calls(), ElementsAre("open", "play"));
  }
}

TEST_F(SpeakTextTest, TokenAndSpeechHostsAreUsedEachForItsOwnRequest) {
  // The server is started and destroyed inside this scope, so its port is one that has just been
  // closed; it serves as a token host that cannot be reached.
  int closedPort = 0;
  {
    test::TestServer gone(test::TestCa::Local());
    gone.Start();
    closedPort = gone.Port();
  }
  ScriptedService other;
  SpeechEndpoints split = service_.Endpoints();
  // Only the token host is moved to the other service, so the token must come from it and the
  // speech request must go to service_.
  split.tokenHost = other.Endpoints().tokenHost;
  SpeechEndpoints noTokenHost = service_.Endpoints();
  noTokenHost.tokenHost = "127.0.0.1:" + std::to_string(closedPort);

  SpeakText("abc", 4, player_, split);
  EXPECT_THAT(other.TokenRequests(), SizeIs(1));
  EXPECT_THAT(other.SpeechRequests(), IsEmpty());
  EXPECT_THAT(service_.TokenRequests(), IsEmpty());
  ASSERT_THAT(service_.SpeechRequests(), SizeIs(1));
  // "tok-1" comes from the other service's counter, since service_ saw no token request at all.
  EXPECT_EQ(QueryValue(service_.SpeechRequests()[0].target, "tok"), "tok-1");

  SpeakText("abc", 4, player_, noTokenHost);
  EXPECT_EQ(AccessToken, "");
  ASSERT_THAT(service_.SpeechRequests(), SizeIs(2));
  EXPECT_THAT(service_.SpeechRequests()[1].target, HasSubstr("&tok=&cuid="));
}

TEST_F(SpeakTextTest, AnAudioAnswerIsWrittenOpenedPlayedAndRemoved) {
  SpeakText("abc", 4, player_, service_.Endpoints());
  ASSERT_THAT(player_.Calls(), ElementsAre("open", "play"));
  const auto& open = player_.events[0];
  // The path is the temporary folder plus a name of exactly 8 letters and digits between the fixed
  // prefix and ".mp3".
  EXPECT_TRUE(IsAudioFileName(open.path, temp_.Path().string() + "/")) << open.path;
  EXPECT_TRUE(open.existed);
  // The player saw the file while it still existed, with mode 0600, the answer's size and the
  // answer's first bytes.
  EXPECT_EQ(open.mode, 0600u);
  EXPECT_EQ(open.size, ScriptedService::kSpeechBody.size());
  EXPECT_EQ(open.head, ScriptedService::kSpeechBody);
  // symlink_status makes sure nothing is left at the path after playing, not even a dangling link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(open.path)));
  EXPECT_THAT(temp_.Files(), IsEmpty());
}

TEST_F(SpeakTextTest, TheMarkerCountsAnywhereInTheHeaderTextInExactCaseOnly) {
  struct Case {
    const char* name;
    Answer answer;
    bool plays;
  };
  const std::string json = R"({"err_no":502,"err_msg":"token invalid","err_subcode":16})";
  // The marker audio/mp3 counts wherever it appears in the answer's header text, even in another
  // header or under an error status. It is matched in exact case only, so other capitals,
  // audio/mpeg or an inner space do not play.
  const std::vector<Case> cases = {
      {"content type", {200, "audio/mp3", "mp3", {}}, true},
      {"with parameters", {200, "audio/mp3;codec=mpeg", "mp3", {}}, true},
      {"another header", {200, "application/octet-stream", "x", {{"X-Kind", "audio/mp3"}}}, true},
      {"error status", {500, "audio/mp3", "x", {}}, true},
      {"capitals", {200, "Audio/MP3", "x", {}}, false},
      {"all capitals", {200, "AUDIO/MP3", "x", {}}, false},
      {"mpeg", {200, "audio/mpeg", "x", {}}, false},
      {"spaced", {200, "audio/ mp3", "x", {}}, false},
      {"json error", {200, "application/json", json, {}}, false},
      {"json error 500", {500, "application/json", json, {}}, false},
      {"no content type", {200, "", "ID3", {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetSpeechAnswer(c.answer);
    player_.events.clear();
    SpeakText("abc", 4, player_, service_.Endpoints());
    // An audio answer gives exactly open then play; anything else gives no player calls at all.
    // Either way no file is left behind.
    EXPECT_EQ(player_.events.size(), c.plays ? 2u : 0u);
    EXPECT_THAT(temp_.Files(), IsEmpty());
  }
}

TEST_F(SpeakTextTest, EmptyAndHugeBodiesAreWrittenAsTheyAre) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  // An empty body is still written and played, and a 50 MB one is written whole. Bytes of 0xFF
  // stand for any content here.
  for (const Case& c : {Case{"empty", 0}, Case{"50 MB", std::size_t{50} << 20}}) {
    SCOPED_TRACE(c.name);
    service_.SetSpeechAnswer({200, "audio/mp3", std::string(c.size, '\xFF'), {}});
    player_.events.clear();
    SpeakText("abc", 4, player_, service_.Endpoints());
    ASSERT_THAT(player_.Calls(), ElementsAre("open", "play"));
    EXPECT_TRUE(player_.events[0].existed);
    EXPECT_EQ(player_.events[0].size, c.size);
    EXPECT_THAT(temp_.Files(), IsEmpty());
  }
}

TEST_F(SpeakTextTest, WithoutATemporaryFolderTheFileGoesToTheCurrentDirectory) {
  TempDir current;
  const std::filesystem::path saved = std::filesystem::current_path();
  // The current directory is switched to a private folder so that a file written there can be
  // looked for and then found removed.
  std::filesystem::current_path(current.Path());
  {
    // TMPDIR names a folder that does not exist, so the file goes to the current directory under a
    // relative name, with an empty folder part.
    TemporaryFolderScope missing(temp_.Path() / "missing");
    SpeakText("abc", 4, player_, service_.Endpoints());
  }
  // The working directory is restored before any assertion can end the test early.
  std::filesystem::current_path(saved);
  ASSERT_THAT(player_.Calls(), ElementsAre("open", "play"));
  EXPECT_TRUE(IsAudioFileName(player_.events[0].path, "")) << player_.events[0].path;
  EXPECT_TRUE(player_.events[0].existed);
  EXPECT_THAT(current.Files(), IsEmpty());
}

TEST_F(SpeakTextTest, WhenNoFileCanBeMadeTheOpenItemIsClosedAndNothingOpened) {
  // The first call leaves a file open in the player, which the second call has to deal with.
  SpeakText("abc", 4, player_, service_.Endpoints());
  ASSERT_THAT(player_.Calls(), ElementsAre("open", "play"));
  // No temporary folder, and a current directory that has been removed: no
  // file can be made anywhere.
  const std::filesystem::path gone = temp_.Path() / "gone";
  std::filesystem::create_directory(gone);
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(gone);
  // The working directory is removed while it is still current, so with TMPDIR missing as well
  // there is no place to create the file.
  std::filesystem::remove(gone);
  {
    TemporaryFolderScope missing(temp_.Path() / "missing");
    SpeakText("abc", 4, player_, service_.Endpoints());
  }
  std::filesystem::current_path(saved);
  // When no file can be made, the player gets close and is not opened again.
  EXPECT_THAT(player_.Calls(), ElementsAre("open", "play", "close"));
  EXPECT_EQ(temp_.Files(), std::vector<std::string>{});
}

// A TCP port on 127.0.0.1 that takes connections into its backlog and never
// reads or answers them.
class SilentPort {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port, which getsockname then reads
  // back. Connections complete into the backlog of 16, but nothing ever accepts or reads them.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // ADD_FAILURE marks the test failed but goes on; Port then stays 0.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Both hosts point at the silent port. SpeakText has to return on its own, with the leftover token
// cleared, no player calls and no file in the temporary folder.
TEST(SpeakTextSilentService, GivesUpAfterTheTimeoutsAndLeavesNothingBehind) {
  TempDir temp;
  TemporaryFolderScope scope(temp.Path());
  SilentPort silent;
  const std::string host = "127.0.0.1:" + std::to_string(silent.Port());
  RecordingPlayer player;
  AccessToken = "left over";
  SpeakText("abc", 4, player, {host, host, test::kTestApiKey, test::kTestSecretKey});
  EXPECT_EQ(AccessToken, "");
  EXPECT_THAT(player.events, IsEmpty());
  EXPECT_THAT(temp.Files(), IsEmpty());
}

}  // namespace
}  // namespace sonavel
