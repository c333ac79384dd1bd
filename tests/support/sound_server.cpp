/*
 * Starts either a private PulseAudio server or PipeWire's pulse server, with its runtime, state
 * and cookie paths all under Folder(). It waits until the socket exists and a null sink named
 * sink_ is listed, then makes that sink the default. AddTo gives a child's environment the same
 * paths, and SoundClientScope writes them into this process's environment and later restores the
 * old values. Recording runs parecord on the sink's monitor into a WAV file and, after Stop, maps
 * sample indices back to wall-clock times.
 */
#include "tests/support/sound_server.h"
#include "tests/support/wait_for.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace sonavel::test {
namespace {

// Matches parecord's --latency-msec=20; SampleTime subtracts it.
constexpr milliseconds kRecorderLatency(20);

}  // namespace

SoundServer::Kind SoundServer::FromEnvironment() {
  const char* kind = std::getenv("SONAVEL_SOUND_SERVER");
  // Only the exact value "pipewire" selects PipeWire; unset or any other value gives PulseAudio.
  return kind != nullptr && std::string(kind) == "pipewire" ? Kind::kPipeWire : Kind::kPulseAudio;
}

SoundServer::SoundServer(Kind kind) : kind_(kind) {
  // Sets the folder to owner-only permissions, replacing whatever it had.
  std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
  std::filesystem::create_directories(Folder() / "pulse");
  std::filesystem::create_directories(Folder() / "state");
  Start();
}

void SoundServer::Start() {
  test::Environment env = test::Environment::Inherited();
  AddTo(env);
  // The server keeps nothing in the machine's home folder either.
  env.Set("HOME", Folder().string());
  env.Set("XDG_CONFIG_HOME", Folder().string());
  const std::filesystem::path socket =
      kind_ == Kind::kPipeWire ? Folder() / "pulse" / "native" : Folder() / "native";
  if (kind_ == Kind::kPipeWire) {
    // The pulse server makes its socket in XDG_RUNTIME_DIR/pulse; PULSE_*
    // would point it at our own names.
    for (const char* name :
         {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "PULSE_COOKIE"}) {
      env.Unset(name);
    }
    // pipewire starts first and wireplumber after a 0.2 s delay; exec replaces the shell, so the
    // shell's process becomes pipewire-pulse itself.
    const std::string script = "pipewire & sleep 0.2; wireplumber & exec pipewire-pulse";
    server_.emplace(std::vector<std::string>{"dbus-run-session", "--", "sh", "-c", script}, env);
  } else {
    server_.emplace(
        std::vector<std::string>{
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--disallow-exit",
            "--disable-shm=yes", "--log-target=stderr", "--use-pid-file=no", "-L",
            "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "-L",
            "module-null-sink sink_name=" + sink_ + " norewinds=1", "-L", "module-always-sink"},
        env);
  }
  test::Environment client = test::Environment::Inherited();
  AddTo(client);
  // PulseAudio loads its null sink with -L at start, so only PipeWire still needs pactl to load
  // it. Once that succeeds, later polls do not load it again.
  bool loaded = kind_ != Kind::kPipeWire;
  const bool up = test::WaitFor(
      [&] {
        if (!server_->Running()) return false;
        if (!std::filesystem::exists(socket)) return false;
        if (!loaded) {
          loaded = test::RunCommand({"pactl", "load-module", "module-null-sink",
                                     "sink_name=" + sink_, "norewinds=1"},
                                    client)
                       .status == 0;
          if (!loaded) return false;
        }
        const test::CommandResult sinks =
            test::RunCommand({"pactl", "list", "short", "sinks"}, client);
        // Ready only when pactl lists the sink.
        return sinks.status == 0 && sinks.out.find(sink_) != std::string::npos;
      },
      milliseconds(10000), milliseconds(50));
  if (!up) {
    throw std::runtime_error("the sound server did not start: " +
                             server_->Output(test::ChildProcess::kStderr));
  }
  if (kind_ == Kind::kPipeWire) {
    const test::CommandResult info = test::RunCommand({"pactl", "info"}, client);
    // Catches another pulse server answering on the socket in place of PipeWire's.
    if (info.out.find("PipeWire") == std::string::npos) {
      throw std::runtime_error("the pulse server is not PipeWire's: " + info.out);
    }
  }
  const test::CommandResult set = test::RunCommand({"pactl", "set-default-sink", sink_}, client);
  if (set.status != 0) throw std::runtime_error("pactl set-default-sink failed: " + set.err);
}

void SoundServer::Restart() {
  server_.reset();
  std::error_code ignored;
  // Stale socket files are removed so that Start's wait does not take a leftover socket for a new
  // server.
  std::filesystem::remove(Folder() / "native", ignored);
  std::filesystem::remove(Folder() / "pulse" / "native", ignored);
  Start();
}

