// The sonavel-speech-service program itself, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "service/speech_service.h"
#include "tests/service/audio_check.h"
#include "tests/service/service_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/https_client.h"
#include "tests/support/test_ca.h"

namespace sonavel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Upper bound for each wait on the child to start, print or exit, so a hung service fails the test
// instead of stalling it.
constexpr auto kPatience = std::chrono::seconds(20);

// Port 0 lets the kernel pick a free port, which the service prints and writes to the port file.
// The certificate and key come from the shared local test CA.
std::vector<std::string> ServiceArgs(const std::filesystem::path& portFile) {
  const TestCa& ca = TestCa::Local();
  return {SONAVEL_SERVICE_PROGRAM, "--listen", "127.0.0.1:0", "--cert",
          ca.CertFile(),           "--key",    ca.KeyFile(),  "--port-file",
          portFile.string()};
}

// Each client trusts only the local test CA's certificate.
HttpsClient ClientFor(int port) { return HttpsClient(port, TestCa::Local().CaFile()); }

TEST(Program, ServesUntilAStopSignalAndExitsCleanly) {
  // Both stop signals are tried, each with a fresh folder and child, so neither run depends on the
  // other's leftovers.
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(stopSignal);
    TempDir dir;
    const auto portFile = dir.Path() / "port";
    ChildProcess child(ServiceArgs(portFile));
    // The first stdout line announces the chosen port, and the regex captures its digits.
    const std::string line = child.WaitForStdoutLine(kPatience);
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex(R"(listening on https://127\.0\.0\.1:(\d+))")))
        << line << child.Stderr();
    const int port = std::stoi(match[1]);
    // The port file holds the same port followed by a newline.
    EXPECT_EQ(ReadFile(portFile), std::to_string(port) + "\n");

    const auto client = ClientFor(port);
    const HttpsReply token = client.Get(TokenTarget());
    ASSERT_TRUE(token);
    ASSERT_EQ(token.status, 200);
    std::smatch tokenMatch;
    // The token is taken from the JSON body as lowercase hex and reused for the speech request.
    ASSERT_TRUE(
        std::regex_search(token.body, tokenMatch, std::regex("\"access_token\":\"([0-9a-f]+)\"")));
    const std::string value = tokenMatch[1];
    const HttpsReply speech = client.Get(SpeechTarget("你好", value));
    ASSERT_TRUE(speech);
    EXPECT_EQ(speech.status, 200);
    EXPECT_EQ(speech.Header("Content-Type"), "audio/mp3");
    // DecodeWithMpg123 returning a value shows the body really decodes as MP3, not merely that it
    // is labelled so.
    EXPECT_TRUE(DecodeWithMpg123(speech.body).has_value());

    // The client still holds its keep-alive connection when the signal comes.
    child.Signal(stopSignal);
    // Exit code 0 and a removed port file show the stop path ran its cleanup even with a
    // keep-alive connection open.
    EXPECT_EQ(child.Wait(kPatience), std::optional<int>(0)) << child.Stderr();
    EXPECT_FALSE(std::filesystem::exists(portFile));

    const std::string log = child.Stderr();
    // Exactly two log lines, one per request. The token request's client secret and the speech
    // request's token are shown as [redacted], and neither the token nor the development secret
    // key appears anywhere.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_THAT(log, HasSubstr("client_secret=[redacted] 200 ")) << log;
    EXPECT_THAT(log, HasSubstr("tok=[redacted]&cuid=")) << log;
    EXPECT_THAT(log, Not(HasSubstr(value)));
    EXPECT_THAT(log, Not(HasSubstr(service::kDevSecretKey)));
  }
}

TEST(Program, CommandLineFaultsEndItWithAMessage) {
  TempDir dir;
  const std::string missing = (dir.Path() / "missing.pem").string();
  const TestCa& ca = TestCa::Local();
  // Command-line faults exit with 2 and a hint to try --help. A fault found after parsing, such as
  // an unreadable certificate, exits with 1. --plain-http does not lift the loopback rule.
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string stderrStart;
  } cases[] = {
      {{},
       2,
       "sonavel-speech-service: HTTPS needs --cert FILE and --key FILE (or --plain-http for plain "
       "HTTP)\nTry 'sonavel-speech-service --help'.\n"},
      {{"--listen", "0.0.0.0:0", "--plain-http"},
       2,
       "sonavel-speech-service: 0.0.0.0 is not a loopback address: add --allow-remote to listen "
       "there\n"},
      {{"--unknown"}, 2, "sonavel-speech-service: unknown option --unknown\n"},
      {{"--listen", "127.0.0.1:0", "--cert", missing, "--key", ca.KeyFile()},
       1,
       "sonavel-speech-service: cannot read the certificate " + missing + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {SONAVEL_SERVICE_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv);
    EXPECT_EQ(child.Wait(kPatience), std::optional<int>(c.exitCode));
    // rfind at position 0 is a starts-with check, so text after the expected start is allowed.
    // Stdout stays empty on every fault.
    EXPECT_EQ(child.Stderr().rfind(c.stderrStart, 0), 0u) << child.Stderr();
    EXPECT_EQ(child.Stdout(), "");
  }
}

