/*
 * Starts the speech service as a child process for end-to-end tests, and makes the two requests a
 * client would make of it. Listening probes an address with a plain TCP connect. The LocalService
 * constructor uses it to refuse an address that is already taken, then launches the program with
 * its address, certificate, key and extra arguments. It blocks until the child's stdout reports
 * that it listens. FetchToken and FetchSpeech build their query strings by hand on the given
 * client, and the token from the first is fed to the second.
 */
#include "tests/e2e/local_service.h"
#include "tests/support/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace sonavel::e2e {
bool Listening(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + hostPort);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  std::string host = hostPort.substr(0, colon);
  // inet_pton takes only dotted IPv4, so the single name "localhost" is mapped by hand, and any
  // other name throws.
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  const test::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A socket that cannot be created counts as nothing listening.
  if (!fd) return false;
  // Any connect failure, a refused connection included, counts as not listening.
  return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

LocalService::LocalService(const std::string& program, const std::string& hostPort,
                           const sonavel::test::TestCa& certificates,
                           const std::vector<std::string>& extraArguments)
    : hostPort_(hostPort) {
  // The tool reaches the service only at this fixed address, so a listener already there would
  // answer in its place and could also print the start-up line this waits for.
  if (Listening(hostPort)) {
    throw std::runtime_error(
        "something already listens on " + hostPort +
        ": the tool under test is built against that address, so the local speech service must "
        "run there; stop the other program (another test run, or ./scripts/run) and try again");
  }
  std::vector<std::string> argv = {program,
                                   "--listen",
                                   hostPort,
                                   "--cert",
                                   certificates.CertFile(),
                                   "--key",
                                   certificates.KeyFile(),
                                   "--log-text"};
  // Extra arguments come after the fixed flags.
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  process_.emplace(std::move(argv), test::Environment::Inherited());
  // Waits up to 10 s for the start-up line on stdout; on timeout the child is stopped, and its
  // exit status and stderr go into the exception.
  if (!process_->WaitForLine(test::ChildProcess::kStdout, "listening on https://",
                             milliseconds(10000))) {
    const int status = process_->Stop();
    throw std::runtime_error("the speech service did not start (status " + std::to_string(status) +
                             "): " + process_->Output(test::ChildProcess::kStderr));
  }
}

int LocalService::Stop() { return process_->Stop(); }

std::string FetchToken(const test::HttpsClient& client, const std::string& apiKey,
                       const std::string& secretKey) {
  const test::HttpsReply answer =
      client.Get("/oauth/2.0/token?grant_type=client_credentials&client_id=" + apiKey +
                 "&client_secret=" + secretKey);
  // The token is found by text search, not JSON parsing: it is everything between "access_token":"
  // and the next double quote, so {"access_token":"abc","x":1} gives abc.
  const std::string marker = "\"access_token\":\"";
  const auto at = answer.body.find(marker);
  const auto end = at == std::string::npos ? at : answer.body.find('"', at + marker.size());
  // A non-200 status, a missing marker or a missing closing quote all throw, with the status,
  // transport error and body.
  if (answer.status != 200 || end == std::string::npos) {
    throw std::runtime_error("no token (" + std::to_string(answer.status) + answer.error +
                             "): " + answer.body);
  }
  return answer.body.substr(at + marker.size(), end - at - marker.size());
}

test::HttpsReply FetchSpeech(const test::HttpsClient& client, const std::string& token,
                             const std::string& text, int volume, int voice) {
  // Only the text is percent-encoded; the token goes in as it is, and cuid, ctp and lan are fixed
  // values.
  return client.Get("/text2audio?tex=" + test::PercentEncodeAll(text) + "&tok=" + token +
                    "&cuid=e2etestclient&ctp=1&lan=zh&vol=" + std::to_string(volume) +
                    "&per=" + std::to_string(voice));
}

}  // namespace sonavel::e2e
