/*
 * Runs one end-to-end session: a private directory, X server, sound server and bus; the tool under
 * test in that environment; the local speech service; and a recording of what the sound server
 * plays. The constructor fills one environment with the display, sound and config paths and starts
 * recording before anything else runs. Tests then start the tool, type into and click its window
 * at fixed points, and wait on the service's log and on the recording. They compare what was heard
 * with reference audio that the session fetches and decodes itself. Teardown order is fixed: tool,
 * recording, front, service.
 */
#include "tests/e2e/tool_session.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_for.h"

namespace sonavel::e2e {
// The shared harness: the X server, the sound server, sound as numbers.
using namespace sonavel::test;
namespace {

using sonavel::test::TestCa;

// Speech requests in the service's log.
size_t CountSpeechRequests(const std::vector<std::string>& log) {
  // Counts every log line that names the speech path, whatever its status, so failed speech
  // requests count too.
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
    return line.find("/text2audio") != std::string::npos;
  }));
}

}  // namespace

const BuildFacts& Build() {
  // The facts come from compile-time macros and are built once, on the first call.
  static const BuildFacts kFacts{SONAVEL_E2E_TOOL, SONAVEL_E2E_SERVICE, SONAVEL_E2E_ADDRESS,
                                 SONAVEL_E2E_API_KEY, SONAVEL_E2E_SECRET_KEY};
  return kFacts;
}

ToolSession::ToolSession(std::optional<std::vector<std::string>> serviceArguments)
    : temp_(dir_.Path() / "tmp"), env_(test::Environment::Inherited()) {
  // These folders must exist before the tool starts, because HOME, the XDG variables and TMPDIR
  // below point into them.
  for (const char* folder : {"tmp", "home", "home/.config", "home/.local/share", "cache"}) {
    std::filesystem::create_directories(dir_.Path() / folder);
  }
  x_.AddTo(env_);
  sound_.AddTo(env_);
  bus_.AddTo(env_);  // also XDG_RUNTIME_DIR, private to this session
  // Qt and fontconfig keep their files in here, and nowhere else.
  env_.Set("HOME", (dir_.Path() / "home").string());
  env_.Set("XDG_CONFIG_HOME", (dir_.Path() / "home/.config").string());
  env_.Set("XDG_DATA_HOME", (dir_.Path() / "home/.local/share").string());
  env_.Set("XDG_CACHE_HOME", (dir_.Path() / "cache").string());
  env_.Set("TMPDIR", temp_.string());
  // A fixed locale keeps the tool's text handling independent of the caller's environment.
  env_.Set("LC_ALL", "C.UTF-8");
  env_.Set("QT_QPA_PLATFORM", "xcb");
  env_.Unset("QT_LOGGING_RULES");
  // Recording starts before any service or tool runs, so nothing they play is missed.
  Record();
  // With nullopt no service is started, and the test starts one itself, for example behind a
  // front.
  if (serviceArguments) StartService(*serviceArguments);
}

ToolSession::~ToolSession() {
  // The tool goes first, while the sound server and service still exist; the front goes before the
  // service it forwards to.
  tool_.reset();
  recording_.reset();
  front_.reset();
  service_.reset();
}

void ToolSession::StartService(const std::vector<std::string>& arguments) {
  // Dropping the old front and service frees the fixed address before the new service's
  // constructor checks that nothing listens there.
  front_.reset();
  service_.reset();
  service_.emplace(Build().service, Build().serviceAddress, TestCa::Local(), arguments);
}

void ToolSession::StartServiceBehindFront(const std::string& lateText, milliseconds delay) {
  front_.reset();
  service_.reset();
  // Here the service takes a free loopback port, and the front takes the fixed address the tool
  // was built against, forwarding to the service's URL with lateText and delay.
  service_.emplace(Build().service, "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()),
                   TestCa::Local(), std::vector<std::string>{});
  front_.emplace(Build().serviceAddress, service_->Url(), lateText, delay);
}

int ToolSession::StopService() { return service_->Stop(); }

void ToolSession::RestartSoundServer() {
  // The recorder is dropped before its server restarts, and a fresh recording then starts on the
  // new server.
  recording_.reset();
  sound_.Restart();
  Record();
}

void ToolSession::StartTool() {
  tool_.emplace(std::vector<std::string>{Build().tool}, env_, dir_.Path() / "home");
  // Allows 15 s for the window to appear; otherwise throws with the tool's stderr.
  const auto window = FindWindow(env_, "SonavelV1.0", milliseconds(15000));
  if (!window) {
    throw std::runtime_error("the tool shows no window \"SonavelV1.0\": " +
                             tool_->Output(test::ChildProcess::kStderr));
  }
  window_ = *window;
}

void ToolSession::ReplaceText(const std::string& text, int delayMs) {
  std::optional<std::string> holds;
  // Each attempt types at half the pace of the one before: keys go astray
  // when the machine is too busy to keep up with the remapping.
  for (int attempt = 0; attempt < 4; ++attempt, delayMs *= 2) {
    // Each attempt clears the box first: click into it, select all, delete. With delayMs 2 the
    // attempts type at 2, 4, 8 and 16 ms per key.
    Click(env_, window_, kEditBox.x, kEditBox.y);
    PressKeys(env_, "ctrl+a");
    PressKeys(env_, "BackSpace");
    if (text.empty()) return;  // nothing to select and read back
    // Characters that are not on the keyboard are typed through a keycode
    // that xdotool remaps for each one; on a busy machine a key can arrive
    // with the mapping of its neighbour.
    TypeText(env_, text, delayMs);
    // Selecting all and reading back the selection checks what arrived; End then moves the cursor
    // so the selection is not replaced by the next keystroke.
    PressKeys(env_, "ctrl+a");
    holds = SelectedText(env_, milliseconds(2000));
    PressKeys(env_, "End");
    if (holds == text) return;
    std::printf("typing again, slower: the edit box holds \"%s\"\n", holds.value_or("").c_str());
  }
  // Reached only after four mismatched read-backs; reports the last one.
  throw std::runtime_error("the edit box holds \"" + holds.value_or("(nothing)") +
                           "\" instead of \"" + text + "\"");
}

