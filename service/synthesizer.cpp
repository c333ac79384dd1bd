/*
 * Turns text into MP3 audio. SpeakMp3 looks up the voice, and Speak runs espeak-ng synchronously
 * under espeakMutex_, collecting samples through CollectSamples into a per-call buffer. The
 * samples are then trimmed of leading silence, scaled by volume and encoded by LAME under
 * lameMutex_. A positive sampleRate_ marks espeak-ng as loaded, and later steps read the rate from
 * it.
 */
#include "service/synthesizer.h"

#include <espeak-ng/speak_lib.h>
#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace sonavel::service {
namespace {

// At 22050 Hz this is 2205 samples, the shortest input that EncodeMp3 accepts.
constexpr std::size_t kMinSamplesDivisor = 10;  // at least 1/10 s of audio
// For example, 7000 bytes per second gives 56 kbit/s.
constexpr int kBitrateKbps = kMp3BytesPerSecond * 8 / 1000;

struct SynthesisBuffer {
  std::vector<std::int16_t> samples;
  // The most samples a call keeps: the sample rate times kMaxSpeechSeconds.
  std::size_t limit = 0;
};

// espeak-ng hands each block of samples to this callback; the request's
// buffer travels in the events' user data.
int CollectSamples(short* wav, int count, espeak_EVENT* events) {
  // Returning 1 tells espeak-ng to stop synthesis, and 0 to go on. With no buffer attached there
  // is nowhere to put samples, so synthesis stops.
  if (events == nullptr || events->user_data == nullptr) return 1;
  auto* buffer = static_cast<SynthesisBuffer*>(events->user_data);
  if (wav != nullptr && count > 0) {
    // Up to the limit, then synthesis stops.
    const std::size_t room = buffer->limit - buffer->samples.size();
    const std::size_t taken = std::min(room, static_cast<std::size_t>(count));
    buffer->samples.insert(buffer->samples.end(), wav, wav + taken);
    // Synthesis stops once the buffer is full or part of a block had to be dropped.
    if (taken < static_cast<std::size_t>(count) || buffer->samples.size() >= buffer->limit)
      return 1;
  }
  return 0;
}

struct LameDeleter {
  // After a failure: the encoder's own error is the one reported, and its
  // memory is freed whatever lame_close says.
  void operator()(lame_global_flags* flags) const { static_cast<void>(lame_close(flags)); }
};
using LamePtr = std::unique_ptr<lame_global_flags, LameDeleter>;

}  // namespace

std::string PlainText(std::string_view text) {
  // The text is cut at the first NUL, because espeak-ng reads it as a C string. Control bytes and
  // DEL become spaces, so "a\tb" becomes "a b". Bytes from 0x80 up are kept, so UTF-8 text passes
  // through unchanged.
  std::string plain(text.substr(0, text.find('\0')));
  for (char& c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte == '\x7F') c = ' ';
  }
  return plain;
}

Result<void> Synthesizer::Load() {
  MutexLock lock(espeakMutex_);
  return LoadLocked();
}

Result<void> Synthesizer::LoadLocked() {
  // An earlier successful load returns at once, which lets both Load and Speak call this.
  if (sampleRate_ > 0) return {};
  const int rate =
      espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  if (rate <= 0) return ServiceError{0, "espeak-ng cannot be initialised (data missing?)"};
  espeak_SetSynthCallback(CollectSamples);
  // Every voice in kVoices is tried at load time, so a missing voice fails Load instead of a later
  // request.
  for (const Voice& voice : kVoices) {
    if (espeak_SetVoiceByName(voice.espeakName) != EE_OK) {
      return ServiceError{0, std::string("espeak-ng has no voice ") + voice.espeakName};
    }
  }
  // The rate is set last, so a failed load is tried again on the next call.
  sampleRate_ = rate;
  return {};
}

Result<std::vector<std::int16_t>> Synthesizer::Speak(std::string_view text, const Voice& voice) {
  const std::string terminated = PlainText(text);
  MutexLock lock(espeakMutex_);
  if (Result<void> loaded = LoadLocked(); !loaded) return loaded.Error();
  SynthesisBuffer buffer;
  buffer.limit = static_cast<std::size_t>(sampleRate_) * kMaxSpeechSeconds;
  // Rate, pitch and range are set on each call, so every request speaks with its own voice's
  // settings.
  if (espeak_SetVoiceByName(voice.espeakName) != EE_OK ||
      espeak_SetParameter(espeakRATE, voice.rate, 0) != EE_OK ||
      espeak_SetParameter(espeakPITCH, voice.pitch, 0) != EE_OK ||
      espeak_SetParameter(espeakRANGE, voice.range, 0) != EE_OK) {
    return ServiceError{0, std::string("espeak-ng cannot set the voice ") + voice.espeakName};
  }
  // The size includes the terminating NUL. The buffer's address travels as user data to
  // CollectSamples.
  const espeak_ERROR result =
      espeak_Synth(terminated.c_str(), terminated.size() + 1, 0, POS_CHARACTER, 0,
                   espeakCHARS_UTF8 | espeakENDPAUSE, nullptr, &buffer);
  if (result != EE_OK) return ServiceError{0, "espeak-ng failed to synthesise the text"};
  return std::move(buffer.samples);
}

