/*
 * Builds the JSON answers and checks the query strings of the token and speech endpoints.
 * CheckTokenRequest and ReadSpeechRequest each parse the raw query, refuse repeated keys, and then
 * test parameters in a fixed order, so the first failing test decides which error a client sees.
 * TokenError, SpeechError and TokenAnswer turn the results into Answers, with every string written
 * through JsonString.
 */
#include "service/protocol.h"

#include <openssl/crypto.h>

#include <array>

#include "service/query.h"
#include "service/voices.h"

namespace sonavel::service {
namespace {

constexpr std::string_view kJson = "application/json";

// One or two decimal digits; an error (code 0) for anything else.
Result<int> SmallNumber(std::string_view text) {
  // Refusing more than two characters keeps `value` at 99 or less. "07" gives 7.
  if (text.empty() || text.size() > 2) return ServiceError{0, "not one or two digits"};
  int value = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < '0' || byte > '9') return ServiceError{0, "not one or two digits"};
    value = value * 10 + (byte - '0');
  }
  return value;
}

bool IsClientId(std::string_view cuid) {
  if (cuid.empty() || cuid.size() > 64) return false;
  for (const char c : cuid) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes from '!' to '~' pass; spaces, control bytes and non-ASCII bytes are refused.
    if (byte <= ' ' || byte > '~') return false;
  }
  return true;
}

// The first of `keys` that occurs more than once, or nullopt.
template <std::size_t N>
std::optional<std::string_view> RepeatedKey(const QueryParams& params,
                                            const std::array<std::string_view, N>& keys) {
  for (const std::string_view key : keys) {
    // Only the listed keys are counted; repeats of any other key pass.
    if (CountParam(params, key) > 1) return key;
  }
  return std::nullopt;
}

// "per must be one of 0, 1, 3, 4"
std::string VoiceListMessage() {
  std::string message = "per must be one of ";
  for (const Voice& voice : kVoices) {
    // Comparing addresses puts a comma before every voice but the first.
    if (&voice != &kVoices.front()) message += ", ";
    message += std::to_string(voice.per);
  }
  return message;
}

}  // namespace

std::string JsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"') {
      out += "\\\"";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte < ' ') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) {
    // Spend the same time as a comparison of the right length would. The
    // expected text always equals itself, so this answers false.
    return CRYPTO_memcmp(expected.data(), expected.data(), expected.size()) != 0;
  }
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

Answer OAuthError(int status, std::string_view error, std::string_view description) {
  return {status, std::string(kJson),
          "{\"error\":" + JsonString(error) + ",\"error_description\":" + JsonString(description) +
              "}"};
}

Answer SpeechError(int errNo, std::string_view message) {
  int status = 400;
  // The status follows err_no: a bad token gives 401, a synthesis failure 500, and any other value
  // 400.
  if (errNo == kErrBadToken) status = 401;
  if (errNo == kErrSynthesis) status = 500;
  return {status, std::string(kJson),
          "{\"err_no\":" + std::to_string(errNo) + ",\"err_msg\":" + JsonString(message) + "}"};
}

Answer SpeechError(const SpeechFault& error) { return SpeechError(error.errNo, error.message); }

Answer NotFound() { return OAuthError(404, "not_found", "no such path"); }

Answer MethodNotAllowed() { return OAuthError(405, "method_not_allowed", "only GET is supported"); }

Answer TokenError(const TokenRefusal& error) {
  switch (error.fault) {
    case TokenFault::kUnsupportedGrantType:
      return OAuthError(400, "unsupported_grant_type", error.message);
    case TokenFault::kInvalidClient:
      return OAuthError(401, "invalid_client", error.message);
    case TokenFault::kInvalidRequest:
      // Falls to the shared 400 line after the switch, which also answers any value outside the
      // enum.
      break;
  }
  return OAuthError(400, "invalid_request", error.message);
}

