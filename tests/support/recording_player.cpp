/*
 * Records each AudioPlayer call as an Event appended to `events`, and Open also snapshots the file
 * at that moment. The queries filter or count that list in call order.
 */
#include "tests/support/recording_player.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace sonavel::test {

void RecordingPlayer::Open(const std::string& path) {
  Event event{"open", path};
  struct stat info {};
  // lstat does not follow a symlink, so a link, folder or missing path records only the path, with
  // existed false.
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    event.existed = true;
    // Permission bits plus setuid, setgid and sticky.
    event.mode = info.st_mode & 07777;
    event.size = static_cast<std::size_t>(info.st_size);
    std::ifstream in(path, std::ios::binary);
    event.head.resize(64);
    in.read(event.head.data(), 64);
    // gcount gives how much was read, so a 10-byte file keeps a 10-byte head.
    event.head.resize(static_cast<std::size_t>(in.gcount()));
  }
  events.push_back(std::move(event));
}

void RecordingPlayer::Play() { events.push_back({"play", {}}); }

void RecordingPlayer::Close() { events.push_back({"close", {}}); }

std::vector<std::string> RecordingPlayer::Calls() const {
  std::vector<std::string> calls;
  for (const Event& event : events) calls.push_back(event.what);
  return calls;
}

std::vector<RecordingPlayer::Event> RecordingPlayer::Opens() const {
  std::vector<Event> opens;
  for (const Event& event : events) {
    if (event.what == "open") opens.push_back(event);
  }
  return opens;
}

int RecordingPlayer::Count(std::string_view what) const {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const Event& event) { return event.what == what; }));
}

void PrintTo(const RecordingPlayer::Event& event, std::ostream* out) {
  *out << event.what;
  if (event.what != "open") return;
  *out << ' ' << event.path;
  if (event.existed) {
    *out << " (regular, " << event.size << " bytes)";
  } else {
    *out << " (no regular file)";
  }
}

}  // namespace sonavel::test
