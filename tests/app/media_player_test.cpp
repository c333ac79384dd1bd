// The player without a window: real MP3 data, played into a private
// PulseAudio server's null sink whose monitor is recorded.
#include "app/media_player.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/temp_file.h"
#include "audio/mp3_decoder.h"
#include "tests/support/audio.h"
#include "tests/support/sound_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_mp3.h"
#include "tests/support/wait_for.h"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Audio;
using test::Recording;
using test::SoundClientScope;
using test::SoundServer;
using test::TempDir;
using test::ToneMp3;

// A 10 ms window at or above this level counts as sound; the bad-input test uses a far lower
// level, 0.001, so that even faint output fails it.
constexpr float kLoudSample = 0.02f;

// Whether this process holds a descriptor on `path` (also once it is removed).
bool HeldOpen(const fs::path& path) {
  // Each entry in /proc/self/fd is a link to what that descriptor refers to. A removed file reads
  // as its path plus " (deleted)", which is why both forms match. The error_code overload does not
  // throw, so a descriptor closed between listing and reading is just skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (!error && (target == path.string() || target == path.string() + " (deleted)")) return true;
  }
  return false;
}

// How often the waits look: the recordings are measured to 10 ms.
constexpr auto kPoll = 5ms;

// Seconds of sound in a recording.
double LoudSeconds(const Audio& audio) { return test::LoudSeconds(audio, kLoudSample, 0.01); }

// The longest run of silent 10 ms windows between the first and the last
// loud one, in seconds.
double LongestGap(const Audio& audio) {
  // One value per 10 ms window, so the gap counts below are in windows.
  const std::vector<double> envelope = test::Envelope(audio, 0.01);
  std::optional<std::size_t> last;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < envelope.size(); ++i) {
    if (envelope[i] < kLoudSample) continue;
    // Windows i and last are consecutive loud ones, with i - last - 1 silent windows between them.
    // Loud windows 3 and 7 give 3, or 0.03 s. Silence before the first loud window or after the
    // last is never counted.
    if (last) longest = std::max(longest, i - *last - 1);
    last = i;
  }
  return static_cast<double>(longest) * 0.01;
}

// Each test gets its own temp folder, a private sound server, and a client scope that points this
// process's audio at that server. client_ is declared after sound_, so it is built after it and
// torn down before it.
class MediaPlayerTest : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& bytes) {
    const fs::path path = temp_.Path() / name;
    test::WriteFile(path, bytes);
    return path;
  }
  // Waits until the output has played `count` items to their end.
  bool WaitFinished(MediaPlayer& player, std::uint64_t count) {
    // Finished is a running count over the player's life, so callers pass the total they expect so
    // far, not just one more.
    return test::WaitFor([&] { return player.Output().Finished() >= count; }, 10s, kPoll);
  }

  TempDir temp_;
  SoundServer sound_;
  SoundClientScope client_{&sound_};
};

TEST_F(MediaPlayerTest, PlaysARealMp3ToItsEndFromMemory) {
  const fs::path path = Write("plorix_yuyin_Tone0001.mp3", ToneMp3(1.0));
  Recording recording(sound_, temp_.Path() / "rec.wav");
  MediaPlayer player;

  player.Open(path.string());
  EXPECT_TRUE(player.IsOpen());
  // Open read the file into memory and closed it; the deletion just after this proves playback
  // does not need the file.
  EXPECT_FALSE(HeldOpen(path));  // read whole, not held
  DeleteFile(path.string());
  player.Play();
  ASSERT_TRUE(WaitFinished(player, 1));
  // The extra 100 ms lets the tail of the sound reach the recorded monitor before recording stops.
  std::this_thread::sleep_for(100ms);
  const Audio heard = recording.Stop();

  EXPECT_NEAR(LoudSeconds(heard), 1.0, 0.1);
  // No silent window between the first and the last loud one: the tone played without a break.
  EXPECT_LE(LongestGap(heard), 0.0);
  EXPECT_FALSE(player.Output().Busy());
  EXPECT_TRUE(player.IsOpen());  // played out, still open: Play plays it again
}

TEST_F(MediaPlayerTest, OpeningTheNextFileCutsTheFirstAndPlaysItsOwnToTheEnd) {
  const fs::path first = Write("first.mp3", ToneMp3(5.0));
  const fs::path second = Write("second.mp3", ToneMp3(0.6));
  MediaPlayer player;
  std::uint64_t finished = 0;
  // One player is reused across rounds. With 0 ms the second file is opened right after Play,
  // before any sound is heard.
  for (const auto after : {0ms, 50ms, 300ms, 700ms}) {
    SCOPED_TRACE(after.count());
    Recording recording(sound_, temp_.Path() / ("rec" + std::to_string(after.count()) + ".wav"));
    player.Open(first.string());
    player.Play();
    if (after > 0ms) {
      // Waits for the first sound to be heard, so that the delay is counted from the moment the
      // sound starts.
      ASSERT_TRUE(test::WaitFor(
          [&] { return FirstLoudSample(recording.Peek(), kLoudSample).has_value(); }, 10s, kPoll));
      std::this_thread::sleep_for(after);
    }
    player.Open(second.string());
    EXPECT_FALSE(player.Output().Busy());  // the first is stopped at once
    player.Play();
    // The cut first file does not count as played out, so each round raises the expected total by
    // exactly one.
    ASSERT_TRUE(WaitFinished(player, ++finished));
    std::this_thread::sleep_for(100ms);
    const Audio heard = recording.Stop();
    // The first's part, then all of the second.
    const double wanted = std::chrono::duration<double>(after).count() + 0.6;
    EXPECT_NEAR(LoudSeconds(heard), wanted, 0.12);
  }
}

