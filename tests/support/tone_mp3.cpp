/*
 * Synthesises a 440 Hz sine as 16-bit mono PCM and encodes it to MP3 bytes with LAME in memory.
 * The encoder handle is owned by a unique_ptr whose deleter calls lame_close, so every early
 * return releases it. The PCM goes through lame_encode_buffer and then lame_encode_flush into one
 * buffer, and only the bytes both produced are returned.
 */
#include "tests/support/tone_mp3.h"

#include <gtest/gtest.h>
#include <lame/lame.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace sonavel::test {
namespace {

struct LameCloser {
  void operator()(lame_global_flags* lame) const {
    // Runs on every exit from ToneMp3, including the failure returns.
    if (lame_close(lame) != 0) ADD_FAILURE() << "ToneMp3: lame_close failed";
  }
};

}  // namespace

std::string ToneMp3(double seconds) {
  constexpr int kRate = 22050;
  const std::unique_ptr<lame_global_flags, LameCloser> lame(lame_init());
  if (!lame) {
    ADD_FAILURE() << "ToneMp3: lame_init failed";
    return std::string();
  }
  if (lame_set_in_samplerate(lame.get(), kRate) != 0 ||
      lame_set_out_samplerate(lame.get(), kRate) != 0 ||
      lame_set_num_channels(lame.get(), 1) != 0 || lame_set_mode(lame.get(), MONO) != 0 ||
      lame_set_brate(lame.get(), 32) != 0 || lame_init_params(lame.get()) < 0) {
    ADD_FAILURE() << "ToneMp3: LAME's set-up failed";
    return std::string();
  }
  // Truncated: 0.5 s gives 11025 samples, and 0.0 gives none, yet the flush still emits frames.
  const int samples = static_cast<int>(kRate * seconds);
  std::vector<short> pcm(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    // Amplitude 8000 of the 32767 a short allows; sample i is at phase 2π·440·i/22050.
    pcm[static_cast<std::size_t>(i)] =
        static_cast<short>(8000 * std::sin(2 * std::numbers::pi * 440 * i / kRate));
  }
  // LAME's worst case, 1.25 bytes per sample plus 7200; for one second that is 27562 + 7200 =
  // 34762 bytes.
  std::vector<unsigned char> out(static_cast<std::size_t>(samples) * 5 / 4 + 7200);
  const int encoded = lame_encode_buffer(lame.get(), pcm.data(), pcm.data(), samples, out.data(),
                                         static_cast<int>(out.size()));
  if (encoded < 0) {
    ADD_FAILURE() << "ToneMp3: lame_encode_buffer failed (" << encoded << ")";
    return std::string();
  }
  // Written straight after the encoded bytes, in the space left, so the result is one contiguous
  // stream.
  const int flushed =
      lame_encode_flush(lame.get(), out.data() + encoded, static_cast<int>(out.size()) - encoded);
  if (flushed < 0) {
    ADD_FAILURE() << "ToneMp3: lame_encode_flush failed (" << flushed << ")";
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out.data()),
                     static_cast<std::size_t>(encoded + flushed));
}

}  // namespace sonavel::test