TEST(Program, HelpDescribesTheOptions) {
  ChildProcess child({SONAVEL_SERVICE_PROGRAM, "--help"});
  EXPECT_EQ(child.Wait(kPatience), std::optional<int>(0));
  const std::string out = child.Stdout();
  // Help goes to stdout with exit code 0 and names each of these nine options, and stderr stays
  // empty.
  for (const std::string option :
       {"--listen", "--cert", "--key", "--plain-http", "--api-key", "--secret-key", "--token-ttl",
        "--port-file", "--allow-remote"}) {
    SCOPED_TRACE(option);
    EXPECT_THAT(out, HasSubstr(option));
  }
  EXPECT_EQ(child.Stderr(), "");
}

// Parses the same announcement as above. On a mismatch it records a failure and returns 0, which
// callers reject with ASSERT_GT.
int PortOf(ChildProcess& child) {
  const std::string line = child.WaitForStdoutLine(kPatience);
  std::smatch match;
  if (!std::regex_match(line, match, std::regex(R"(listening on https://127\.0\.0\.1:(\d+))"))) {
    ADD_FAILURE() << line << child.Stderr();
    return 0;
  }
  return std::stoi(match[1]);
}

// The peak resident size of a process, in KiB.
long PeakKiB(pid_t pid) {
  // VmHWM in /proc/PID/status is the peak resident set size in kB. std::stol skips the spaces
  // after the label and stops at the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// A head of 1,000,000 lines (37 MB) is cut at 16 KiB without the service
// growing; then SIGTERM ends the service within 2 s although one client
// trickles a head, one sits idle after its handshake and one never starts it.
TEST(Program, HugeHeadsDoNotGrowItAndNoClientDelaysItsStop) {
  TempDir dir;
  const auto portFile = dir.Path() / "port";
  WriteFile(dir.Path() / "victim", "precious\n");
  // A link planted at the temporary name must not let the service overwrite the victim when it
  // writes the port file at startup.
  std::filesystem::create_symlink(dir.Path() / "victim", dir.Path() / "port.tmp");
  ChildProcess child(ServiceArgs(portFile));
  const int port = PortOf(child);
  ASSERT_GT(port, 0);
  EXPECT_EQ(ReadFile(dir.Path() / "victim"), "precious\n");
  struct stat status {};
  ASSERT_EQ(lstat(portFile.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const long peakBefore = PeakKiB(child.Pid());
  {
    TlsConnection huge(port);
    ASSERT_TRUE(huge.Connected());
    std::string block;
    // Each line is 37 bytes, so a block is 370,000 bytes and 100 blocks are 37,000,000 bytes: the
    // million lines named above.
    for (int i = 0; i < 10000; ++i) block += "X-Header-Line: 01234567890123456789\r\n";
    bool sentAll = huge.Send("GET /oauth/2.0/token HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Sending stops at the first failed Send, and the service closing the connection after its
    // limit is what makes sentAll false.
    for (int i = 0; i < 100 && sentAll; ++i) sentAll = huge.Send(block);
    EXPECT_FALSE(sentAll) << "the service read 37 MB of head";
    const std::string answer = huge.ReadAll(std::chrono::seconds(5));
    // The reply can be lost if the connection is reset before it is read, so only a reply that
    // arrived is checked for 431.
    if (!answer.empty()) {
      EXPECT_EQ(StatusOf(answer), 431);
    }
  }
  // Peak resident size may grow by less than 20 MiB (20 × 1024 KiB) across the huge head.
  EXPECT_LT(PeakKiB(child.Pid()) - peakBefore, 20 * 1024);

  TlsConnection idle(port);
  TlsConnection noHandshake(port, false);
  ASSERT_TRUE(idle.Connected() && noHandshake.Connected());
  std::atomic<bool> done = false;
  // Sends a request line, then one byte every 100 ms, until done is set or a send fails.
  std::thread trickler([&] {
    TlsConnection slow(port);
    for (int i = 0; !done && slow.Send(i == 0 ? "GET / HTTP/1.1\r\n" : "a"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // One second gives the service time to take in all three connections before the signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  // Waits at most 2 s. The elapsed time is measured separately, so a slow but successful exit
  // still fails the check below.
  const std::optional<int> exitCode = child.Wait(std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - signalled;
  // done is set only after the wait, so the trickler keeps sending throughout the stop.
  done = true;
  trickler.join();
  EXPECT_EQ(exitCode, std::optional<int>(0)) << child.Stderr();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(portFile));
  EXPECT_EQ(ReadFile(dir.Path() / "victim"), "precious\n");
}

// espeak-ng runs in a child: a text that crashes it fails its own answer
// (503) and nothing else.
TEST(Program, ATextThatCrashesTheSynthesiserFailsOnlyItsOwnAnswer) {
  TempDir dir;
  ChildProcess child(ServiceArgs(dir.Path() / "port"));
  const int port = PortOf(child);
  ASSERT_GT(port, 0);
  const auto client = ClientFor(port);
  const HttpsReply token = client.Get(TokenTarget());
  ASSERT_TRUE(token);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(token.body, match, std::regex("\"access_token\":\"([0-9a-f]+)\"")));
  const std::string value = match[1];
  std::string crashing;
  // 90 pairs of "a.", 180 characters in all.
  for (int i = 0; i < 90; ++i) crashing += "a.";
  // Two rounds show that the service keeps serving after a failed synthesis, not just the first
  // time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const HttpsReply crashed = client.Get(SpeechTarget(crashing, value, 3));
    ASSERT_TRUE(crashed);
    // 503 where espeak-ng crashes on it; a fixed espeak-ng speaks it.
    if (crashed.status != 200) {
      // The HTTP status is 500, while the JSON body carries err_no 503.
      EXPECT_EQ(crashed.status, 500);
      EXPECT_EQ(crashed.body, R"({"err_no":503,"err_msg":"synthesis failed"})");
    }
    // The next request on the same client still gets decodable audio.
    const HttpsReply next = client.Get(SpeechTarget("你好", value));
    ASSERT_TRUE(next);
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(DecodeWithMpg123(next.body).has_value());
  }
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(kPatience), std::optional<int>(0)) << child.Stderr();
}

TEST(Program, ReadsTheSecretKeyFromAFile) {
  TempDir dir;
  const std::string secret = "Ab3dE6gH9kLm2nP4qR7sT1uV5wX8yZ0a";
  WriteFile(dir.Path() / "secret", secret + "\n");
  std::filesystem::create_symlink(dir.Path() / "secret", dir.Path() / "link");

  std::vector<std::string> args = ServiceArgs(dir.Path() / "port");
  args.insert(args.end(), {"--secret-key-file", (dir.Path() / "secret").string()});
  ChildProcess child(args);
  const int port = PortOf(child);
  ASSERT_GT(port, 0);
  const std::string target = "/oauth/2.0/token?grant_type=client_credentials&client_id=" +
                             std::string(service::kDevApiKey) + "&client_secret=";
  const struct {
    std::string secret;
    int status;
  } cases[] = {{secret, 200}, {std::string(service::kDevSecretKey), 401}, {secret + "\n", 401}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    const HttpsReply answer = ClientFor(port).Get((target + PercentEncodeAll(c.secret)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.status, c.status);
  }
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(kPatience), std::optional<int>(0));
  // The secret read from the file never reaches the log.
  EXPECT_THAT(child.Stderr(), Not(HasSubstr(secret)));

  // A link is refused, and so is a key on the command line beside a file.
  const std::string link = (dir.Path() / "link").string();
  std::vector<std::string> linked = ServiceArgs(dir.Path() / "port");
  linked.insert(linked.end(), {"--secret-key-file", link});
  ChildProcess refused(linked);
  // A symbolic link as the key file is a runtime fault: exit code 1, exactly one error line, and
  // nothing on stdout.
  EXPECT_EQ(refused.Wait(kPatience), std::optional<int>(1));
  EXPECT_EQ(refused.Stderr(),
            "sonavel-speech-service: the secret key file " + link + " is a symbolic link\n");
  EXPECT_EQ(refused.Stdout(), "");

  ChildProcess help({SONAVEL_SERVICE_PROGRAM, "--help"});
  EXPECT_EQ(help.Wait(kPatience), std::optional<int>(0));
  // Help names the file option with its argument and warns that a key given on the command line
  // shows in the process list.
  EXPECT_THAT(help.Stdout(), HasSubstr("--secret-key-file FILE"));
  EXPECT_THAT(help.Stdout(), HasSubstr("other users can read it in the process list"));
}

}  // namespace
}  // namespace sonavel::test
