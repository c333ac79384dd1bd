// A preloaded shim around libpulse's playback calls that notes, in the
// monotonic clock, when each stream's first loud sample is handed to the
// sound server and when it reaches the sink. The line format, and how to
// start a player with it, are in first_sound.h.
//
// The timing info is asked for with each write from the first loud one on,
// until it shows the stream playing: a player that is still writing when its
// stream starts (the tool, mpg123) gets its line; a clip that the player
// hands over whole, shorter than the stream's start threshold, does not.
//
// It links nothing but libc: the libpulse calls it makes are looked up in
// the process, where they exist whenever pa_stream_write is called. A
// process that plays nothing pays only for loading it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <pulse/def.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The loudness a sample must reach, as a fraction of full scale.
constexpr double kLoud = 0.02;
constexpr int kSlots = 32;

struct StreamState {
  pa_stream* stream = nullptr;
  std::uint64_t written = 0;        // bytes handed to the server so far
  std::int64_t firstLoudByte = -1;  // where the first loud sample starts
  std::int64_t handedFirst = 0;     // monotonic nanoseconds
  std::int64_t handedLoud = 0;
  bool asking = false;  // a timing update is on its way
  bool done = false;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
StreamState states[kSlots];
int nextSlot = 0;

using WriteFunction = int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t,
                              pa_seek_mode_t);
using ConnectFunction = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t,
                                const pa_cvolume*, pa_stream*);
using SpecFunction = const pa_sample_spec* (*)(pa_stream*);
using UpdateFunction = pa_operation* (*)(pa_stream*, pa_stream_success_cb_t, void*);
using TimingFunction = const pa_timing_info* (*)(pa_stream*);
using UnrefFunction = void (*)(pa_operation*);

// libpulse's own definition of `name`. A player may have loaded libpulse
// with dlopen and RTLD_LOCAL (mpg123's output module does), out of RTLD_NEXT's
// reach, so ask libpulse itself; it is loaded whenever a stream exists.
template <typename Function>
Function Pulse(const char* name) {
  void* library = dlopen("libpulse.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return nullptr;
  auto* function = reinterpret_cast<Function>(dlsym(library, name));
  if (dlclose(library) != 0) std::fputs("first_sound_shim: dlclose failed\n", stderr);
  return function;
}

std::int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The slot of `stream`, or nullptr. The caller holds `lock`.
StreamState* Find(pa_stream* stream) {
  for (StreamState& state : states) {
    if (state.stream == stream) return &state;
  }
  return nullptr;
}

std::size_t SampleBytes(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return 1;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return 2;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return 4;
    default:
      return 0;
  }
}

// The magnitude of one sample in the machine's own byte order, 0..1; -1 for
// a format it does not read.
double Magnitude(const unsigned char* at, pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return (at[0] >= 128 ? at[0] - 128 : 128 - at[0]) / 128.0;
    case PA_SAMPLE_S16NE: {
      std::int16_t value;
      std::memcpy(&value, at, sizeof value);
      return (value < 0 ? -static_cast<double>(value) : value) / 32768.0;
    }
    case PA_SAMPLE_S32NE: {
      std::int32_t value;
      std::memcpy(&value, at, sizeof value);
      return (value < 0 ? -static_cast<double>(value) : value) / 2147483648.0;
    }
    case PA_SAMPLE_FLOAT32NE: {
      float value;
      std::memcpy(&value, at, sizeof value);
      return value < 0 ? -value : value;
    }
    default:
      return -1;
  }
}

// The byte offset of the first loud sample in `data`, or -1.
std::int64_t FirstLoud(const void* data, std::size_t size, pa_sample_format_t format) {
  const std::size_t step = SampleBytes(format);
  if (step == 0 || data == nullptr) return -1;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t at = 0; at + step <= size; at += step) {
    const double magnitude = Magnitude(bytes + at, format);
    if (magnitude < 0) return -1;
    if (magnitude >= kLoud) return static_cast<std::int64_t>(at);
  }
  return -1;
}

void Report(const StreamState& state, std::int64_t heardFirst, std::int64_t heardLoud,
            std::uint64_t sinkUs) {
  const char* path = getenv("SONAVEL_FIRST_SOUND_FILE");
  if (path == nullptr || *path == '\0') return;
  char line[256];
  const int length =
      std::snprintf(line, sizeof line, "first-sound %d %lld %lld %lld %lld %llu\n",
                    static_cast<int>(getpid()), static_cast<long long>(state.handedFirst),
                    static_cast<long long>(state.handedLoud), static_cast<long long>(heardFirst),
                    static_cast<long long>(heardLoud), static_cast<unsigned long long>(sinkUs));
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of a short line to an O_APPEND file: lines of several
  // processes do not interleave.
  if (write(fd, line, static_cast<std::size_t>(length)) != length) {
    std::fputs("first_sound_shim: cannot write the first-sound line\n", stderr);
  }
  if (close(fd) != 0) std::fputs("first_sound_shim: cannot close the first-sound file\n", stderr);
}

void TimingArrived(pa_stream* stream, int success, void*);

