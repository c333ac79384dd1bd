// The player's sound output and decoder without Qt, against a private sound
// server: items played to their end, and items played, replaced and stopped
// from several threads while libpulse's loop thread decodes and feeds them.
// ThreadSanitizer runs these too (scripts/test --tsan); what they check here
// is that every call returns, the output stays usable, and items end.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output.h"
#include "audio/mp3_decoder.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_server.h"
#include "tests/support/tone_mp3.h"
#include "tests/support/wait_for.h"

namespace sonavel::test {
namespace {

std::unique_ptr<PcmSource> Tone(const std::shared_ptr<const std::vector<std::uint8_t>>& mp3) {
  return std::make_unique<Mp3Decoder>(mp3);
}

std::shared_ptr<const std::vector<std::uint8_t>> ToneBytes(double seconds) {
  const std::string mp3 = ToneMp3(seconds);
  return std::make_shared<const std::vector<std::uint8_t>>(mp3.begin(), mp3.end());
}

TEST(AudioOutput, PlaysReplacesAndStopsItemsFromSeveralThreads) {
  SoundServer sound;
  SoundClientScope client(&sound);
  const auto longTone = ToneBytes(0.3);
  const auto shortTone = ToneBytes(0.05);
  ASSERT_FALSE(longTone->empty() || shortTone->empty());

  AudioOutput output("sonavel-audio-test");
  output.Play(Tone(longTone));
  EXPECT_TRUE(WaitFor([&] { return output.Finished() >= 1; }, std::chrono::seconds(20)));

  std::atomic<int> calls = 0;
  std::vector<std::thread> players;
  for (int thread = 0; thread < 3; ++thread) {
    players.emplace_back([&, thread] {
      for (int i = 0; i < 12; ++i) {
        switch ((thread + i) % 4) {
          case 0:
            output.Stop();
            break;
          case 1:
            output.Play(nullptr);
            break;  // only stops
          default:
            output.Play(Tone(shortTone));
            break;
        }
        static_cast<void>(output.Busy());
        static_cast<void>(output.Finished());
        ++calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * (i % 3)));
      }
    });
  }
  for (std::thread& player : players) player.join();
  EXPECT_EQ(calls, 36);

  // Still usable: the next item plays to its end.
  const std::uint64_t before = output.Finished();
  output.Play(Tone(shortTone));
  EXPECT_TRUE(WaitFor([&] { return output.Finished() > before; }, std::chrono::seconds(20)));
  EXPECT_TRUE(WaitFor([&] { return !output.Busy(); }, std::chrono::seconds(5)));
}

TEST(AudioOutput, ADestructionWhileAnItemPlaysEndsItAtOnce) {
  SoundServer sound;
  SoundClientScope client(&sound);
  const auto tone = ToneBytes(2.0);
  for (const int playMs : {0, 20, 200}) {
    SCOPED_TRACE(playMs);
    auto output = std::make_unique<AudioOutput>("sonavel-audio-test");
    output->Play(Tone(tone));
    std::this_thread::sleep_for(std::chrono::milliseconds(playMs));
    std::thread destroying([&] { output.reset(); });
    destroying.join();
    EXPECT_EQ(output, nullptr);
  }
}

}  // namespace
}  // namespace sonavel::test
