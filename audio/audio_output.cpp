#include "audio/audio_output.h"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/operation.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace sonavel {
namespace {

// The stream's target buffer: how long the audio thread may be late without
// a dropout. 40 ms and 80 ms gave dropouts of 20-60 ms on an idle virtual
// machine; 20 ms did on PipeWire.
constexpr pa_usec_t kTargetBuffer = 150 * 1000;
// What the server waits for before a stream starts. The source is decoded
// piece by piece as the server asks, and a piece of 40 ms decodes in far less
// than that, so the start is there at once; asking for the whole target
// buffer made PipeWire lose the start of the first item after a restart now
// and then.
constexpr pa_usec_t kStartBuffer = 40 * 1000;
// A connection that has not stood after this long (a server that accepted
// and never answered) is given up by the next Play.
constexpr std::chrono::seconds kConnectLimit(5);

}  // namespace

class AudioOutput::Lock {
 public:
  explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) {
    if (loop_ != nullptr) pa_threaded_mainloop_lock(loop_);
  }
  ~Lock() {
    if (loop_ != nullptr) pa_threaded_mainloop_unlock(loop_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

AudioOutput::AudioOutput(const std::string& clientName) : clientName_(clientName) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return;
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return;
  }
  Lock lock(loop_);
  Connect();
}

AudioOutput::~AudioOutput() {
  if (loop_ == nullptr) return;
  {
    Lock lock(loop_);
    pending_.reset();
    Disconnect();
  }
  pa_threaded_mainloop_stop(loop_);  // joins the loop's thread
  pa_threaded_mainloop_free(loop_);
}

void AudioOutput::Play(std::unique_ptr<PcmSource> source) {
  Lock lock(loop_);
  EndStream();
  pending_.reset();
  if (loop_ == nullptr || source == nullptr || !source->Format()) return;
  pending_ = std::move(source);
  const pa_context_state_t state =
      context_ != nullptr ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
  if (state == PA_CONTEXT_READY) {
    StartStream();
  } else if (!PA_CONTEXT_IS_GOOD(state) ||
             std::chrono::steady_clock::now() - connectStarted_ > kConnectLimit) {
    // The server went away, was never there, or does not answer: try again
    // now; the item starts when the connection stands (OnContextState).
    Disconnect();
    Connect();
  }
}

void AudioOutput::Stop() {
  Lock lock(loop_);
  EndStream();
  pending_.reset();
}

bool AudioOutput::Busy() const {
  Lock lock(loop_);
  return stream_ != nullptr || pending_ != nullptr;
}

std::uint64_t AudioOutput::Finished() const {
  Lock lock(loop_);
  return finished_;
}

void AudioOutput::Connect() {
  connectStarted_ = std::chrono::steady_clock::now();
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, &AudioOutput::OnContextState, this);
  // No server started on our behalf: a desktop runs its own.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) Disconnect();
}

void AudioOutput::Disconnect() {
  EndStream();
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void AudioOutput::StartStream() {
  std::unique_ptr<PcmSource> source = std::move(pending_);
  const PcmFormat format = *source->Format();
  const pa_sample_spec sampleSpec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(format.rate),
                                  static_cast<std::uint8_t>(format.channels)};
  if (pa_sample_spec_valid(&sampleSpec) == 0) return;
  pa_stream* stream = pa_stream_new(context_, "speech", &sampleSpec, nullptr);
  if (stream == nullptr) return;
  pa_buffer_attr buffer;
  buffer.maxlength = static_cast<std::uint32_t>(-1);
  buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetBuffer, &sampleSpec));
  buffer.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(kStartBuffer, &sampleSpec));
  buffer.minreq = static_cast<std::uint32_t>(-1);
  buffer.fragsize = static_cast<std::uint32_t>(-1);
  pa_stream_set_state_callback(stream, &AudioOutput::OnStreamState, this);
  pa_stream_set_write_callback(stream, &AudioOutput::OnWrite, this);
  if (pa_stream_connect_playback(stream, nullptr, &buffer, PA_STREAM_ADJUST_LATENCY, nullptr,
                                 nullptr) < 0) {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return;
  }
  stream_ = stream;
  source_ = std::move(source);
  draining_ = false;
}

void AudioOutput::EndStream() {
  if (stream_ != nullptr) {
    // Disconnecting removes the stream from the sink: the sound ends at once.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  source_.reset();
  draining_ = false;
}

void AudioOutput::Feed(pa_stream* stream, std::size_t bytes) {
  const auto frame = static_cast<std::size_t>(source_->Format()->channels) * sizeof(std::int16_t);
  while (bytes >= frame) {
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
      EndStream();
      return;
    }
    size = std::min(size, bytes);
    size -= size % frame;
    const std::size_t samples =
        size == 0 ? 0
                  : source_->Read(static_cast<std::int16_t*>(data), size / sizeof(std::int16_t));
    if (samples == 0) {
      pa_stream_cancel_write(stream);
      if (size == 0) return;
      // The source has ended: let the server play out what it holds, then end.
      source_.reset();
      draining_ = true;
      pa_operation* drain = pa_stream_drain(stream, &AudioOutput::OnDrained, this);
      if (drain == nullptr) {
        EndStream();
      } else {
        pa_operation_unref(drain);
      }
      return;
    }
    const std::size_t written = samples * sizeof(std::int16_t);
    if (pa_stream_write(stream, data, written, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      EndStream();
      return;
    }
    bytes -= std::min(bytes, written);
  }
}

void AudioOutput::OnContextState(pa_context* context, void* self) {
  auto* output = static_cast<AudioOutput*>(self);
  if (context != output->context_) return;
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) {
    if (output->pending_ != nullptr) output->StartStream();
  } else if (!PA_CONTEXT_IS_GOOD(state)) {
    // Gone: what played or waited ends; the next Play connects anew.
    output->EndStream();
    output->pending_.reset();
  }
}

void AudioOutput::OnStreamState(pa_stream* stream, void* self) {
  auto* output = static_cast<AudioOutput*>(self);
  if (stream == output->stream_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    output->EndStream();
  }
}

void AudioOutput::OnWrite(pa_stream* stream, std::size_t bytes, void* self) {
  auto* output = static_cast<AudioOutput*>(self);
  if (stream == output->stream_ && !output->draining_ && output->source_ != nullptr) {
    output->Feed(stream, bytes);
  }
}

void AudioOutput::OnDrained(pa_stream* stream, int success, void* self) {
  auto* output = static_cast<AudioOutput*>(self);
  if (stream != output->stream_) return;
  // A failed drain (the server refused it, or did not answer in time) says
  // nothing about what was heard: the item ends, but not as finished.
  if (success != 0) ++output->finished_;
  output->EndStream();
}

}  // namespace sonavel
