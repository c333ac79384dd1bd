// When a player's first sound is heard, in the clock of the click: what the
// preloaded shim (libsonavel_first_sound.so, first_sound_shim.cpp) writes and
// how a measurement reads it.
//
// Start a player with LD_PRELOAD naming the shim and SONAVEL_FIRST_SOUND_FILE
// naming a file. For each playback stream (each pa_stream_connect_playback)
// the shim appends one line once the stream plays and its first loud sample
// (magnitude >= 0.02 of full scale) has been written:
//
//   first-sound PID HANDED_FIRST HANDED_LOUD HEARD_FIRST HEARD_LOUD SINK_US
//
// Times are CLOCK_MONOTONIC nanoseconds (std::chrono::steady_clock here):
// HANDED_* when the write holding the stream's first sample, and its first
// loud sample, was handed to the sound server; HEARD_* when that sample
// reached the sink, from the stream's timing info (the server's read index
// and the sink's latency, as pa_stream_get_latency reckons them). SINK_US is
// the sink's latency in that timing info. Nothing is written for a stream
// whose samples are never loud.
//
//   auto sounds = ReadFirstSounds("first.txt");  // empty for a missing or empty file
//   sounds[0].heardLoud - click                  // the click to the first loud sample heard
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace sonavel::bench {

struct FirstSound {
  using Time = std::chrono::steady_clock::time_point;
  int pid = 0;
  Time handedFirst;
  Time handedLoud;
  Time heardFirst;
  Time heardLoud;
  std::chrono::microseconds sinkLatency{0};
};

// The lines of the file, in order; lines that are not "first-sound" lines
// are skipped.
std::vector<FirstSound> ReadFirstSounds(const std::filesystem::path& file);

}  // namespace sonavel::bench
