// A real MP3 for the player's and the click's tests: a 440 Hz tone, mono,
// 22,050 Hz, 32 kbit/s, encoded in-process with LAME; bytes.
//   std::string mp3 = ToneMp3(1.0);  // about 4 KB, plays for about one second
//   ToneMp3(0.0)                     // a few hundred bytes of frames with no sound
// When LAME fails the test fails (non-fatally) and the result is empty.
#pragma once

#include <string>

namespace sonavel::test {

std::string ToneMp3(double seconds);

}  // namespace sonavel::test
