// MP3 bytes in, PCM out: a decoder over libmpg123 that reads an MP3 held in
// memory and gives signed 16-bit samples in the machine's byte order,
// channels interleaved. It holds no file and no sound device, so it runs on
// any thread (one decoder on one thread at a time).
//
// The format (rate and channels) is the first frame's; the decoder looks for
// that frame when it is made. An input without a frame libmpg123 can decode
// (empty, garbage, text, a cut-off header) has no format and gives no
// samples. A later frame of another format ends the audio there. A
// truncated file gives the frames it holds. Decoding is bounded by the
// input: every Read consumes input or ends the audio.
//
//   Mp3Decoder decoder(std::make_shared<const std::vector<std::uint8_t>>(bytes));
//   if (decoder.Format()) {            // e.g. {22050, 1}
//     std::int16_t pcm[4096];
//     while (std::size_t n = decoder.Read(pcm, 4096)) Use(pcm, n);  // n samples
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/pcm_source.h"

struct mpg123_handle_struct;

namespace sonavel {

class Mp3Decoder : public PcmSource {
 public:
  // Shares `bytes` (not copied) and decodes up to the first frame.
  explicit Mp3Decoder(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
  ~Mp3Decoder() override;
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  // The format of the samples; nullopt when there is nothing to decode.
  const std::optional<PcmFormat>& Format() const override { return format_; }

  // Writes up to `capacity` samples (rounded down to whole frames of all
  // channels) to `out` and returns how many; 0 at the end of the audio, and
  // from then on.
  std::size_t Read(std::int16_t* out, std::size_t capacity) override;

 private:
  // Gives libmpg123 the next piece of the input; false when all is given.
  bool FeedMore();
  // Ends the audio: Read gives 0 from now on.
  void Finish();
  // Decodes up to `capacity` samples into `out`, learning the format on the way.
  std::size_t Pull(std::int16_t* out, std::size_t capacity);

  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::size_t fed_ = 0;  // bytes handed to libmpg123 so far
  mpg123_handle_struct* handle_ = nullptr;
  std::optional<PcmFormat> format_;
  std::vector<std::int16_t> pending_;  // the first frame's samples, decoded ahead
  std::size_t pendingRead_ = 0;        // of which Read has given these
  bool ended_ = false;
};

// Decodes all of `mp3` at once, up to `maxSamples` samples: the samples and
// their format (nullopt when no frame decodes; then no samples).
//   DecodeWholeMp3({}, 1000) == {nullopt, {}}
struct DecodedPcm {
  std::optional<PcmFormat> format;
  std::vector<std::int16_t> samples;
};
DecodedPcm DecodeWholeMp3(const std::vector<std::uint8_t>& mp3, std::size_t maxSamples);

}  // namespace sonavel
