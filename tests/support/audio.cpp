/*
 * Reads and writes WAV files, makes test tones, and measures audio so a recording can be compared
 * with a reference. `ReadWav` walks the RIFF chunks, decodes the integer or float samples to
 * floats and averages the channels into one; `WriteWav` writes 16-bit mono PCM. `Envelope` cuts
 * audio into fixed windows of RMS level, which the loudness measures and both matchers use.
 * `MatchEnvelope` slides the whole reference envelope along the recording to find the lag of best
 * Pearson correlation. `MatchPieces` starts from that lag and follows the reference piece by
 * piece, letting each piece shift by a bounded pause.
 */
#include "tests/support/audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace sonavel::test {
namespace {

// Little-endian: bytes are read from the last to the first, so 0x10 0x27 gives 0x2710, which is
// 10000.
uint32_t Little(const std::string& data, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
  }
  return value;
}

float SampleAt(const std::string& data, size_t at, int bits, bool isFloat) {
  if (isFloat) {
    const uint32_t raw = Little(data, at, 4);
    float value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }
  // 8-bit WAV samples are unsigned, with 128 as silence: 0 becomes -1.0 and 255 becomes 127/128.
  if (bits == 8) return static_cast<float>(static_cast<unsigned char>(data[at]) - 128) / 128.0f;
  const uint32_t raw = Little(data, at, bits / 8);
  const int shift = 32 - bits;
  // Shifting the top data bit into bit 31 and arithmetically shifting back sign-extends the value:
  // 24-bit 0xFFFFFF becomes -1.
  const auto value = static_cast<int32_t>(raw << shift) >> shift;
  // The value is divided by 2^(bits-1), so a 16-bit -32768 becomes -1.0.
  return static_cast<float>(static_cast<double>(value) / std::ldexp(1.0, bits - 1));
}

}  // namespace

Audio ReadWav(const std::filesystem::path& path) {
  const std::string data = sonavel::test::ReadFile(path);
  const auto fail = [&](const std::string& why) {
    return std::runtime_error(path.string() + ": " + why);
  };
  // A WAVE file has "RIFF" at offset 0 and "WAVE" at offset 8; its chunks start at offset 12.
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
    throw fail("not a RIFF WAVE file");
  }
  int format = 0, channels = 0, bits = 0;
  Audio audio;
  size_t at = 12;
  while (at + 8 <= data.size()) {
    const std::string id = data.substr(at, 4);
    const size_t size = Little(data, at + 4, 4);
    const size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > data.size()) throw fail("short fmt chunk");
      format = static_cast<int>(Little(data, body, 2));
      channels = static_cast<int>(Little(data, body + 2, 2));
      audio.rate = static_cast<int>(Little(data, body + 4, 4));
      bits = static_cast<int>(Little(data, body + 14, 2));
      // For the extensible format (0xFFFE), the real format code is in the first two bytes of the
      // subformat GUID, 24 bytes into the chunk body.
      if (format == 0xFFFE && size >= 40) format = static_cast<int>(Little(data, body + 24, 2));
    } else if (id == "data") {
      // The data chunk can be decoded only after a fmt chunk has set the channel count and rate.
      if (channels <= 0 || audio.rate <= 0) throw fail("data before fmt");
      const bool isFloat = format == 3;
      if (!(format == 1 || (isFloat && bits == 32)) ||
          !(bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
        throw fail("unsupported sample format " + std::to_string(format) + "/" +
                   std::to_string(bits));
      }
      const size_t rest = data.size() - body;
      // A size of 0, or one that runs past the end of the file, is read only up to the file's end.
      const size_t available = size == 0 ? rest : std::min(size, rest);
      const size_t frame = static_cast<size_t>(channels) * static_cast<size_t>(bits / 8);
      // A partial frame at the end is dropped.
      const size_t frames = available / frame;
      audio.samples.resize(frames);
      for (size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) {
          sum +=
              SampleAt(data, body + f * frame + static_cast<size_t>(c * bits / 8), bits, isFloat);
        }
        // All channels are averaged into one mono sample.
        audio.samples[f] = sum / static_cast<float>(channels);
      }
      return audio;
    }
    // Chunks are padded to an even length: a chunk of size 5 is followed by the next one at body +
    // 6.
    at = body + size + (size & 1);
  }
  throw fail("no data chunk");
}

