// A source of PCM for the sound output: signed 16-bit samples in the
// machine's byte order, channels interleaved, read piece by piece on the
// output's thread.
//
//   std::unique_ptr<PcmSource> source = std::make_unique<Mp3Decoder>(bytes);
//   source->Format();                  // {22050, 1}, or nullopt: nothing to play
//   source->Read(buffer, 4096);        // samples written; 0 at the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace sonavel {

struct PcmFormat {
  int rate = 0;      // frames per second
  int channels = 0;  // 1 or 2

  bool operator==(const PcmFormat&) const = default;
};

class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // The samples' format; nullopt when the source has nothing to play.
  virtual const std::optional<PcmFormat>& Format() const = 0;
  // Writes up to `capacity` samples, whole frames only, and returns how
  // many; 0 at the end, and from then on.
  virtual std::size_t Read(std::int16_t* out, std::size_t capacity) = 0;
};

}  // namespace sonavel
