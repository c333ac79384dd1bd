// Click to sound over an emulated link: the built tool beside the shell
// pipeline a user might write instead (curl for the token, curl for the
// speech, mpg123 to play it), against the local speech service behind a link
// relay (link_relay.h) on the tool's address, into the same sink, taking
// turns round by round.
//
//   sonavel_bench_click [--rounds N] [--one-way-ms MS] [--hover-ms MS] [--pairs FILE]
//
// N rounds are counted (9 by default), after one that is not: the tool's
// first click after start and the pipeline's first run, printed apart.
// --one-way-ms 0 (the default) relays at once: loopback. 20 gives a 40 ms
// round trip. Each click is a person's: the pointer enters the button, rests
// there --hover-ms (300), the button is pressed and released (XTest, no
// process started), and the pointer leaves again after the sound.
//
// Both sides play through libpulse with the first-sound shim preloaded
// (first_sound.h), so the click, the pipeline's start and the moment the
// first loud sample reaches the sink are read from one clock. The tool's
// shim is its own; the pipeline's is on mpg123 alone. Connections are the
// ones the relay accepted from just before the pointer entered the button
// (or the pipeline started) until the sound had ended.
//
// --pairs FILE gets one line per round:
//   tool_ms pipeline_ms tool_start_ms pipeline_start_ms tool_connections
//   pipeline_connections tool_recorded_ms pipeline_recorded_ms tool_handed_ms
//   pipeline_handed_ms
// (_start: the answer's first sample, loud or not; _recorded: the first loud
// sample as the recording of the sink's monitor places it, for comparison;
// _handed: when the first loud sample was handed to the sound server).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/first_sound.h"
#include "bench/link_relay.h"
#include "tests/e2e/local_service.h"
#include "tests/e2e/tool_session.h"
#include "tests/support/audio.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_for.h"

namespace sonavel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::Audio;

constexpr char kText[] = "今天天气很好我们出去";  // 10 characters

// The shim rides on mpg123 alone, so the shell and the two curl processes
// start as they would without it.
constexpr char kPipeline[] = R"sh(set -e
base=$1 ca=$2 id=$3 secret=$4 text=$5 shim=$6
token=$(curl -sf --noproxy '*' --cacert "$ca" \
  "$base/oauth/2.0/token?grant_type=client_credentials&client_id=$id&client_secret=$secret" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
curl -sf --noproxy '*' --cacert "$ca" -G --data-urlencode "tex=$text" -d "tok=$token" \
  -d cuid=pipeline01 -d ctp=1 -d lan=zh -d vol=5 -d per=4 "$base/text2audio" |
  LD_PRELOAD="$shim" mpg123 -q -o pulse -
)sh";

struct Options {
  int rounds = 9;
  long oneWayMs = 0;
  long hoverMs = 300;
  std::string pairsFile;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// A person's pointer and button on the private X server, through XTest.
class Hand {
 public:
  explicit Hand(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + name);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_.get(), &event, &error, &major, &minor)) {
      throw std::runtime_error("the X server has no XTest extension");
    }
  }
  void MoveTo(int x, int y) {
    if (!XTestFakeMotionEvent(display_.get(), -1, x, y, CurrentTime)) {
      throw std::runtime_error("XTestFakeMotionEvent failed");
    }
    XSync(display_.get(), False);
  }
  // Presses and releases the left button; the moment just before.
  Clock::time_point Click() {
    const auto now = Clock::now();
    if (!XTestFakeButtonEvent(display_.get(), 1, True, CurrentTime) ||
        !XTestFakeButtonEvent(display_.get(), 1, False, CurrentTime)) {
      throw std::runtime_error("XTestFakeButtonEvent failed");
    }
    XFlush(display_.get());
    return now;
  }

 private:
  std::unique_ptr<Display, DisplayCloser> display_;
};

// The first-sound lines written after the first `seen`, waiting up to `timeout` for one.
std::optional<FirstSound> NextFirstSound(const std::filesystem::path& file, std::size_t& seen,
                                         milliseconds timeout) {
  std::optional<FirstSound> found;
  test::WaitFor(
      [&] {
        const auto sounds = ReadFirstSounds(file);
        if (sounds.size() <= seen) return false;
        found = sounds[seen];
        seen = sounds.size();
        return true;
      },
      timeout, milliseconds(2));
  return found;
}

struct Summary {
  double min = 0, median = 0, max = 0;
};

Summary Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values.front(), values[(values.size() - 1) / 2], values.back()};
}

void Print(const char* what, const std::vector<double>& values) {
  const Summary s = Summarise(values);
  std::printf("%-48s %8.1f %8.1f %8.1f   (n=%zu)\n", what, s.min, s.median, s.max, values.size());
}

std::filesystem::path Shim() {
  // The shim is built beside this program.
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program: " + error.message());
  const auto shim = self.parent_path() / "libsonavel_first_sound.so";
  if (!std::filesystem::exists(shim)) throw std::runtime_error(shim.string() + " is missing");
  return shim;
}