SoundServer::~SoundServer() {
  // Stopped before the folder goes, so that it does not write into a removed
  // folder; a paused server would not hear SIGTERM.
  if (paused_) Resume();
  server_.reset();
}

void SoundServer::Pause() {
  // SIGSTOP freezes the server; paused_ lets the destructor resume it before stopping it.
  server_->Signal(SIGSTOP);
  paused_ = true;
}

void SoundServer::Resume() {
  server_->Signal(SIGCONT);
  paused_ = false;
}

SoundClientScope::SoundClientScope(const SoundServer* server) {
  test::Environment env = test::Environment::Inherited();
  if (server != nullptr) {
    server->AddTo(env);
  } else {
    // With no server, PULSE_SERVER points into the empty nowhere_ folder, so clients fail to
    // connect instead of finding some other server.
    env.Set("PULSE_SERVER", "unix:" + (nowhere_.Path() / "native").string());
  }
  for (const char* name : kNames) {
    const char* old = std::getenv(name);
    if (old != nullptr) saved_[name] = old;
    const std::string value = env.Get(name);
    // An empty value is unset instead of set; since AddTo unsets PULSE_SINK, the scope removes it
    // from this process too.
    const int result = value.empty() ? ::unsetenv(name) : ::setenv(name, value.c_str(), 1);
    if (result != 0) ADD_FAILURE() << "SoundClientScope: cannot set " << name;
  }
}

SoundClientScope::~SoundClientScope() {
  for (const char* name : kNames) {
    const auto old = saved_.find(name);
    // Names that were absent before the scope are unset again; the others get their saved value
    // back.
    const int result =
        old == saved_.end() ? ::unsetenv(name) : ::setenv(name, old->second.c_str(), 1);
    if (result != 0) ADD_FAILURE() << "SoundClientScope: cannot restore " << name;
  }
}

void SoundServer::AddTo(test::Environment& env) const {
  env.Set("XDG_RUNTIME_DIR", Folder().string());
  env.Set("PULSE_RUNTIME_PATH", (Folder() / "pulse").string());
  env.Set("PULSE_STATE_PATH", (Folder() / "state").string());
  env.Set("PULSE_COOKIE", (Folder() / "cookie").string());
  env.Set("PULSE_SERVER",
          "unix:" + (kind_ == Kind::kPipeWire ? Folder() / "pulse" / "native" : Folder() / "native")
                        .string());
  // Keeps an inherited device choice from steering clients away from the default sink set in
  // Start.
  env.Unset("PULSE_SINK");
  env.Unset("PULSE_SOURCE");
}

Recording::Recording(const SoundServer& server, std::filesystem::path wav) : wav_(std::move(wav)) {
  test::Environment env = test::Environment::Inherited();
  server.AddTo(env);
  // The monitor source of the sink carries whatever is played to that sink.
  recorder_.emplace(std::vector<std::string>{"parecord", "--latency-msec=20",
                                             "--device=" + server.Sink() + ".monitor",
                                             "--file-format=wav", wav_.string()},
                    env);
  // The header is written at once; samples follow when the stream runs.
  const bool flowing = test::WaitFor(
      [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(wav_, error);
        // Waits until the file passes 1808 bytes, so that samples have followed the header.
        return !error && size > 44 + 4 * 441;
      },
      milliseconds(5000), milliseconds(5));
  if (!flowing) {
    throw std::runtime_error("parecord records nothing: " +
                             recorder_->Output(test::ChildProcess::kStderr));
  }
}

Audio Recording::Peek() const { return ReadWav(wav_); }

Audio Recording::Stop() {
  if (!recorder_) throw std::logic_error("Recording::Stop called twice");
  // Taken before the signal, so the last sample is dated at the moment the stop was asked for.
  stopped_ = Clock::now();
  const int status = recorder_->Stop(SIGINT);
  const std::string errors = recorder_->Output(test::ChildProcess::kStderr);
  recorder_.reset();
  // A stop by SIGINT may report either 0 or 128 + SIGINT; both count as success.
  if (status != 0 && status != 128 + SIGINT) {
    throw std::runtime_error("parecord failed (" + std::to_string(status) + "): " + errors);
  }
  Audio audio = ReadWav(wav_);
  // SampleTime counts back from the last sample using these.
  count_ = audio.samples.size();
  rate_ = audio.rate;
  return audio;
}

Recording::Clock::time_point Recording::SampleTime(size_t index) const {
  // At rate 44100 with count_ 441000, index 396900 lies 44100 samples back, so its time is
  // stopped_ − 20 ms − 1 s. With rate_ 0, no time is subtracted.
  const double back = rate_ > 0 ? static_cast<double>(count_ - index) / rate_ : 0;
  return stopped_ - kRecorderLatency -
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(back));
}

}  // namespace sonavel::test
