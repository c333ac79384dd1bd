/*
 * Implements the test fixture: a process-wide synthesizer, builders for the tool's two request
 * targets, and RunningService. RunningService rewrites the given config, then starts a real
 * SpeechService on loopback and stops it in its destructor. The log callback appends under
 * logMutex_, and LogLines copies under the same mutex, so reading the log does not race with the
 * service writing it.
 */
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/test_ca.h"

namespace sonavel::test {

service::Synthesizer& SharedSynthesizer() {
  // A function-local static, built on first use and shared by every RunningService given no engine
  // of its own.
  static service::Synthesizer synthesizer;
  return synthesizer;
}

std::string SpeechTarget(std::string_view text, std::string_view token, int per, int vol) {
  // Only the text is percent-encoded, every byte of it; the token is inserted as given and vol and
  // per as decimal numbers.
  return "/text2audio?tex=" + PercentEncodeAll(text) + "&tok=" + std::string(token) +
         "&cuid=Ab3dE6gH9k&ctp=1&lan=zh&vol=" + std::to_string(vol) + "&per=" + std::to_string(per);
}

std::string TokenTarget() {
  return "/oauth/2.0/token?grant_type=client_credentials&client_id=" +
         std::string(service::kDevApiKey) + "&client_secret=" + std::string(service::kDevSecretKey);
}

RunningService::RunningService(service::ServiceConfig config, service::SpeechEngine* engine) {
  const TestCa& ca = TestCa::Local();
  config.host = "127.0.0.1";
  // Port 0 lets the operating system pick a free port; Port() reads back the one actually bound.
  config.port = 0;
  if (!config.plainHttp) {
    config.certFile = ca.CertFile();
    config.keyFile = ca.KeyFile();
  }
  // Captures this. The destructor stops the service, and service_, declared after log_, is
  // destroyed before log_ and logMutex_.
  config.log = [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    log_.push_back(line);
  };
  service_ = std::make_unique<service::SpeechService>(
      std::move(config), engine != nullptr ? *engine : SharedSynthesizer());
  // A failed start is recorded as a test failure, but the object is still built, so the test's
  // later requests fail on their own.
  if (const service::Result<void> started = service_->Start(); !started) {
    ADD_FAILURE() << "RunningService: " << started.Error().message;
  }
}

RunningService::~RunningService() { service_->Stop(); }

HttpsClient RunningService::Client() const { return HttpsClient(Port(), TestCa::Local().CaFile()); }

HttpsReply RunningService::Get(const std::string& target) const { return Client().Get(target); }

std::string RunningService::NewToken() const {
  const HttpsReply answer = Get(TokenTarget());
  if (answer.status != 200) {
    ADD_FAILURE() << "no token";
    return std::string();
  }
  std::smatch match;
  // Searches rather than matches, taking the token up to the next quote. An empty string is
  // returned after each recorded failure, so the caller still gets a value.
  static const std::regex kToken(R"re("access_token":"([^"]*)")re");
  if (!std::regex_search(answer.body, match, kToken)) {
    ADD_FAILURE() << "no access_token in " << answer.body;
    return std::string();
  }
  return match[1];
}

std::vector<std::string> RunningService::LogLines() const {
  std::lock_guard lock(logMutex_);
  return log_;
}

}  // namespace sonavel::test
