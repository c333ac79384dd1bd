// A private sound server for one test, whose default sink discards the sound
// and whose monitor records it: PulseAudio, or PipeWire with its pulse server
// when the environment has SONAVEL_SOUND_SERVER=pipewire (pipewire,
// wireplumber and pipewire-pulse in a D-Bus session of their own). Clients
// reach either through libpulse.
//
// The server and every client share one private folder: XDG_RUNTIME_DIR,
// PULSE_RUNTIME_PATH, PULSE_STATE_PATH, PULSE_COOKIE and PULSE_SERVER point
// into it, so nothing is read from or written to the machine's own state.
// The sink is a null sink without rewinds (a rewind would drop what a player
// wrote ahead), made the default, with module-always-sink beside it.
//
//   SoundServer sound;
//   test::Environment env = test::Environment::Inherited();
//   sound.AddTo(env);                       // for players and recorders
//   Recording rec(sound, dir / "rec.wav");  // records the sink's monitor
//   ... play ...
//   Audio heard = rec.Stop();               // SIGINT, so the WAV header is written
//   rec.SampleTime(i);                      // when sample i reached the sink
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/audio.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace sonavel::test {

using std::chrono::milliseconds;

class SoundServer {
 public:
  enum class Kind { kPulseAudio, kPipeWire };
  // What SONAVEL_SOUND_SERVER asks for ("pipewire", or PulseAudio).
  static Kind FromEnvironment();

  // Throws std::runtime_error when the server does not come up within a few seconds.
  explicit SoundServer(Kind kind = FromEnvironment());
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The private folder, also the clients' XDG_RUNTIME_DIR.
  const std::filesystem::path& Folder() const { return dir_.Path(); }
  const std::string& Sink() const { return sink_; }
  Kind ServerKind() const { return kind_; }
  void AddTo(test::Environment& env) const;
  // Stops the server (its clients lose their connection) and starts it again
  // at the same address, with the same sink. Recordings must start anew.
  void Restart();
  // Freezes the server's processes (SIGSTOP): connections stand, nothing is
  // answered, until Resume (SIGCONT). The destructor resumes it first.
  void Pause();
  void Resume();

 private:
  void Start();

  Kind kind_;
  sonavel::test::TempDir dir_;
  std::string sink_ = "sonavel_e2e";
  std::optional<test::ChildProcess> server_;
  bool paused_ = false;
};

// Points this process's sound clients (libpulse reads PULSE_SERVER and the
// like when it connects) at `server`, or, for null, at a socket where nothing
// listens; restores the variables when it goes. One at a time: the
// environment is the process's.
//   SoundServer sound;
//   SoundClientScope client(&sound);
//   AudioOutput output("test");  // plays into `sound`
class SoundClientScope {
 public:
  explicit SoundClientScope(const SoundServer* server);
  ~SoundClientScope();
  SoundClientScope(const SoundClientScope&) = delete;
  SoundClientScope& operator=(const SoundClientScope&) = delete;

 private:
  static constexpr const char* kNames[] = {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH",
                                           "PULSE_STATE_PATH"};
  TempDir nowhere_;
  std::map<std::string, std::string> saved_;
};

class Recording {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts recording the sink's monitor into `wav` (20 ms latency) and returns
  // once samples flow. Throws std::runtime_error when they do not.
  Recording(const SoundServer& server, std::filesystem::path wav);
  ~Recording() = default;
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // What has been recorded so far, while the recorder runs.
  Audio Peek() const;
  // Stops the recorder with SIGINT and reads what it wrote. Once only.
  Audio Stop();
  // When sample `index` of the stopped recording reached the sink: the last
  // sample was the newest when Stop() was called, less the recorder's latency.
  Clock::time_point SampleTime(size_t index) const;

 private:
  std::filesystem::path wav_;
  std::optional<test::ChildProcess> recorder_;
  Clock::time_point stopped_;
  size_t count_ = 0;
  int rate_ = 0;
};

}  // namespace sonavel::test
