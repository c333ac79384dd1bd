// Speech synthesis for the local speech service: UTF-8 text to MP3 bytes, in
// memory, through espeak-ng (the voices of service/voices.h) and LAME.
//
// espeak-ng keeps its state process-wide and is not thread-safe, so a program
// holds one Synthesizer at a time and every call into espeak-ng goes through
// the object's mutex; encoding runs under a second mutex, so one request can
// be encoded while the next is synthesised. espeak-ng is initialised once, by
// Load or the first synthesis, and never shut down: espeak-ng 1.51's espeak_Terminate hangs
// after a synchronous initialisation, and the library's state lives until the
// process ends.
//
// The text is plain text: control bytes (below 0x20, and 0x7F) read as spaces
// (see PlainText), so nothing in a text reaches espeak-ng as a command that
// changes voice, rate, pitch or length. Synthesis stops after kMaxSpeechSeconds
// of audio: the longest texts the protocol accepts (1,024 bytes) speak for
// about 150 s in the slowest voice, and no answer holds more than
// kMaxSpeechSeconds of audio (kMaxSpeechSeconds * kMp3BytesPerSecond bytes).
//
// The speech starts at once: the silence espeak-ng puts before the first
// sound is cut to kLeadMilliseconds (see TrimLeadingSilence), and the MP3's
// first frame is an Info tag that tells decoders how many samples of LAME's
// encoder delay (1,105, 50 ms) and end padding to drop, so a player's first
// samples are the speech's.
//
// The MP3 is MPEG-2 layer III, mono, at espeak-ng's rate (22,050 Hz), 56 kbit/s
// CBR (so players know its length from its size; the lowest rate whose frame
// holds the Info tag), without ID3 tags; it holds at least 0.1 s of audio, so
// a text of blanks gives a short silence.
//
// Errors (service/result.h): Load, Speak, EncodeMp3 and SpeakMp3 fail with
// code 0 and a message saying what failed; the other functions cannot fail.
//
//   Synthesizer synthesizer;
//   Result<std::string> mp3 = synthesizer.SpeakMp3("你好", 4, 5);  // starts 0xFF 0xF3
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/result.h"
#include "service/thread_annotations.h"
#include "service/voices.h"

namespace sonavel::service {

inline constexpr int kMaxSpeechSeconds = 180;
// The MP3's size per second of audio (56 kbit/s).
inline constexpr int kMp3BytesPerSecond = 7000;
// What TrimLeadingSilence keeps before the first sound, and what counts as
// silent: a magnitude below kSilenceLevel (-54 dBFS).
inline constexpr int kLeadMilliseconds = 5;
inline constexpr int kSilenceLevel = 64;

// The text as espeak-ng reads it: up to its first zero byte, with every
// control byte (below ' ', and 0x7F) replaced by a space; other bytes stay.
//   PlainText("a\x01" "80Sb") == "a 80Sb";  PlainText("") == "";  PlainText("a\0b") == "a"
std::string PlainText(std::string_view text);

// What makes the MP3 of a text for the service: a Synthesizer in this
// process, or a SynthesisWorker (service/synthesis_worker.h) in a child.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // The MP3 of `text` in the voice `per` at `volume`.
  virtual Result<std::string> SpeakMp3(std::string_view text, int per, int volume) = 0;
  // Ends a synthesis in progress as soon as it can (it fails) and fails
  // every later one; for a service that stops. Safe from any thread. Fails
  // when a synthesis in progress could not be reached (it then runs to its end).
  virtual Result<void> Interrupt() { return {}; }
};

class Synthesizer : public SpeechEngine {
 public:
  Synthesizer() = default;
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // Initialises espeak-ng and checks that it has every voice; the first
  // synthesis does so too. Fails when espeak-ng, its data or one of the
  // voices cannot be loaded. Once it has worked, later calls do nothing.
  Result<void> Load();

  // espeak-ng's sample rate once loaded, 0 before.
  int SampleRate() const { return sampleRate_; }

  // The MP3 of `text` (UTF-8, read as PlainText) in the voice
  // `per` (a Voice::per) at `volume` 0-15 (see VolumeGain). Fails when the
  // voice is unknown or loading, synthesis or encoding fails. Safe from any thread.
  Result<std::string> SpeakMp3(std::string_view text, int per, int volume) override;

  // The steps of SpeakMp3. Speak gives mono 16-bit samples at SampleRate()
  // (none for a text that espeak-ng does not voice); EncodeMp3 gives the MP3
  // (padded to 0.1 s), and fails before espeak-ng is loaded.
  Result<std::vector<std::int16_t>> Speak(std::string_view text, const Voice& voice);
  Result<std::string> EncodeMp3(std::span<const std::int16_t> pcm);

 private:
  Result<void> LoadLocked() SONAVEL_REQUIRES(espeakMutex_);

  // Guard espeak-ng's and LAME's process-wide state, not members.
  Mutex espeakMutex_;
  Mutex lameMutex_;
  std::atomic<int> sampleRate_ = 0;
};

// The linear gain for a volume: (volume + 1) / 6, so 0 gives 1/6 (-15.6 dB),
// 5 gives 1 (espeak-ng's own level) and 15 gives 8/3 (+8.5 dB). Volumes
// outside 0-15 are clamped.
double VolumeGain(int volume);

// Removes the samples before the first one of magnitude kSilenceLevel or
// more, but for the last kLeadMilliseconds of them at `sampleRate`. Samples
// that are all silent, and empty ones, stay as they are.
//   at 1,000 Hz: {0, 0, 0, 0, 0, 0, 0, 0, 9000, 0} -> {0, 0, 0, 0, 0, 9000, 0}
void TrimLeadingSilence(std::vector<std::int16_t>& pcm, int sampleRate);

// Scales the samples by VolumeGain(volume). Levels up to 0.9 of full scale
// stay linear; above that a soft limiter bends them towards full scale, so
// loud volumes never wrap or clip hard.
void ApplyVolume(std::span<std::int16_t> pcm, int volume);

}  // namespace sonavel::service
