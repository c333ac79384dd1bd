/*
 * Tests the service protocol's pure functions without a network. It covers token-request checks
 * against one key pair, the token answer's JSON, speech-query parsing with its defaults, limits
 * and error codes, JSON string escaping and whole-text comparison. Each table-driven test runs its
 * cases under SCOPED_TRACE, so a failure names the query. Speech queries go through Read, which
 * turns a parse fault into the error Answer the service would send. ErrNo then pulls the err_no
 * out of that body, so the fault cases can list plain numbers.
 */
#include "service/protocol.h"

#include <gtest/gtest.h>

#include <regex>

namespace sonavel::service {
namespace {

// Both values are only compared as given; the case that sends the API key as the secret relies on
// the two differing.
const Credentials kPair = {"ApiKey24LettersAndDigit1", "SecretKey32LettersAndDigits12345"};
const std::string kGoodToken = "goodtoken";
// The three fields every accepted speech query here carries. The fault table shows ctp must be 1,
// lan must be exactly zh, and cuid must be present, non-empty, without a blank and not 65 bytes
// long.
const std::string kTail = "&cuid=Ab3dE6gH9k&ctp=1&lan=zh";

// Builds long texts from a multibyte piece: 341 copies of a three-byte sequence give 1023 bytes,
// so one more ASCII byte reaches exactly 1024.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs ReadSpeechRequest with a token check that accepts only kGoodToken. It folds the outcome
// into one variant: the parsed request, or SpeechError's answer for the fault.
std::variant<SpeechRequest, Answer> Read(const std::string& query) {
  Result<SpeechRequest, SpeechFault> read =
      ReadSpeechRequest(query, [](std::string_view token) { return token == kGoodToken; });
  if (!read) return SpeechError(read.Error());
  return std::move(*read);
}

// The err_no of an error answer, or 0 for a request.
int ErrNo(const std::variant<SpeechRequest, Answer>& read) {
  // A request yields 0. An Answer whose body is not exactly the err_no/err_msg shape yields -1, so
  // a malformed error body matches no expected code.
  const Answer* answer = std::get_if<Answer>(&read);
  if (answer == nullptr) return 0;
  std::smatch match;
  // Static so it is compiled once for all cases; anchored at both ends, so any extra field in the
  // body makes the match fail.
  static const std::regex kErrNo(R"re(^\{"err_no":(\d+),"err_msg":"[^"]+"\}$)re");
  if (!std::regex_match(answer->body, match, kErrNo)) return -1;
  return std::stoi(match[1]);
}

TEST(CheckTokenRequest, AcceptsTheKeyPairAndNamesEachFault) {
  const std::string id = "&client_id=" + kPair.apiKey;
  const std::string secret = "&client_secret=" + kPair.secretKey;
  // Each case gives the query, the expected HTTP status (0 meaning accepted), and the error and
  // description TokenError must put in its JSON.
  const struct {
    std::string query;
    int status;  // 0: accepted
    std::string error;
    std::string description;
  } cases[] = {
      {"grant_type=client_credentials" + id + secret, 0, "", ""},
      {secret + id + "&grant_type=client_credentials", 0, "", ""},  // any order
      {"grant_type=client_credentials" + id + secret + "&scope=x", 0, "", ""},
      {"%67rant_type=client%5Fcredentials" + id + secret, 0, "", ""},
      {"grant_type=password" + id + secret, 400, "unsupported_grant_type",
       "grant_type must be client_credentials"},
      {"grant_type=Client_Credentials" + id + secret, 400, "unsupported_grant_type",
       "grant_type must be client_credentials"},
      {id + secret, 400, "invalid_request", "missing grant_type"},
      {"grant_type=client_credentials&grant_type=client_credentials" + id + secret, 400,
       "invalid_request", "repeated parameter: grant_type"},
      {"grant_type=client_credentials" + id + id + secret, 400, "invalid_request",
       "repeated parameter: client_id"},
      {"grant_type=client_credentials" + id + secret + "%zz", 400, "invalid_request",
       "malformed percent-encoding"},
      {"grant_type=client_credentials" + secret, 401, "invalid_client", "unknown client id"},
      {"grant_type=client_credentials&client_id=Other" + secret, 401, "invalid_client",
       "unknown client id"},
      {"grant_type=client_credentials&client_id=" + kPair.apiKey + "x" + secret, 401,
       "invalid_client", "unknown client id"},
      {"grant_type=client_credentials" + id, 401, "invalid_client", "unknown client secret"},
      {"grant_type=client_credentials" + id + "&client_secret=", 401, "invalid_client",
       "unknown client secret"},
      {"grant_type=client_credentials" + id + "&client_secret=" + kPair.apiKey, 401,
       "invalid_client", "unknown client secret"},
      {"grant_type=password&client_id=Other", 400, "unsupported_grant_type",
       "grant_type must be client_credentials"},  // the grant type is checked first
  };
  // The table pins down the rules. Parameter order does not matter, names and values are
  // percent-decoded before comparing, and unknown keys such as scope are ignored. grant_type
  // matching is case-sensitive. The grant type is judged before the client id, and the client id
  // before the secret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Result<void, TokenRefusal> checked = CheckTokenRequest(c.query, kPair);
    if (c.status == 0) {
      EXPECT_TRUE(checked);
      continue;
    }
    // ASSERT stops this case before Error() is read from a result that holds no refusal.
    ASSERT_FALSE(checked);
    const Answer answer = TokenError(checked.Error());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, "application/json");
    // The whole body is compared, so any change of field order or spacing in TokenError fails
    // every refusal case.
    EXPECT_EQ(answer.body,
              "{\"error\":\"" + c.error + "\",\"error_description\":\"" + c.description + "\"}");
  }
}