Result<std::string> Synthesizer::EncodeMp3(std::span<const std::int16_t> pcm) {
  const int rate = sampleRate_;
  if (rate <= 0) return ServiceError{0, "espeak-ng is not loaded: no sample rate to encode at"};
  std::vector<std::int16_t> padded(pcm.begin(), pcm.end());
  const std::size_t minimum = static_cast<std::size_t>(rate) / kMinSamplesDivisor;
  // Short or empty audio is padded with silence up to the minimum.
  if (padded.size() < minimum) padded.resize(minimum, 0);

  const ServiceError failed{0, "LAME failed to encode the samples"};
  MutexLock lock(lameMutex_);
  LamePtr flags(lame_init());
  if (!flags) return failed;
  lame_global_flags* gf = flags.get();
  // Input and output rates are equal, so LAME does not resample. The output is mono at
  // kBitrateKbps, with quality 7 and the Info tag frame reserved.
  if (lame_set_in_samplerate(gf, rate) != 0 || lame_set_out_samplerate(gf, rate) != 0 ||
      lame_set_num_channels(gf, 1) != 0 || lame_set_mode(gf, MONO) != 0 ||
      lame_set_brate(gf, kBitrateKbps) != 0 || lame_set_quality(gf, 7) != 0 ||
      lame_set_bWriteVbrTag(gf, 1) != 0 || lame_init_params(gf) < 0) {
    return failed;
  }

  // LAME's documented worst case: 1.25 * samples + 7200 bytes.
  std::vector<unsigned char> out(padded.size() + padded.size() / 4 + 7200);
  const int encoded =
      lame_encode_buffer(gf, padded.data(), padded.data(), static_cast<int>(padded.size()),
                         out.data(), static_cast<int>(out.size()));
  if (encoded < 0) return failed;
  const int flushed =
      lame_encode_flush(gf, out.data() + encoded, static_cast<int>(out.size()) - encoded);
  if (flushed < 0) return failed;
  out.resize(static_cast<std::size_t>(encoded) + static_cast<std::size_t>(flushed));

  // LAME left its first frame empty for the Info tag (the encoder delay and
  // padding that decoders drop): put the tag there.
  const std::size_t tagBytes = lame_get_lametag_frame(gf, out.data(), out.size());
  if (tagBytes == 0 || tagBytes > out.size()) return failed;

  // release() hands the encoder to lame_close directly, so the deleter does not close it a second
  // time. A close failure fails the call.
  if (lame_close(flags.release()) != 0) return failed;
  return std::string(out.begin(), out.end());
}

Result<std::string> Synthesizer::SpeakMp3(std::string_view text, int per, int volume) {
  const Voice* voice = FindVoice(per);
  if (voice == nullptr) return ServiceError{0, "no voice " + std::to_string(per)};
  Result<std::vector<std::int16_t>> pcm = Speak(text, *voice);
  if (!pcm) return pcm.Error();
  // Speak has loaded espeak-ng by now, so sampleRate_ is set.
  TrimLeadingSilence(*pcm, sampleRate_);
  ApplyVolume(*pcm, volume);
  return EncodeMp3(*pcm);
}

// Volume is clamped to 0..15, then (v+1)/6 is taken. Volume 5 gives 1.0, 0 gives about 0.17, and
// 15 or 20 gives about 2.67.
double VolumeGain(int volume) { return (std::clamp(volume, 0, 15) + 1) / 6.0; }

void TrimLeadingSilence(std::vector<std::int16_t>& pcm, int sampleRate) {
  const auto first = std::find_if(pcm.begin(), pcm.end(), [](std::int16_t sample) {
    return std::abs(static_cast<int>(sample)) >= kSilenceLevel;
  });
  // Audio with no sample at kSilenceLevel or above is left as it is.
  if (first == pcm.end()) return;
  // For example, with keep at 2205 and 5000 silent samples, the first 2795 samples are erased.
  const std::size_t keep = static_cast<std::size_t>(sampleRate) * kLeadMilliseconds / 1000;
  const std::size_t silent = static_cast<std::size_t>(first - pcm.begin());
  if (silent <= keep) return;
  pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(silent - keep));
}

void ApplyVolume(std::span<std::int16_t> pcm, int volume) {
  const double gain = VolumeGain(volume);
  // Levels up to 0.9 stay linear. Above that, tanh bends them toward 1: a magnitude of 1.2 becomes
  // 0.9 + 0.1·tanh(3) ≈ 0.9995.
  constexpr double kKnee = 0.9;
  for (std::int16_t& sample : pcm) {
    double level = sample / 32768.0 * gain;
    const double magnitude = std::fabs(level);
    if (magnitude > kKnee) {
      const double bent = kKnee + (1.0 - kKnee) * std::tanh((magnitude - kKnee) / (1.0 - kKnee));
      level = std::copysign(bent, level);
    }
    // The clamp keeps a level that rounds to 32768 within the int16 range.
    sample = static_cast<std::int16_t>(std::clamp(std::lround(level * 32768.0), -32768L, 32767L));
  }
}

}  // namespace sonavel::service
