// The first-sound shim in a real player (paplay) on a private sound server:
// one line per stream that turns loud, placed where its first loud sample
// is, and nothing for silence or for a process that plays nothing. The
// sounds last longer than paplay's stream buffer (2 s), so that it is still
// writing when its stream starts, as the tool and mpg123 are.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/first_sound.h"
#include "tests/support/audio.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"

namespace sonavel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::Audio;

constexpr int kRate = 22050;

Audio Silence(double seconds) {
  return Audio{kRate, std::vector<float>(static_cast<size_t>(seconds * kRate), 0.0f)};
}

Audio Then(Audio first, const Audio& second) {
  first.samples.insert(first.samples.end(), second.samples.begin(), second.samples.end());
  return first;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class FirstSoundShim : public ::testing::Test {
 protected:
  FirstSoundShim() : env_(test::Environment::Inherited()) {
    sound_.AddTo(env_);
    env_.Set("LD_PRELOAD", SONAVEL_FIRST_SOUND_SHIM);
    env_.Set("SONAVEL_FIRST_SOUND_FILE", lines_.string());
  }

  test::TempDir dir_;
  test::SoundServer sound_;
  test::Environment env_;
  std::filesystem::path lines_ = dir_.Path() / "first-sound.txt";
};

TEST_F(FirstSoundShim, PlacesEachStreamsFirstLoudSample) {
  const struct {
    const char* what;
    Audio audio;
    bool loud;
    double loudAfterMs;  // the first loud sample's place in the audio
  } cases[] = {
      {"a tone from the start", test::Tone(kRate, 440, 2.5, 0.5), true, 0},
      {"silence, then a tone", Then(Silence(0.2), test::Tone(kRate, 440, 2.5, 0.5)), true, 200},
      {"silence only", Silence(0.3), false, 0},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wav = dir_.Path() / "play.wav";
    test::WriteWav(wav, c.audio);
    const auto before = Clock::now();
    const test::CommandResult played =
        test::RunCommand({"paplay", wav.string()}, env_, std::chrono::milliseconds(10000));
    ASSERT_EQ(played.status, 0) << played.err;
    const std::vector<FirstSound> sounds = ReadFirstSounds(lines_);
    ASSERT_EQ(sounds.size(), seen + (c.loud ? 1 : 0)) << played.err;
    if (!c.loud) continue;
    const FirstSound& sound = sounds[seen++];
    EXPECT_GT(sound.pid, 0);
    EXPECT_LE(before, sound.handedFirst);
    EXPECT_LE(sound.handedFirst, sound.handedLoud);
    // Nothing is heard before it was handed over.
    EXPECT_LE(sound.handedLoud, sound.heardLoud);
    EXPECT_NEAR(Ms(sound.heardLoud - sound.heardFirst), c.loudAfterMs, 1.0);
  }
}

TEST_F(FirstSoundShim, AProcessThatPlaysNothingRunsAsBefore) {
  const test::CommandResult result = test::RunCommand({"sh", "-c", "echo ok"}, env_);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "ok\n");
  EXPECT_TRUE(ReadFirstSounds(lines_).empty());
}

}  // namespace
}  // namespace sonavel::bench