void WriteWav(const std::filesystem::path& path, const Audio& audio) {
  std::string data;
  const auto put = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) data += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  // Two bytes per sample. The 36 counts the bytes between the RIFF size field and the sample data:
  // "WAVE" (4), the fmt header (8), its body (16) and the data header (8).
  const auto size = static_cast<uint32_t>(audio.samples.size() * 2);
  data += "RIFF";
  put(36 + size, 4);
  data += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(static_cast<uint32_t>(audio.rate), 4);
  // Byte rate is rate × 2 and block align is 2, for one channel of 16 bits.
  put(static_cast<uint32_t>(audio.rate) * 2, 4);
  put(2, 2);
  put(16, 2);
  data += "data";
  put(size, 4);
  for (const float sample : audio.samples) {
    // Samples are clamped to [-1, 1] and scaled by 32767, so -1.0 is written as -32767.
    const auto value = static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767));
    put(static_cast<uint16_t>(value), 2);
  }
  sonavel::test::WriteFile(path, data);
}

Audio Tone(int rate, double hertz, double seconds, double amplitude) {
  Audio audio;
  audio.rate = rate;
  // The sample count is truncated: 0.0101 s at 1000 Hz gives 10 samples.
  audio.samples.resize(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < audio.samples.size(); ++i) {
    audio.samples[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * hertz * static_cast<double>(i) / rate));
  }
  return audio;
}

std::optional<size_t> FirstLoudSample(const Audio& audio, float threshold) {
  const auto found = std::find_if(audio.samples.begin(), audio.samples.end(),
                                  [&](float sample) { return std::fabs(sample) >= threshold; });
  if (found == audio.samples.end()) return std::nullopt;
  return static_cast<size_t>(found - audio.samples.begin());
}

float Peak(const Audio& audio) {
  float peak = 0;
  for (const float sample : audio.samples) peak = std::max(peak, std::fabs(sample));
  return peak;
}

double Rms(const Audio& audio) {
  // Empty audio gives 0 rather than dividing by zero.
  if (audio.samples.empty()) return 0;
  double sum = 0;
  for (const float sample : audio.samples) sum += static_cast<double>(sample) * sample;
  return std::sqrt(sum / static_cast<double>(audio.samples.size()));
}

std::vector<double> Envelope(const Audio& audio, double windowSeconds) {
  // A window has at least one sample, and a partial window at the end is dropped: at 22050 Hz,
  // 0.01 s gives 220 samples.
  const auto window = std::max<size_t>(1, static_cast<size_t>(windowSeconds * audio.rate));
  std::vector<double> envelope;
  for (size_t start = 0; start + window <= audio.samples.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) {
      sum += static_cast<double>(audio.samples[i]) * audio.samples[i];
    }
    envelope.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return envelope;
}

double LoudSeconds(const Audio& audio, double threshold, double windowSeconds) {
  const std::vector<double> envelope = Envelope(audio, windowSeconds);
  const auto loud =
      std::count_if(envelope.begin(), envelope.end(), [&](double rms) { return rms >= threshold; });
  // The number of windows at or above the threshold, converted back to seconds.
  return static_cast<double>(loud) * windowSeconds;
}

EnvelopeMatch MatchEnvelope(const Audio& recording, const Audio& reference, double windowSeconds) {
  const std::vector<double> rec = Envelope(recording, windowSeconds);
  const std::vector<double> ref = Envelope(reference, windowSeconds);
  EnvelopeMatch best;
  // With no reference, or a reference longer than the recording, the default-constructed match
  // comes back.
  if (ref.empty() || ref.size() > rec.size()) return best;
  const size_t n = ref.size();
  const double refMean = std::accumulate(ref.begin(), ref.end(), 0.0) / static_cast<double>(n);
  double refVar = 0, refEnergy = 0;
  for (const double v : ref) {
    refVar += (v - refMean) * (v - refMean);
    refEnergy += v * v;
  }
  // A flat reference has no variance, so no correlation can be computed.
  if (refVar <= 0) return best;
  // -2 is below any Pearson value, so the first lag checked always becomes the best.
  best.correlation = -2;
  for (size_t lag = 0; lag + n <= rec.size(); ++lag) {
    double recSum = 0;
    for (size_t i = 0; i < n; ++i) recSum += rec[lag + i];
    const double recMean = recSum / static_cast<double>(n);
    double cov = 0, recVar = 0, recEnergy = 0;
    for (size_t i = 0; i < n; ++i) {
      const double r = rec[lag + i] - recMean;
      cov += r * (ref[i] - refMean);
      recVar += r * r;
      recEnergy += rec[lag + i] * rec[lag + i];
    }
    // A flat stretch of the recording counts as correlation 0.
    const double correlation = recVar > 0 ? cov / std::sqrt(recVar * refVar) : 0;
    // The strict comparison keeps the earliest lag when correlations tie.
    if (correlation > best.correlation) {
      best.correlation = correlation;
      best.offsetSeconds = static_cast<double>(lag) * windowSeconds;
      // The gain is the ratio of the RMS levels of the recording stretch and the reference.
      best.gain = std::sqrt(recEnergy / refEnergy);
    }
  }
  return best;
}