// The recording's first loud sample after `start`, once the sound has ended.
double Recorded(e2e::ToolSession& session, const Audio& reference, Clock::time_point start) {
  if (!session.WaitForSound(reference, milliseconds(20000))) {
    throw std::runtime_error("no sound within 20 s");
  }
  const Audio heard = session.StopRecording();
  const auto first = test::FirstLoudSample(heard, e2e::kLoudSample);
  if (!first) throw std::runtime_error("the recording is silent");
  return Ms(session.Recorder().SampleTime(*first) - start);
}

int Measure(const Options& options) {
  const auto& build = e2e::Build();
  const std::string ca = test::TestCa::Local().CaFile();
  test::TempDir work;
  const auto firstSounds = work.Path() / "first-sound.txt";
  const std::string shim = Shim().string();
  // Every process the session starts inherits these; only players write lines.
  if (setenv("LD_PRELOAD", shim.c_str(), 1) != 0 ||
      setenv("SONAVEL_FIRST_SOUND_FILE", firstSounds.c_str(), 1) != 0) {
    throw std::runtime_error("setenv failed");
  }
  e2e::ToolSession session(std::nullopt);
  if (unsetenv("LD_PRELOAD") != 0) throw std::runtime_error("unsetenv failed");
  test::Environment pipelineEnv = session.ToolEnvironment();
  pipelineEnv.Unset("LD_PRELOAD");

  // The service on a port of its own; the relay on the tool's address.
  e2e::LocalService service(build.service,
                            "127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()),
                            test::TestCa::Local(), {});
  const std::string serviceAddress = service.Url().substr(std::string("https://").size());
  LinkRelay relay(serviceAddress, build.serviceAddress, milliseconds(options.oneWayMs));
  const std::string relayUrl = "https://" + relay.Address();

  session.StartTool();
  session.ReplaceText(kText);

  // The answer as both sides will play it, for knowing when the sound has ended.
  const auto client = test::HttpsClient::ForUrl(service.Url(), ca);
  const test::HttpsReply answer =
      e2e::FetchSpeech(client, e2e::FetchToken(client, build.apiKey, build.secretKey), kText, 5, 4);
  if (answer.status != 200) throw std::runtime_error("the service gave no audio: " + answer.body);
  if (!test::WriteFile(work.Path() / "reference.mp3", answer.body)) {
    throw std::runtime_error("cannot write the reference");
  }
  const auto decoded = test::RunCommand(
      {"mpg123", "-q", "-w", (work.Path() / "reference.wav"), (work.Path() / "reference.mp3")},
      pipelineEnv);
  if (decoded.status != 0) throw std::runtime_error("mpg123 failed: " + decoded.err);
  const Audio reference = test::ReadWav(work.Path() / "reference.wav");

  Hand hand(session.ToolEnvironment().Get("DISPLAY"));
  const test::Geometry window = test::WindowGeometry(session.ToolEnvironment(), session.Window());
  const int buttonX = window.x + e2e::kButton.x, buttonY = window.y + e2e::kButton.y;
  const int awayX = 5, awayY = 5;  // off the window
  hand.MoveTo(awayX, awayY);
  std::this_thread::sleep_for(milliseconds(300));

  // A silent stream that asks for 5 ms keeps the sink rendering in short
  // periods, so where a new stream's first sample falls in the sink's period
  // moves the figures by at most that much (the recorder alone asks for 20).
  test::ChildProcess silence(
      {"pacat", "--playback", "--raw", "--latency-msec=5", "--client-name=silence", "/dev/zero"},
      pipelineEnv);

  std::size_t seen = 0;
  std::vector<double> tool, toolStart, toolRecorded, toolConnections, toolHanded, sinkLatency;
  std::vector<double> pipeline, pipelineStart, pipelineRecorded, pipelineConnections,
      pipelineHanded;
  // Round 0 is not counted: the tool's first click after start (libcurl is
  // loaded then) and the pipeline's first run (its programs not yet in the
  // page cache); it is printed on its own.
  for (int round = 0; round <= options.rounds; ++round) {
    session.Record();
    std::size_t before = relay.Connections();
    hand.MoveTo(buttonX, buttonY);
    std::this_thread::sleep_for(milliseconds(options.hoverMs));
    const auto click = hand.Click();
    const auto toolSound = NextFirstSound(firstSounds, seen, milliseconds(20000));
    if (!toolSound) throw std::runtime_error("the tool played nothing loud within 20 s");
    toolRecorded.push_back(Recorded(session, reference, click));
    hand.MoveTo(awayX, awayY);
    tool.push_back(Ms(toolSound->heardLoud - click));
    toolStart.push_back(Ms(toolSound->heardFirst - click));
    toolConnections.push_back(static_cast<double>(relay.Connections() - before));
    sinkLatency.push_back(Ms(toolSound->sinkLatency));
    toolHanded.push_back(Ms(toolSound->handedLoud - click));

    session.Record();
    before = relay.Connections();
    const auto start = Clock::now();
    const test::CommandResult result =
        test::RunCommand({"sh", "-c", kPipeline, "pipeline", relayUrl, ca, build.apiKey,
                          build.secretKey, kText, shim},
                         pipelineEnv, milliseconds(20000));
    if (result.status != 0) throw std::runtime_error("the pipeline failed: " + result.err);
    const auto pipelineSound = NextFirstSound(firstSounds, seen, milliseconds(2000));
    if (!pipelineSound) throw std::runtime_error("mpg123 played nothing loud");
    pipelineRecorded.push_back(Recorded(session, reference, start));
    pipeline.push_back(Ms(pipelineSound->heardLoud - start));
    pipelineStart.push_back(Ms(pipelineSound->heardFirst - start));
    pipelineConnections.push_back(static_cast<double>(relay.Connections() - before));
    pipelineHanded.push_back(Ms(pipelineSound->handedLoud - start));
  }

  const double firstTool = tool.front(), firstPipeline = pipeline.front();
  const double firstToolConnections = toolConnections.front();
  for (auto* values :
       {&tool, &toolStart, &toolRecorded, &toolConnections, &toolHanded, &sinkLatency, &pipeline,
        &pipelineStart, &pipelineRecorded, &pipelineConnections, &pipelineHanded}) {
    values->erase(values->begin());
  }

  // The service's own time per request, straight to it (a new TLS connection
  // for each, on loopback).
  std::vector<double> tokenMs, speechMs;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    const std::string token = e2e::FetchToken(client, build.apiKey, build.secretKey);
    tokenMs.push_back(Ms(Clock::now() - start));
    start = Clock::now();
    if (e2e::FetchSpeech(client, token, kText, 5, 4).status != 200) {
      throw std::runtime_error("a speech request failed");
    }
    speechMs.push_back(Ms(Clock::now() - start));
  }

  if (!options.pairsFile.empty()) {
    std::FILE* out = std::fopen(options.pairsFile.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + options.pairsFile);
    for (std::size_t i = 0; i < tool.size(); ++i) {
      std::fprintf(out, "%.3f %.3f %.3f %.3f %.0f %.0f %.3f %.3f %.3f %.3f\n", tool[i], pipeline[i],
                   toolStart[i], pipelineStart[i], toolConnections[i], pipelineConnections[i],
                   toolRecorded[i], pipelineRecorded[i], toolHanded[i], pipelineHanded[i]);
    }
    if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + options.pairsFile);
  }

  std::printf(
      "text: %s (10 characters, %.2f s of speech); link: %ld ms one way, %ld ms round trip\n",
      kText, reference.Seconds(), options.oneWayMs, 2 * options.oneWayMs);
  std::printf("%-48s %8s %8s %8s\n", "milliseconds (connections: count)", "min", "median", "max");
  Print("tool: click to first loud sample heard", tool);
  Print("pipeline: start to first loud sample heard", pipeline);
  Print("tool: click to the answer's first sample heard", toolStart);
  Print("pipeline: start to the answer's first sample", pipelineStart);
  Print("tool: click to first loud sample handed", toolHanded);
  Print("pipeline: start to first loud sample handed", pipelineHanded);
  Print("tool: the same, from the recording", toolRecorded);
  Print("pipeline: the same, from the recording", pipelineRecorded);
  Print("tool: the sink's latency at its first sound", sinkLatency);
  Print("tool: connections per click", toolConnections);
  Print("pipeline: connections per run", pipelineConnections);
  Print("service: token request (TLS, loopback)", tokenMs);
  Print("service: speech request (TLS, loopback)", speechMs);
  std::printf(
      "not counted: the first click after start %.1f ms (%.0f connections), the pipeline's "
      "first run %.1f ms\n",
      firstTool, firstToolConnections, firstPipeline);
  session.CloseTool();
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: sonavel_bench_click [--rounds N] [--one-way-ms MS] [--hover-ms MS] "
               "[--pairs FILE]\n");
  return 2;
}

}  // namespace
}  // namespace sonavel::bench

int main(int argc, char** argv) {
  sonavel::bench::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return sonavel::bench::Usage();
    const std::string value = argv[++i];
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    const bool isNumber = end != value.c_str() && *end == '\0' && number >= 0 && number <= 100000;
    if (option == "--pairs") {
      options.pairsFile = value;
    } else if (!isNumber) {
      return sonavel::bench::Usage();
    } else if (option == "--rounds" && number >= 1) {
      options.rounds = static_cast<int>(number);
    } else if (option == "--one-way-ms") {
      options.oneWayMs = number;
    } else if (option == "--hover-ms") {
      options.hoverMs = number;
    } else {
      return sonavel::bench::Usage();
    }
  }
  try {
    return sonavel::bench::Measure(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sonavel_bench_click: %s\n", e.what());
    return 1;
  }
}
