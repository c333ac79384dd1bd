/*
 * Turns the shim's output file into FirstSound records: each line is split on whitespace into a
 * tag, a pid and five integers, lines that fail to parse or carry another tag are dropped, and the
 * nanosecond fields become steady_clock time points.
 */
#include "bench/first_sound.h"

#include <fstream>
#include <sstream>
#include <string>

namespace sonavel::bench {
namespace {

FirstSound::Time FromNanoseconds(long long ns) {
  return FirstSound::Time(
      std::chrono::duration_cast<FirstSound::Time::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

std::vector<FirstSound> ReadFirstSounds(const std::filesystem::path& file) {
  std::vector<FirstSound> sounds;
  // A missing or unreadable file makes the first getline fail, so the result is empty.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    long long handedFirst = 0, handedLoud = 0, heardFirst = 0, heardLoud = 0, sinkUs = 0;
    FirstSound sound;
    // Extra trailing fields are ignored; a short or non-numeric line fails extraction and is
    // skipped.
    if (!(fields >> tag >> sound.pid >> handedFirst >> handedLoud >> heardFirst >> heardLoud >>
          sinkUs) ||
        tag != "first-sound") {
      continue;
    }
    sound.handedFirst = FromNanoseconds(handedFirst);
    sound.handedLoud = FromNanoseconds(handedLoud);
    sound.heardFirst = FromNanoseconds(heardFirst);
    sound.heardLoud = FromNanoseconds(heardLoud);
    sound.sinkLatency = std::chrono::microseconds(sinkUs);
    sounds.push_back(sound);
  }
  return sounds;
}

}  // namespace sonavel::bench