namespace {

// Pearson correlation of rec[lag .. lag + n) with ref[from .. from + n).
double Correlation(const std::vector<double>& rec, size_t lag, const std::vector<double>& ref,
                   size_t from, size_t n) {
  double sumA = 0, sumB = 0;
  for (size_t i = 0; i < n; ++i) {
    sumA += rec[lag + i];
    sumB += ref[from + i];
  }
  const double meanA = sumA / static_cast<double>(n), meanB = sumB / static_cast<double>(n);
  double cov = 0, varA = 0, varB = 0;
  for (size_t i = 0; i < n; ++i) {
    const double a = rec[lag + i] - meanA, b = ref[from + i] - meanB;
    cov += a * b;
    varA += a * a;
    varB += b * b;
  }
  // Returns 0 when either side is flat.
  return varA > 0 && varB > 0 ? cov / std::sqrt(varA * varB) : 0;
}

}  // namespace

EnvelopeMatch MatchPieces(const Audio& recording, const Audio& reference, double windowSeconds,
                          double pieceSeconds, double maxPauseSeconds) {
  const EnvelopeMatch whole = MatchEnvelope(recording, reference, windowSeconds);
  const std::vector<double> rec = Envelope(recording, windowSeconds);
  const std::vector<double> ref = Envelope(reference, windowSeconds);
  EnvelopeMatch result;
  // The whole-envelope match gives the starting lag; without a positive correlation there is
  // nothing to refine.
  if (whole.correlation <= 0) return result;
  // A piece is at least two windows long: 0.5 s with 0.01 s windows gives 50 windows.
  const auto piece = std::max<size_t>(2, static_cast<size_t>(pieceSeconds / windowSeconds));
  const auto pause = static_cast<long>(maxPauseSeconds / windowSeconds);
  // A small backward search of 0.05 s: with 0.01 s windows that is 5 windows.
  const long back = std::lround(0.05 / windowSeconds);
  const double loudest = *std::max_element(ref.begin(), ref.end());

  // lag: where ref[from] sits in rec, less `from`
  long lag = std::lround(whole.offsetSeconds / windowSeconds);
  // These hold the correlations weighted by energy and the energy sums behind the gain.
  double weighted = 0, weights = 0, recEnergy = 0, refEnergy = 0;
  bool first = true;
  for (size_t from = 0; from < ref.size(); from += piece) {
    const size_t n = std::min(piece, ref.size() - from);
    double energy = 0;
    for (size_t i = from; i < from + n; ++i) energy += ref[i] * ref[i];
    // Single-window tails and pieces whose RMS is below 1/20 of the loudest window are skipped and
    // do not move the lag.
    if (n < 2 || std::sqrt(energy / static_cast<double>(n)) < loudest / 20) continue;
    double best = -2;
    long bestLag = lag;
    // The first piece may shift a full pause either way. Each later piece may move back only
    // slightly but forward by up to a pause, because a pause in the recording delays everything
    // after it.
    for (long l = lag - (first ? pause : back); l <= lag + pause; ++l) {
      const long at = static_cast<long>(from) + l;
      if (at < 0 || static_cast<size_t>(at) + n > rec.size()) continue;
      const double c = Correlation(rec, static_cast<size_t>(at), ref, from, n);
      if (c > best) {
        best = c;
        bestLag = l;
      }
    }
    if (best < -1) return EnvelopeMatch{};  // the piece does not fit in the recording
    // The match starts where the first loud piece was found.
    if (first) result.offsetSeconds = static_cast<double>(bestLag) * windowSeconds;
    first = false;
    lag = bestLag;
    // Each piece's correlation is weighted by its energy, so loud pieces count for more in the
    // result.
    weighted += best * energy;
    weights += energy;
    for (size_t i = 0; i < n; ++i) {
      const double r = rec[static_cast<size_t>(static_cast<long>(from + i) + lag)];
      recEnergy += r * r;
    }
    refEnergy += energy;
  }
  if (weights <= 0) return EnvelopeMatch{};
  result.correlation = weighted / weights;
  // The gain is taken only over the matched loud pieces, at their chosen lags.
  result.gain = std::sqrt(recEnergy / refEnergy);
  return result;
}

}  // namespace sonavel::test