// Asks the server for the stream's timing info, unless it is on its way.
// The caller holds `lock`.
void AskForTiming(pa_stream* stream, StreamState& state) {
  static const auto kUpdate = Pulse<UpdateFunction>("pa_stream_update_timing_info");
  static const auto kUnref = Pulse<UnrefFunction>("pa_operation_unref");
  if (state.done || state.asking || state.firstLoudByte < 0 || kUpdate == nullptr ||
      kUnref == nullptr) {
    return;
  }
  pa_operation* operation = kUpdate(stream, &TimingArrived, nullptr);
  if (operation == nullptr) return;
  state.asking = true;
  kUnref(operation);
}

// The server's timing info has come: once the stream plays, when its first
// sample and its first loud sample reach (or reached) the sink.
void TimingArrived(pa_stream* stream, int success, void*) {
  static const auto kTiming = Pulse<TimingFunction>("pa_stream_get_timing_info");
  static const auto kSpec = Pulse<SpecFunction>("pa_stream_get_sample_spec");
  if (pthread_mutex_lock(&lock) != 0) return;
  StreamState* state = Find(stream);
  if (state != nullptr) state->asking = false;
  const pa_timing_info* info = success && kTiming != nullptr ? kTiming(stream) : nullptr;
  const pa_sample_spec* format = kSpec != nullptr ? kSpec(stream) : nullptr;
  if (state != nullptr && !state->done && info != nullptr && format != nullptr && info->playing &&
      !info->read_index_corrupt) {
    const std::size_t frameBytes = SampleBytes(format->format) * format->channels;
    const double bytesPerSecond = static_cast<double>(frameBytes) * format->rate;
    // The info's timestamp is wall-clock time; move it to the monotonic clock.
    const std::int64_t offset = Nanoseconds(CLOCK_MONOTONIC) - Nanoseconds(CLOCK_REALTIME);
    const std::int64_t current = static_cast<std::int64_t>(info->timestamp.tv_sec) * 1000000000 +
                                 static_cast<std::int64_t>(info->timestamp.tv_usec) * 1000 + offset;
    // The sample at the read index reaches the sink after the sink's latency;
    // later samples follow at the stream's rate.
    const auto heard = [&](std::int64_t byte) {
      const double ahead = static_cast<double>(byte - info->read_index) / bytesPerSecond;
      return current + static_cast<std::int64_t>(info->sink_usec) * 1000 +
             static_cast<std::int64_t>(ahead * 1e9);
    };
    if (bytesPerSecond > 0) {
      state->done = true;
      Report(*state, heard(0), heard(state->firstLoudByte), info->sink_usec);
    }
  }
  if (pthread_mutex_unlock(&lock) != 0) std::fputs("first_sound_shim: unlock failed\n", stderr);
}

}  // namespace

extern "C" int pa_stream_connect_playback(pa_stream* stream, const char* device,
                                          const pa_buffer_attr* attributes, pa_stream_flags_t flags,
                                          const pa_cvolume* volume, pa_stream* syncWith) {
  static const auto kReal = Pulse<ConnectFunction>("pa_stream_connect_playback");
  if (pthread_mutex_lock(&lock) == 0) {
    StreamState* state = Find(stream);
    if (state == nullptr) {
      state = &states[nextSlot];
      nextSlot = (nextSlot + 1) % kSlots;
    }
    *state = StreamState{};
    state->stream = stream;
    if (pthread_mutex_unlock(&lock) != 0) std::fputs("first_sound_shim: unlock failed\n", stderr);
  }
  if (kReal == nullptr) return -PA_ERR_NOTSUPPORTED;
  return kReal(stream, device, attributes, flags, volume, syncWith);
}

extern "C" int pa_stream_write(pa_stream* stream, const void* data, size_t size,
                               pa_free_cb_t freeData, int64_t offset, pa_seek_mode_t seek) {
  static const auto kReal = Pulse<WriteFunction>("pa_stream_write");
  static const auto kSpec = Pulse<SpecFunction>("pa_stream_get_sample_spec");
  // Read the samples before the call: with a free callback, libpulse may
  // release them inside it.
  const std::int64_t handed = Nanoseconds(CLOCK_MONOTONIC);
  const pa_sample_spec* format = kSpec != nullptr ? kSpec(stream) : nullptr;
  const std::int64_t loud = format != nullptr ? FirstLoud(data, size, format->format) : -1;
  if (kReal == nullptr) return -PA_ERR_NOTSUPPORTED;
  const int result = kReal(stream, data, size, freeData, offset, seek);
  if (result != 0 || pthread_mutex_lock(&lock) != 0) return result;
  StreamState* state = Find(stream);
  if (state != nullptr && !state->done) {
    if (state->written == 0) state->handedFirst = handed;
    if (state->firstLoudByte < 0 && loud >= 0) {
      state->firstLoudByte = static_cast<std::int64_t>(state->written) + loud;
      state->handedLoud = handed;
    }
    state->written += size;
    AskForTiming(stream, *state);
  }
  if (pthread_mutex_unlock(&lock) != 0) std::fputs("first_sound_shim: unlock failed\n", stderr);
  return result;
}
