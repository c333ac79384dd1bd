// One run of the built tool as a person uses it: a private X server and sound
// server, the local speech service on the address the tool was built
// against, the tool itself with private folders, and a person's clicks.
//
//   ToolSession s;                 // X, sound, a recording, the service; no tool yet
//   s.StartTool();                 // waits for the window "SonavelV1.0"
//   s.ReplaceText("你好");          // click into the box, select all, type
//   s.ClickButton();
//   Audio heard = s.StopRecording();
//   Audio wanted = s.Reference("你好");  // the service's MP3 for it, decoded by mpg123
//
// Everything it starts is stopped by its destructor, the tool first; the
// tool runs on a session bus of the session's own, and the destructor fails
// the test when any process that the session's programs started outlives it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/late_front.h"
#include "tests/e2e/local_service.h"
#include "tests/support/audio.h"
#include "tests/support/child_process.h"
#include "tests/support/session_bus.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_server.h"

namespace sonavel::e2e {

using std::chrono::milliseconds;
// The shared harness's parts a session is made of.
using test::Audio;
using test::Recording;
using test::SoundServer;
using test::XServer;

// What the build made and what the tool was built against (CMake fills these in).
struct BuildFacts {
  std::string tool;            // the sonavel executable
  std::string service;         // the sonavel-speech-service executable
  std::string serviceAddress;  // "127.0.0.1:8741"
  std::string apiKey;
  std::string secretKey;
};
const BuildFacts& Build();

// The window's controls, in window coordinates: where a person clicks.
struct Point {
  int x;
  int y;
};
inline constexpr Point kEditBox{16 + 312 / 2, 40 + 32 / 2};
inline constexpr Point kButton{80 + 152 / 2, 88 + 32 / 2};

class ToolSession {
 public:
  using Clock = Recording::Clock;

  // Starts the X server, the sound server, a recording of the sink and, unless
  // `service_arguments` is nullopt, the local speech service with those extra
  // arguments.
  explicit ToolSession(
      std::optional<std::vector<std::string>> serviceArguments = std::vector<std::string>{});
  ~ToolSession();
  ToolSession(const ToolSession&) = delete;
  ToolSession& operator=(const ToolSession&) = delete;

  // Starts the tool and waits for its window; throws when none appears.
  void StartTool();
  // Starts the local speech service (again) with these extra arguments.
  void StartService(const std::vector<std::string>& arguments = {});
  // Starts the local speech service (again) on a free port, and on the tool's
  // address a front that passes every request on to it, except a speech
  // request for `late_text`: that one gets a JSON error after `delay`.
  void StartServiceBehindFront(const std::string& lateText, milliseconds delay);
  LateFront& Front() { return *front_; }
  // SIGTERM to the service; its exit status.
  int StopService();
  // Stops the sound server and starts it again at the same address, and
  // starts a new recording.
  void RestartSoundServer();
  LocalService& Service() { return *service_; }
  test::ChildProcess& Tool() { return *tool_; }
  const std::string& Window() const { return window_; }
  const test::Environment& ToolEnvironment() const { return env_; }

  // A person replaces the edit box's text: clicks into the box, selects all,
  // deletes it and types `text` (nothing for the empty text). Then checks
  // what the box holds (select all, read the selection) and types again,
  // each time at half the pace (`delay_ms` between keys at first), when a
  // key went astray; throws when four tries fail.
  void ReplaceText(const std::string& text, int delayMs = 30);
  // A person presses the button; the moment just before the click.
  Clock::time_point ClickButton();
  // Asks the window to close and waits for the tool to end; its exit status.
  int CloseTool();

  // The speech requests that the service has logged so far.
  size_t SpeechRequests() const;
  // Waits until the service has logged `count` speech requests in all.
  bool WaitForSpeechRequests(size_t count, milliseconds timeout);
  // The recording so far, without stopping it.
  Audio Heard() const { return recording_->Peek(); }
  // Waits until the recording holds, after its first loud sample, as long a
  // stretch as `expected` has from its first to its last loud sample, and
  // 0.3 s of silence after it; whether it did within `timeout`.
  bool WaitForSound(const Audio& expected, milliseconds timeout);
  Audio StopRecording();
  // Starts a new recording (after StopRecording).
  void Record();
  Recording& Recorder() { return *recording_; }

  // The service's MP3 for `text` at the tool's settings (vol 5, voice 4),
  // fetched with a token of our own and decoded with mpg123.
  Audio Reference(const std::string& text, int volume = 5, int voice = 4);
  // The service's raw answer for `text`, fetched the same way.
  test::HttpsReply Fetch(const std::string& text, int volume = 5, int voice = 4);

  // The tool's temporary folder (its TMPDIR) and what is in it.
  const std::filesystem::path& TempFolder() const { return temp_; }
  std::vector<std::string> TempFiles() const;

 private:
  sonavel::test::TempDir dir_;
  std::filesystem::path temp_;
  // Goes after everything below: no process that names dir_ may be left.
  test::NothingOutlives nothingOutlives_{dir_.Path().string()};
  XServer x_;
  SoundServer sound_;
  // The tool's session bus, so that it does not start one nobody stops.
  test::SessionBus bus_;
  test::Environment env_;
  int recordings_ = 0;
  int references_ = 0;
  std::optional<LocalService> service_;
  std::optional<LateFront> front_;
  std::optional<Recording> recording_;
  std::optional<test::ChildProcess> tool_;
  std::string window_;
};

// Loudness thresholds for speech from the service at the tool's volume.
inline constexpr float kLoudSample = 0.02f;
inline constexpr double kLoudWindow = 0.01;

}  // namespace sonavel::e2e