TEST(TokenAnswer, IsCompactJsonWithTheTokenFirst) {
  // The expiry is written unquoted after the token, as a plain number of seconds.
  const Answer answer = TokenAnswer("0123abcd", 2592000);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "application/json");
  EXPECT_EQ(answer.body, R"({"access_token":"0123abcd","expires_in":2592000})");
}

TEST(ReadSpeechRequest, ReadsTheToolsQuery) {
  // Percent-encoded UTF-8 text is decoded to raw bytes, and vol and per land in the request's
  // volume and voice.
  const auto read =
      Read("tex=%E4%BD%A0%E5%A5%BD&tok=goodtoken&cuid=Ab3dE6gH9k&ctp=1&lan=zh&vol=5&per=4");
  ASSERT_TRUE(std::holds_alternative<SpeechRequest>(read));
  EXPECT_EQ(std::get<SpeechRequest>(read),
            (SpeechRequest{"\xE4\xBD\xA0\xE5\xA5\xBD", "goodtoken", "Ab3dE6gH9k", 5, 4}));
}

TEST(ReadSpeechRequest, DefaultsAndBoundaries) {
  // Without vol or per the request gets volume 5 and voice 0. Volumes 0 and 15 are both accepted,
  // and a two-character value with a leading zero (07) is read as 7. '+' decodes to a space while
  // %2B stays '+', and raw UTF-8 passes through. The text limit counts decoded bytes, so 341
  // three-byte sequences plus 'a' (1024 bytes) is accepted.
  const struct {
    std::string query;
    int wantVolume, wantVoice;
    std::string wantText;
  } cases[] = {
      {"tex=a&tok=goodtoken" + kTail, 5, 0, "a"},
      {"tex=a&tok=goodtoken" + kTail + "&vol=0&per=0", 0, 0, "a"},
      {"tex=a&tok=goodtoken" + kTail + "&vol=15&per=1", 15, 1, "a"},
      {"tex=a&tok=goodtoken" + kTail + "&vol=07&per=03", 7, 3, "a"},
      {"tex=a+b&tok=goodtoken" + kTail, 5, 0, "a b"},
      {"tex=%2B&tok=goodtoken" + kTail, 5, 0, "+"},
      {"tex=\xE4\xBD\xA0&tok=goodtoken" + kTail, 5, 0, "\xE4\xBD\xA0"},  // raw UTF-8
      {"tex=%20%20&tok=goodtoken" + kTail, 5, 0, "  "},                  // blanks are text
      {"tex=" + std::string(1024, 'a') + "&tok=goodtoken" + kTail, 5, 0, std::string(1024, 'a')},
      {"tex=" + Repeat("%E4%BD%A0", 341) + "a&tok=goodtoken" + kTail, 5, 0,
       Repeat("\xE4\xBD\xA0", 341) + "a"},                          // 1024 bytes
      {"tex=a&tok=goodtoken" + kTail + "&spd=5&aue=3", 5, 0, "a"},  // unknown keys ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 120));
    const auto read = Read(c.query);
    // The streamed body is evaluated only when the assertion fails, and then the variant does hold
    // an Answer; it shows which fault was reported.
    ASSERT_TRUE(std::holds_alternative<SpeechRequest>(read)) << std::get<Answer>(read).body;
    const SpeechRequest& request = std::get<SpeechRequest>(read);
    EXPECT_EQ(request.volume, c.wantVolume);
    EXPECT_EQ(request.voice, c.wantVoice);
    EXPECT_EQ(request.text, c.wantText);
  }
}

