// The sound output: PCM sources played one at a time on the user's default
// output device, through the sound server's client library (libpulse, which
// speaks to PulseAudio and to PipeWire's pulse server alike).
//
// One thread of its own (libpulse's threaded main loop) runs from
// construction to destruction; it reads every item from its source (for an
// Mp3Decoder: decodes it, piece by piece, as the server asks) and writes it,
// so a caller that blocks for any time cannot starve the audio. The connection to the
// server is made at construction, without waiting for it. Every item gets a
// stream of its own (a target buffer of 150 ms, started at 40 ms). The calls
// below take the loop's lock only for as long as the loop's own callbacks
// hold it (a piece of decoding), never for the server: they return at once.
//
// Nothing is reported. With no server, or one that went away, an item plays
// nothing; the next Play connects anew (also when a connection has not
// stood for 5 s), and its item plays once the connection stands.
// An item counts as finished only when the server reports that it played
// it out; a play-out the server reports as failed ends the item unfinished.
// Destruction ends the sound at once and joins the thread.
//
//   AudioOutput output("Sonavel");
//   output.Play(std::make_unique<Mp3Decoder>(bytes));  // returns at once
//   output.Stop();                                      // silence at once
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/pcm_source.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace sonavel {

class AudioOutput {
 public:
  // `clientName` (UTF-8) is how the sound server lists this program.
  explicit AudioOutput(const std::string& clientName);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Stops what plays and plays `source` from where it stands to its end.
  // A null source, or one without a format, only stops.
  void Play(std::unique_ptr<PcmSource> source);
  // Stops what plays or waits to play.
  void Stop();

  // Whether an item plays or waits for the server.
  bool Busy() const;
  // Items whose last sample the server reports played (for those who watch);
  // an item that was stopped, cut or whose play-out failed does not count.
  std::uint64_t Finished() const;

 private:
  // The loop's lock, held for a scope.
  class Lock;
  // All below run with the loop's lock held.
  void Connect();
  void Disconnect();
  void StartStream();
  void EndStream();
  void Feed(pa_stream* stream, std::size_t bytes);
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnWrite(pa_stream* stream, std::size_t bytes, void* self);
  static void OnDrained(pa_stream* stream, int success, void* self);

  std::string clientName_;
  pa_threaded_mainloop* loop_ = nullptr;  // null when libpulse cannot run: nothing plays
  pa_context* context_ = nullptr;
  std::chrono::steady_clock::time_point connectStarted_;
  pa_stream* stream_ = nullptr;
  std::unique_ptr<PcmSource> pending_;  // waits for the connection
  std::unique_ptr<PcmSource> source_;   // feeds stream_
  bool draining_ = false;               // source_ has ended; stream_ plays out
  std::uint64_t finished_ = 0;
};

}  // namespace sonavel
