#include "audio/mp3_decoder.h"

#include <mpg123.h>

#include <algorithm>
#include <utility>

namespace sonavel {
namespace {

// libmpg123 is given the input in pieces of this size, as it asks for more.
constexpr std::size_t kFeedPiece = 64 * 1024;
// The samples decoded ahead while looking for the first frame: one frame of
// MPEG-1 layer III in stereo.
constexpr std::size_t kFirstSamples = 1152 * 2;

}  // namespace

Mp3Decoder::Mp3Decoder(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
    : bytes_(std::move(bytes)) {
  if (bytes_ == nullptr || bytes_->empty()) return;
  int error = MPG123_OK;
  handle_ = mpg123_new(nullptr, &error);
  if (handle_ == nullptr) return;
  // Signed 16-bit at whatever rate and channels the stream has, no messages
  // on stderr.
  bool configured = mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET, 0) == MPG123_OK &&
                    mpg123_format_none(handle_) == MPG123_OK;
  const long* rates = nullptr;
  std::size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (std::size_t i = 0; configured && i < rateCount; ++i) {
    configured = mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO,
                               MPG123_ENC_SIGNED_16) == MPG123_OK;
  }
  if (!configured || mpg123_open_feed(handle_) != MPG123_OK) {
    Finish();
    return;
  }
  // The first frame tells the format; its samples are kept for Read.
  pending_.resize(kFirstSamples);
  pending_.resize(Pull(pending_.data(), pending_.size()));
  if (pending_.empty() || !format_) {
    format_.reset();
    Finish();
  }
}

Mp3Decoder::~Mp3Decoder() { Finish(); }

void Mp3Decoder::Finish() {
  ended_ = true;
  if (handle_ != nullptr) {
    mpg123_delete(handle_);  // closes the feed too
    handle_ = nullptr;
  }
}

bool Mp3Decoder::FeedMore() {
  if (handle_ == nullptr || fed_ >= bytes_->size()) return false;
  const std::size_t piece = std::min(kFeedPiece, bytes_->size() - fed_);
  if (mpg123_feed(handle_, bytes_->data() + fed_, piece) != MPG123_OK) return false;
  fed_ += piece;
  return true;
}

std::size_t Mp3Decoder::Pull(std::int16_t* out, std::size_t capacity) {
  std::size_t count = 0;
  while (count < capacity && !ended_) {
    std::size_t done = 0;
    const int result = mpg123_read(handle_, reinterpret_cast<unsigned char*>(out + count),
                                   (capacity - count) * sizeof(std::int16_t), &done);
    count += done / sizeof(std::int16_t);
    if (result == MPG123_OK) {
      if (done == 0) Finish();  // no progress: do not spin
    } else if (result == MPG123_NEED_MORE) {
      if (!FeedMore()) Finish();
    } else if (result == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0;
      int encoding = 0;
      if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK ||
          encoding != MPG123_ENC_SIGNED_16 || (channels != 1 && channels != 2) || rate <= 0) {
        Finish();
        continue;
      }
      const PcmFormat now{static_cast<int>(rate), channels};
      if (!format_) {
        format_ = now;
      } else if (*format_ != now) {
        Finish();  // the item ends where its format changes
      }
    } else {
      Finish();  // MPG123_DONE, or an error
    }
  }
  return count;
}

std::size_t Mp3Decoder::Read(std::int16_t* out, std::size_t capacity) {
  if (!format_) return 0;
  const auto channels = static_cast<std::size_t>(format_->channels);
  capacity -= capacity % channels;
  std::size_t count = std::min(capacity, pending_.size() - pendingRead_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingRead_), count, out);
  pendingRead_ += count;
  count += Pull(out + count, capacity - count);
  return count - count % channels;
}

DecodedPcm DecodeWholeMp3(const std::vector<std::uint8_t>& mp3, std::size_t maxSamples) {
  DecodedPcm decoded;
  Mp3Decoder decoder(std::make_shared<const std::vector<std::uint8_t>>(mp3));
  decoded.format = decoder.Format();
  if (!decoded.format) return decoded;
  constexpr std::size_t kPiece = 4096;
  while (decoded.samples.size() < maxSamples) {
    const std::size_t before = decoded.samples.size();
    decoded.samples.resize(before + kPiece);
    const std::size_t got =
        decoder.Read(decoded.samples.data() + before, std::min(kPiece, maxSamples - before));
    decoded.samples.resize(before + got);
    if (got == 0) break;
  }
  return decoded;
}

}  // namespace sonavel