TEST_F(MediaPlayerTest, WhatCannotBeReadOrDecodedPlaysNothingAndThePlayerRecovers) {
  std::string garbage(64 * 1024, '\0');
  // Fills 64 KiB with a fixed byte pattern computed from the index, which is not MP3 data.
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  const std::string tone = ToneMp3(0.5);
  const fs::path big = temp_.Path() / "big.mp3";
  test::WriteFile(big, tone);
  // One byte past the limit, with a real MP3 still at its start, so only the size can be the
  // reason it is refused.
  fs::resize_file(big, MediaPlayer::kMaxFileBytes + 1);  // a real MP3 at its start
  fs::create_directory(temp_.Path() / "folder.mp3");
  const struct {
    const char* name;
    // Missing files, the folder, the oversized file and files not named .mp3 are refused by Open.
    // Files named .mp3 whose content cannot be decoded still open, but they play nothing.
    std::optional<std::string> bytes;  // nullopt: written by the setup above, or missing
    bool opens;
  } cases[] = {
      {"missing.mp3", std::nullopt, false},
      {"folder.mp3", std::nullopt, false},
      {"big.mp3", std::nullopt, false},
      {"tone.wav", tone, false},
      {"tone", tone, false},
      {"garbage.mp3", garbage, true},
      {"empty.mp3", "", true},
      {"text.mp3", "<html>503</html>", true},
      {"header-only.mp3", tone.substr(0, 3), true},
  };
  Recording recording(sound_, temp_.Path() / "rec.wav");
  MediaPlayer player;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp_.Path() / c.name;
    if (c.bytes) test::WriteFile(path, *c.bytes);
    player.Open(path.string());
    EXPECT_EQ(player.IsOpen(), c.opens);
    player.Play();
    EXPECT_FALSE(player.Output().Busy());
  }
  // Half a second gives any sound from the cases time to appear before the recording is checked
  // against the low level.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(FirstLoudSample(recording.Peek(), 0.001f), std::nullopt);

  // The same player then plays a good file in full, and a Finished count of 1 shows none of the
  // failed cases counted as played.
  player.Open(Write("good.mp3", tone).string());
  player.Play();
  ASSERT_TRUE(WaitFinished(player, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_NEAR(LoudSeconds(recording.Stop()), 0.5, 0.1);
}

TEST_F(MediaPlayerTest, ATruncatedMp3PlaysTheFramesItHolds) {
  const std::string tone = ToneMp3(2.0);
  // Decoding in memory first shows the format is kept and that half the bytes hold about half the
  // samples, within 5%.
  const DecodedPcm whole = DecodeWholeMp3({tone.begin(), tone.end()}, 1 << 20);
  const DecodedPcm half = DecodeWholeMp3(
      {tone.begin(), tone.begin() + static_cast<std::ptrdiff_t>(tone.size() / 2)}, 1 << 20);
  ASSERT_TRUE(whole.format);
  EXPECT_EQ(half.format, whole.format);
  EXPECT_NEAR(static_cast<double>(half.samples.size()) / whole.samples.size(), 0.5, 0.05);

  Recording recording(sound_, temp_.Path() / "rec.wav");
  MediaPlayer player;
  player.Open(Write("half.mp3", tone.substr(0, tone.size() / 2)).string());
  player.Play();
  ASSERT_TRUE(WaitFinished(player, 1));
  std::this_thread::sleep_for(100ms);
  // Half of a 2 s tone should be heard as about 1 s.
  EXPECT_NEAR(LoudSeconds(recording.Stop()), 1.0, 0.1);
}

TEST_F(MediaPlayerTest, ABlockedCallerDoesNotStarveTheAudio) {
  const fs::path path = Write("tone.mp3", ToneMp3(3.0));
  Recording recording(sound_, temp_.Path() / "rec.wav");
  MediaPlayer player;
  player.Open(path.string());
  player.Play();
  // The calling thread sleeps through most of the tone, so only a thread of the output itself can
  // keep the sound flowing without a gap.
  std::this_thread::sleep_for(2500ms);  // this thread does nothing for the player
  ASSERT_TRUE(WaitFinished(player, 1));
  std::this_thread::sleep_for(100ms);
  const Audio heard = recording.Stop();
  EXPECT_NEAR(LoudSeconds(heard), 3.0, 0.1);
  EXPECT_LE(LongestGap(heard), 0.0);
}

TEST_F(MediaPlayerTest, TheSoundEndsWithThePlayerAndCloseStopsIt) {
  const fs::path path = Write("tone.mp3", ToneMp3(5.0));
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    Recording recording(sound_, temp_.Path() / (destroy ? "rec1.wav" : "rec2.wav"));
    auto player = std::make_unique<MediaPlayer>();
    player->Open(path.string());
    player->Play();
    ASSERT_TRUE(test::WaitFor(
        [&] { return FirstLoudSample(recording.Peek(), kLoudSample).has_value(); }, 10s, kPoll));
    // About 300 ms of sound is heard before the player is ended, which is the 0.3 s the check
    // below expects.
    std::this_thread::sleep_for(300ms);
    if (destroy) {
      player.reset();  // joins the output's thread
    } else {
      player->Close();
      EXPECT_FALSE(player->IsOpen());
      // After Close nothing is open, so Play has nothing to start.
      player->Play();  // nothing open: nothing happens
      EXPECT_FALSE(player->Output().Busy());
    }
    // The wait after ending the player shows that the sound does not resume.
    std::this_thread::sleep_for(500ms);
    EXPECT_NEAR(LoudSeconds(recording.Stop()), 0.3, 0.12);
  }
}

}  // namespace
}  // namespace sonavel