TEST(ReadSpeechRequest, AnswersEachFaultWithItsCode) {
  const std::string ok = "tex=a&tok=goodtoken";
  // The expected err_no separates fault classes. 502 with status 401 covers a missing, empty or
  // unaccepted token. 500 covers missing, empty or non-UTF-8 text, or text with a NUL byte. 513
  // means the decoded text passed 1024 bytes (1025 ASCII bytes, or 342 three-byte sequences =
  // 1026). 501 covers every other parameter fault.
  const struct {
    std::string query;
    int errNo;
    int status;
  } cases[] = {
      {ok + kTail + "&tex=b", 501, 400},
      {ok + kTail + "&per=4&per=4", 501, 400},
      {ok + kTail + "&x=%G0", 501, 400},
      {"tex=a" + kTail, 502, 401},
      {"tex=a&tok=" + kTail, 502, 401},  // the tool after a failed token request
      {"tex=a&tok=badtoken" + kTail, 502, 401},
      {"tex=a&tok=badtoken&ctp=2", 502, 401},  // the token is checked first
      {ok + "&cuid=Ab3dE6gH9k&lan=zh", 501, 400},
      {ok + "&cuid=Ab3dE6gH9k&ctp=0&lan=zh", 501, 400},
      {ok + "&cuid=Ab3dE6gH9k&ctp=1", 501, 400},
      {ok + "&cuid=Ab3dE6gH9k&ctp=1&lan=en", 501, 400},
      {ok + "&cuid=Ab3dE6gH9k&ctp=1&lan=ZH", 501, 400},
      {ok + "&ctp=1&lan=zh", 501, 400},
      {ok + "&cuid=&ctp=1&lan=zh", 501, 400},
      {ok + "&cuid=" + std::string(65, 'c') + "&ctp=1&lan=zh", 501, 400},
      {ok + "&cuid=a%20b&ctp=1&lan=zh", 501, 400},
      {ok + kTail + "&vol=16", 501, 400},
      {ok + kTail + "&vol=-1", 501, 400},
      {ok + kTail + "&vol=", 501, 400},
      {ok + kTail + "&vol=5.0", 501, 400},
      {ok + kTail + "&vol=005", 501, 400},
      {ok + kTail + "&per=2", 501, 400},
      {ok + kTail + "&per=-4", 501, 400},
      {ok + kTail + "&per=x", 501, 400},
      {"tok=goodtoken" + kTail, 500, 400},
      {"tex=&tok=goodtoken" + kTail, 500, 400},
      {"tex=" + std::string(1025, 'a') + "&tok=goodtoken" + kTail, 513, 400},
      {"tex=" + Repeat("\xE4\xBD\xA0", 342) + "&tok=goodtoken" + kTail, 513, 400},  // 1026 bytes
      {"tex=%C0%AF&tok=goodtoken" + kTail, 500, 400},
      {"tex=%FF&tok=goodtoken" + kTail, 500, 400},
      {"tex=%E4%BD&tok=goodtoken" + kTail, 500, 400},
      {"tex=%C4%E3%BA%C3&tok=goodtoken" + kTail, 500, 400},  // code page 936, not UTF-8
      {"tex=a%00b&tok=goodtoken" + kTail, 500, 400},
  };
  // Repeated keys (even tex) and a bad escape in any key, including an unknown one, give 501, not
  // a text fault. The badtoken&ctp=2 case shows the token is judged before the fixed fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 120));
    const auto read = Read(c.query);
    // Every case here must be refused; an ErrNo of -1 would mean the body lost its expected shape.
    ASSERT_TRUE(std::holds_alternative<Answer>(read));
    EXPECT_EQ(ErrNo(read), c.errNo) << std::get<Answer>(read).body;
    EXPECT_EQ(std::get<Answer>(read).status, c.status);
    EXPECT_EQ(std::get<Answer>(read).contentType, "application/json");
  }
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t", R"("\u000a\u0009")"},
      {"\xE4\xBD\xA0", "\"\xE4\xBD\xA0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonString(c.text), c.want);
  }
}

// Equal only when length and every byte match. A one-letter difference, a shorter prefix, a longer
// text and an empty text against a non-empty one are all unequal.
TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("secreT", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secre", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secrets", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("", "secret"));
}

}  // namespace
}  // namespace sonavel::service