ToolSession::Clock::time_point ToolSession::ClickButton() {
  // The time is taken before the click, so it is never later than the click itself.
  const auto now = Clock::now();
  Click(env_, window_, kButton.x, kButton.y);
  return now;
}

int ToolSession::CloseTool() {
  CloseWindow(env_, window_);
  // Allows 10 s for a clean exit, then sends SIGKILL; a non-zero status prints the tool's stderr
  // after waiting up to 1 s for it to end.
  auto status = tool_->Wait(milliseconds(10000));
  if (!status) status = tool_->Stop(SIGKILL, milliseconds(0));
  if (*status != 0) {
    tool_->WaitForEnd(test::ChildProcess::kStderr, milliseconds(1000));
    std::printf("the tool ended with %d; it wrote:\n%s", *status,
                tool_->Output(test::ChildProcess::kStderr).c_str());
  }
  return *status;
}

size_t ToolSession::SpeechRequests() const { return CountSpeechRequests(service_->Log()); }

bool ToolSession::WaitForSpeechRequests(size_t count, milliseconds timeout) {
  // count is a total over the whole log, so callers pass an earlier count plus one.
  return test::WaitFor([&] { return CountSpeechRequests(service_->Log()) >= count; }, timeout);
}

// Succeeds once the recording has, from its first loud sample, the expected loud span plus 0.3 s,
// with the last 0.3 s quiet. Expected audio loud from 0.2 s to 2.2 s has a 2.0 s span, so 2.3 s
// past the first loud sample are needed.
bool ToolSession::WaitForSound(const Audio& expected, milliseconds timeout) {
  const auto firstExpected = FirstLoudSample(expected, kLoudSample);
  if (!firstExpected) throw std::invalid_argument("WaitForSound: the expected audio is silent");
  size_t lastExpected = expected.samples.size() - 1;
  while (std::abs(expected.samples[lastExpected]) < kLoudSample) --lastExpected;
  const double span = static_cast<double>(lastExpected - *firstExpected) / expected.rate;
  return test::WaitFor(
      [&] {
        const Audio heard = Heard();
        const auto first = FirstLoudSample(heard, kLoudSample);
        if (!first) return false;
        const double after = static_cast<double>(heard.samples.size() - *first) / heard.rate;
        if (after < span + 0.3) return false;
        // The earlier check guarantees at least 0.3 s of samples after the first loud one, so this
        // subtraction cannot wrap.
        const auto quietFrom = heard.samples.size() - static_cast<size_t>(0.3 * heard.rate);
        return std::all_of(heard.samples.begin() + static_cast<std::ptrdiff_t>(quietFrom),
                           heard.samples.end(),
                           [](float sample) { return std::abs(sample) < kLoudSample; });
      },
      timeout, milliseconds(100));
}

Audio ToolSession::StopRecording() { return recording_->Stop(); }

void ToolSession::Record() {
  recording_.reset();
  // Each recording gets a new numbered file, so none overwrites another.
  recording_.emplace(sound_, dir_.Path() / ("recording-" + std::to_string(++recordings_) + ".wav"));
}

test::HttpsReply ToolSession::Fetch(const std::string& text, int volume, int voice) {
  // Each call builds a new client that trusts the test CA and fetches a new token.
  const auto client = test::HttpsClient::ForUrl(service_->Url(), TestCa::Local().CaFile());
  const std::string token = FetchToken(client, Build().apiKey, Build().secretKey);
  return FetchSpeech(client, token, text, volume, voice);
}

Audio ToolSession::Reference(const std::string& text, int volume, int voice) {
  const test::HttpsReply answer = Fetch(text, volume, voice);
  // Anything but a 200 answer of type audio/mp3 throws.
  if (answer.status != 200 || answer.ContentType() != "audio/mp3") {
    throw std::runtime_error("the service gave no audio (" + std::to_string(answer.status) + ", " +
                             answer.ContentType() + answer.error + "): " + answer.body);
  }
  const std::string name = "reference-" + std::to_string(++references_);
  const auto mp3 = dir_.Path() / (name + ".mp3");
  const auto wav = dir_.Path() / (name + ".wav");
  sonavel::test::WriteFile(mp3, answer.body);
  // mpg123 decodes the MP3 into a WAV beside it, which ReadWav then loads.
  const test::CommandResult decoded = test::RunCommand(
      {"mpg123", "-q", "-w", wav.string(), mp3.string()}, test::Environment::Inherited());
  if (decoded.status != 0) throw std::runtime_error("mpg123 failed: " + decoded.err);
  return ReadWav(wav);
}

std::vector<std::string> ToolSession::TempFiles() const {
  std::vector<std::string> names;
  // Lists the session's TMPDIR; tests expect it to be empty, so any file the tool leaves behind
  // shows up by name, in sorted order.
  for (const auto& entry : std::filesystem::directory_iterator(temp_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace sonavel::e2e
