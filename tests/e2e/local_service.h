// The local speech service as a test's counterpart, and the two requests any
// other program would make of it (a token, then audio), over the tests' HTTPS
// client.
//
// `LocalService` runs the built sonavel-speech-service on a fixed address
// (the one the tool was built against), with the given certificate; it refuses
// to start when something already listens there, and returns only once the
// service says it is listening. Its request log (stderr) is kept line by line.
//
//   LocalService service(kServiceProgram, "127.0.0.1:8741", TestCa::Local(), {});
//   auto client = test::HttpsClient::ForUrl(service.url(), TestCa::Local().ca_file());
//   std::string token = FetchToken(client, kApiKey, kSecretKey);
//   test::HttpsReply mp3 = FetchSpeech(client, token, "你好", 5, 4);
//   mp3.status == 200, mp3.ContentType() == "audio/mp3", mp3.body = the MP3 bytes
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/https_client.h"
#include "tests/support/test_ca.h"

namespace sonavel::e2e {

using std::chrono::milliseconds;

// Whether something accepts TCP connections on host:port (an IPv4 address).
bool Listening(const std::string& hostPort);

class LocalService {
 public:
  // Throws std::runtime_error, with the reason, when the address is taken or
  // the service does not report that it listens within a few seconds.
  LocalService(const std::string& program, const std::string& hostPort,
               const sonavel::test::TestCa& certificates,
               const std::vector<std::string>& extraArguments);
  ~LocalService() = default;

  // "https://HOST:PORT"
  std::string Url() const { return "https://" + hostPort_; }
  bool Running() { return process_->Running(); }
  // SIGTERM and wait; the exit status.
  int Stop();
  // The log lines seen so far (stderr).
  std::vector<std::string> Log() const { return process_->Lines(test::ChildProcess::kStderr); }
  // Waits for a log line that contains `part`.
  std::optional<std::string> WaitForLog(const std::string& part, milliseconds timeout) {
    return process_->WaitForLine(test::ChildProcess::kStderr, part, timeout);
  }

 private:
  std::string hostPort_;
  std::optional<test::ChildProcess> process_;
};

// The access_token member of the token endpoint's answer; throws
// std::runtime_error when there is none.
std::string FetchToken(const test::HttpsClient& client, const std::string& apiKey,
                       const std::string& secretKey);
// The speech endpoint's answer for `text`, every byte percent-encoded (as the
// tool sends it).
test::HttpsReply FetchSpeech(const test::HttpsClient& client, const std::string& token,
                             const std::string& text, int volume, int voice);

}  // namespace sonavel::e2e
