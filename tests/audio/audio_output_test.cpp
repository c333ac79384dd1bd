// The sound output without Qt: items played into a private PulseAudio
// server's null sink whose monitor is recorded, servers that are missing,
// mute or frozen.
#include "audio/audio_output.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/mp3_decoder.h"
#include "audio/pcm_source.h"
#include "tests/support/audio.h"
#include "tests/support/scope_guard.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_mp3.h"
#include "tests/support/wait_for.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Recording;
using test::SoundClientScope;
using test::SoundServer;
using test::TempDir;

constexpr auto kPoll = 5ms;

// Seconds of sound in a recording.
double LoudSeconds(const test::Audio& audio) { return test::LoudSeconds(audio, 0.02f, 0.01); }

std::unique_ptr<PcmSource> ToneItem(double seconds) {
  const std::string mp3 = test::ToneMp3(seconds);
  return std::make_unique<Mp3Decoder>(
      std::make_shared<const std::vector<std::uint8_t>>(mp3.begin(), mp3.end()));
}

// A tone of `frames` mono frames at 22,050 Hz that calls `atEnd` (on the
// output's thread) when it is read to its end, before it says so.
class ToneWithEnd : public PcmSource {
 public:
  ToneWithEnd(std::size_t frames, std::function<void()> atEnd)
      : frames_(frames), atEnd_(std::move(atEnd)) {}
  const std::optional<PcmFormat>& Format() const override { return format_; }
  std::size_t Read(std::int16_t* out, std::size_t capacity) override {
    if (read_ == frames_) {
      if (atEnd_) std::exchange(atEnd_, nullptr)();
      return 0;
    }
    const std::size_t count = std::min(capacity, frames_ - read_);
    for (std::size_t i = 0; i < count; ++i, ++read_) {
      out[i] = static_cast<std::int16_t>(
          8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(read_) / 22050));
    }
    return count;
  }

 private:
  std::optional<PcmFormat> format_ = PcmFormat{22050, 1};
  std::size_t frames_;
  std::size_t read_ = 0;
  std::function<void()> atEnd_;
};

// An item counts as finished only when the server reports that it was
// played out. Here the server freezes the moment the item's last sample is
// written, so the request to play it out is never answered: libpulse gives
// it up after its reply time-out (30 s) and reports the drain as failed.
TEST(AudioOutput, AnItemWhosePlayOutFailsEndsUnfinished) {
  TempDir temp;
  SoundServer sound(SoundServer::Kind::kPulseAudio);
  SoundClientScope client(&sound);
  AudioOutput output("sonavel-audio-test");

  output.Play(std::make_unique<ToneWithEnd>(22050 / 5, [&] { sound.Pause(); }));
  EXPECT_TRUE(output.Busy());
  ASSERT_TRUE(test::WaitFor([&] { return !output.Busy(); }, 45s, 50ms))
      << "the play-out request was not given up";
  EXPECT_EQ(output.Finished(), 0u);

  // The server comes back (a frozen server is resumed by its destructor
  // too); the output has not stuck: the next item plays
  // out and counts.
  sound.Resume();
  Recording recording(sound, temp.Path() / "rec.wav");
  output.Play(ToneItem(0.3));
  ASSERT_TRUE(test::WaitFor([&] { return output.Finished() == 1; }, 10s, kPoll));
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(LoudSeconds(recording.Stop()), 0.3, 0.1);
}

TEST(AudioOutput, WithoutAServerNothingPlaysAndAServerThatComesBackIsUsed) {
  TempDir temp;
  std::optional<SoundClientScope> client(std::in_place, nullptr);
  AudioOutput output("sonavel-audio-test");  // connects to nothing

  output.Play(ToneItem(0.5));
  EXPECT_TRUE(test::WaitFor([&] { return !output.Busy(); }, 10s, kPoll));
  EXPECT_EQ(output.Finished(), 0u);

  // A server appears; the next Play connects to it.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    SoundServer sound;  // the second round's is a new server: the first went away
    client.reset();
    client.emplace(&sound);
    Recording recording(sound, temp.Path() / ("rec" + std::to_string(round) + ".wav"));
    output.Play(ToneItem(0.5));
    ASSERT_TRUE(test::WaitFor([&] { return output.Finished() >= static_cast<unsigned>(round); },
                              10s, kPoll));
    std::this_thread::sleep_for(100ms);
    EXPECT_NEAR(LoudSeconds(recording.Stop()), 0.5, 0.1);
  }
}

TEST(AudioOutput, AServerThatNeverAnswersIsGivenUpByTheNextPlay) {
  TempDir temp;
  // A socket that takes connections into its backlog and never answers.
  const fs::path mute = temp.Path() / "mute";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  test::ScopeGuard closeMute([fd] { EXPECT_EQ(::close(fd), 0); });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(mute.string().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, mute.c_str(), mute.string().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  std::optional<SoundClientScope> client(std::in_place, nullptr);
  ASSERT_EQ(::setenv("PULSE_SERVER", ("unix:" + mute.string()).c_str(), 1), 0);

  AudioOutput output("sonavel-audio-test");
  output.Play(ToneItem(0.5));  // returns at once; the item waits for a connection that never stands
  EXPECT_TRUE(output.Busy());
  std::this_thread::sleep_for(5500ms);

  SoundServer sound;
  client.reset();
  client.emplace(&sound);
  Recording recording(sound, temp.Path() / "rec.wav");
  output.Play(ToneItem(0.5));
  ASSERT_TRUE(test::WaitFor([&] { return output.Finished() >= 1; }, 10s, kPoll));
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(LoudSeconds(recording.Stop()), 0.5, 0.1);
}

}  // namespace
}  // namespace sonavel
