#include "app/media_player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "audio/mp3_decoder.h"

namespace sonavel {
namespace {

// Whether `path` ends in ".mp3", letters in any case.
bool HasMp3Extension(const std::string& path) {
  static constexpr char kExtension[] = ".mp3";
  constexpr std::size_t kLength = sizeof(kExtension) - 1;
  if (path.size() < kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    auto byte = static_cast<unsigned char>(path[path.size() - kLength + i]);
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
    if (byte != static_cast<unsigned char>(kExtension[i])) return false;
  }
  return true;
}

// The whole regular file at `path`, up to `limit` bytes; nullopt when it
// cannot be read or is larger.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::nullopt;
  }
  // Read to the end, whatever the size said: the file may have grown.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > limit) return std::nullopt;
      bytes.resize(std::min(limit + 1, bytes.size() * 2));
    }
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

}  // namespace

MediaPlayer::MediaPlayer(QObject* parent) : QObject(parent) {
  QTimer::singleShot(0, this, [this] { EnsureOutput(); });
}

MediaPlayer::~MediaPlayer() = default;  // the output ends the sound and its thread

AudioOutput& MediaPlayer::EnsureOutput() {
  if (output_ == nullptr) output_ = std::make_unique<AudioOutput>("Sonavel");
  return *output_;
}

void MediaPlayer::Close() {
  EnsureOutput().Stop();
  item_.reset();
}

void MediaPlayer::Open(const std::string& path) {
  Close();
  if (!HasMp3Extension(path)) return;
  std::optional<std::vector<std::uint8_t>> bytes = ReadWholeFile(path, kMaxFileBytes);
  if (!bytes) return;
  item_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

void MediaPlayer::Play() {
  if (item_ == nullptr) return;
  // A decoder of its own for every Play, so that each starts at the beginning.
  EnsureOutput().Play(std::make_unique<Mp3Decoder>(item_));
}

}  // namespace sonavel