Result<void, TokenRefusal> CheckTokenRequest(std::string_view rawQuery,
                                             const Credentials& accepted) {
  const Result<QueryParams> params = ParseQuery(rawQuery);
  if (!params) return TokenRefusal{TokenFault::kInvalidRequest, params.Error().message};
  static constexpr std::array<std::string_view, 3> kKeys = {"grant_type", "client_id",
                                                            "client_secret"};
  // A repeated key is refused before any value is looked at.
  if (const auto key = RepeatedKey(*params, kKeys)) {
    return TokenRefusal{TokenFault::kInvalidRequest, "repeated parameter: " + std::string(*key)};
  }
  const std::string* grantType = FindParam(*params, "grant_type");
  if (grantType == nullptr) return TokenRefusal{TokenFault::kInvalidRequest, "missing grant_type"};
  // grant_type is tested before the client, so a wrong grant type answers unsupported_grant_type
  // even when the credentials are also wrong.
  if (*grantType != "client_credentials") {
    return TokenRefusal{TokenFault::kUnsupportedGrantType, "grant_type must be client_credentials"};
  }
  const std::string* clientId = FindParam(*params, "client_id");
  // The id is tested before the secret. Both refusals are 401 invalid_client and differ only in
  // their message.
  if (clientId == nullptr || !ConstantTimeEquals(*clientId, accepted.apiKey)) {
    return TokenRefusal{TokenFault::kInvalidClient, "unknown client id"};
  }
  const std::string* clientSecret = FindParam(*params, "client_secret");
  if (clientSecret == nullptr || !ConstantTimeEquals(*clientSecret, accepted.secretKey)) {
    return TokenRefusal{TokenFault::kInvalidClient, "unknown client secret"};
  }
  return {};
}

Answer TokenAnswer(std::string_view token, long long expiresInSeconds) {
  return {200, std::string(kJson),
          "{\"access_token\":" + JsonString(token) +
              ",\"expires_in\":" + std::to_string(expiresInSeconds) + "}"};
}

Result<SpeechRequest, SpeechFault> ReadSpeechRequest(std::string_view rawQuery,
                                                     const TokenCheck& tokenIsValid) {
  const Result<QueryParams> params = ParseQuery(rawQuery);
  if (!params) return SpeechFault{kErrBadParameter, params.Error().message};
  static constexpr std::array<std::string_view, 7> kKeys = {"tex", "tok", "cuid", "ctp",
                                                            "lan", "vol", "per"};
  if (const auto key = RepeatedKey(*params, kKeys)) {
    return SpeechFault{kErrBadParameter, "repeated parameter: " + std::string(*key)};
  }

  const std::string* token = FindParam(*params, "tok");
  // The token is tested before every other parameter, so a caller without a valid token gets 401
  // whatever else is wrong. An empty token is refused without calling tokenIsValid.
  if (token == nullptr || token->empty() || !tokenIsValid(*token)) {
    return SpeechFault{kErrBadToken, "token missing, unknown or expired"};
  }

  SpeechRequest request;
  request.token = *token;
  const std::string* ctp = FindParam(*params, "ctp");
  if (ctp == nullptr || *ctp != "1") return SpeechFault{kErrBadParameter, "ctp must be 1"};
  const std::string* lan = FindParam(*params, "lan");
  if (lan == nullptr || *lan != "zh") return SpeechFault{kErrBadParameter, "lan must be zh"};
  const std::string* cuid = FindParam(*params, "cuid");
  if (cuid == nullptr || !IsClientId(*cuid)) {
    return SpeechFault{kErrBadParameter, "cuid must be 1 to 64 visible ASCII characters"};
  }
  request.cuid = *cuid;
  // vol is optional; when it is absent, request.volume keeps its default.
  if (const std::string* vol = FindParam(*params, "vol")) {
    const Result<int> volume = SmallNumber(*vol);
    // "16" parses as a number and is then refused by the bound.
    if (!volume || *volume > 15) return SpeechFault{kErrBadParameter, "vol must be 0 to 15"};
    request.volume = *volume;
  }
  request.voice = kDefaultVoice;
  // per is optional and falls back to kDefaultVoice. A number with no entry in kVoices gets the
  // list of valid values.
  if (const std::string* per = FindParam(*params, "per")) {
    const Result<int> voice = SmallNumber(*per);
    if (!voice || FindVoice(*voice) == nullptr) {
      return SpeechFault{kErrBadParameter, VoiceListMessage()};
    }
    request.voice = *voice;
  }

  const std::string* text = FindParam(*params, "tex");
  if (text == nullptr || text->empty()) return SpeechFault{kErrBadText, "missing text"};
  // Length is measured in bytes and tested before the UTF-8 scan, so an overlong text is never
  // scanned.
  if (text->size() > kMaxTextBytes) {
    return SpeechFault{kErrTextTooLong, "text longer than 1024 bytes"};
  }
  if (!IsUtf8(*text)) return SpeechFault{kErrBadText, "text is not UTF-8"};
  // A zero byte is valid UTF-8, so it needs a test of its own.
  if (text->find('\0') != std::string::npos) {
    return SpeechFault{kErrBadText, "text holds a zero byte"};
  }
  request.text = *text;
  return request;
}

}  // namespace sonavel::service
