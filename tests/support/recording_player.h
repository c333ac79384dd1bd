// A player for SpeakText that plays nothing but records what it was asked,
// with a look at the file at the moment it was opened.
//
//   RecordingPlayer player;
//   SpeakText("abc", 4, player, service.Service());
//   player.Calls()           // {"open", "play"}
//   player.Opens()[0].size   // the bytes the file held when it was opened
//   player.Count("close")    // 0
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/speak_text.h"

namespace sonavel::test {

class RecordingPlayer : public AudioPlayer {
 public:
  struct Event {
    std::string what{};    // "open", "play" or "close"
    std::string path{};    // for "open"
    bool existed = false;  // a regular file stood at `path` when it was opened
    mode_t mode = 0;       // its permission bits
    std::size_t size = 0;  // its size in bytes
    std::string head{};    // its first 64 bytes
  };

  void Open(const std::string& path) override;
  void Play() override;
  void Close() override;

  // What was asked, in order: "open", "play", "close".
  std::vector<std::string> Calls() const;
  // The "open" events, in order.
  std::vector<Event> Opens() const;
  // How often `what` was asked.
  int Count(std::string_view what) const;

  std::vector<Event> events;
};

// For GoogleTest's messages: "open /tmp/x (regular, 4096 bytes)", "play".
void PrintTo(const RecordingPlayer::Event& event, std::ostream* out);

}  // namespace sonavel::test
