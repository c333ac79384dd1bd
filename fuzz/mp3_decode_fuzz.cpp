// The player's MP3 decoder over any bytes: it ends, gives whole frames of a
// format it can play, and gives the same samples however they are read.
//
// Input: one option byte (the size of the pieces of the second reading, 1 to
// 256 frames), then the MP3 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/mp3_decoder.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace sonavel;

// Far more than any input here decodes to, so that a loop would show.
constexpr std::size_t kMaxSamples = std::size_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceFrames = static_cast<std::size_t>(data[0]) + 1;
  const std::vector<std::uint8_t> mp3(data + 1, data + size);

  const DecodedPcm whole = DecodeWholeMp3(mp3, kMaxSamples);
  FUZZ_CHECK(whole.samples.size() < kMaxSamples);
  if (!whole.format) {
    FUZZ_CHECK(whole.samples.empty());
  } else {
    const PcmFormat format = *whole.format;
    FUZZ_CHECK(format.channels == 1 || format.channels == 2);
    FUZZ_CHECK(format.rate >= 8000 && format.rate <= 48000);
    FUZZ_CHECK(!whole.samples.empty());
    FUZZ_CHECK(whole.samples.size() % static_cast<std::size_t>(format.channels) == 0);
  }

  // Read again in small pieces of an odd size: the same samples.
  Mp3Decoder decoder(std::make_shared<const std::vector<std::uint8_t>>(mp3));
  FUZZ_CHECK(decoder.Format() == whole.format);
  std::vector<std::int16_t> pieces;
  const std::size_t capacity = pieceFrames * 2 + 1;
  std::vector<std::int16_t> buffer(capacity);
  while (pieces.size() < kMaxSamples) {
    const std::size_t got = decoder.Read(buffer.data(), capacity);
    FUZZ_CHECK(got <= capacity);
    if (got == 0) break;
    if (decoder.Format())
      FUZZ_CHECK(got % static_cast<std::size_t>(decoder.Format()->channels) == 0);
    pieces.insert(pieces.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  FUZZ_CHECK(pieces == whole.samples);
  FUZZ_CHECK(decoder.Read(buffer.data(), capacity) == 0);  // and stays ended
  return 0;
}
