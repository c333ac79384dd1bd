// The window's audio player: a control without a surface, owned by the
// window, which names it 媒体播放1 ("media player 1") after the window form's
// controls, beside 编辑框1 and 按钮1 (see main_window.h).
//
// Open stops and closes the open item at once, then reads the whole file
// (file-system bytes) into memory, so the file may be removed the moment
// Open returns: nothing reads it by name later. The decoder is chosen by
// the name's extension: ".mp3" (any case) is MP3. Any other extension, a
// file that cannot be read, one that is not a regular file, or one over
// kMaxFileBytes leaves nothing open. Play starts the open item from its
// beginning and returns at once: on the caller's thread it makes the item's
// Mp3Decoder, which decodes the first frame to learn the
// format; the rest is decoded and written on the output's own thread
// (AudioOutput), which never waits for the caller's; the output
// connects to the sound server as soon as the event loop runs, so that the
// window is shown first and the first click finds the connection made.
// Close stops and closes. Nothing is reported: a file that does not decode, or a
// missing sound server, plays nothing. The sound ends with the player.
//
//   MediaPlayer player;
//   player.Open("/tmp/plorix_yuyin_a8Zk0Qm3.mp3");
//   DeleteFile("/tmp/plorix_yuyin_a8Zk0Qm3.mp3");  // the player holds the bytes
//   player.Play();
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/speak_text.h"
#include "audio/audio_output.h"

namespace sonavel {

class MediaPlayer : public QObject, public AudioPlayer {
  Q_OBJECT

 public:
  // The largest file Open reads.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

  explicit MediaPlayer(QObject* parent = nullptr);
  ~MediaPlayer() override;

  void Open(const std::string& path) override;
  void Play() override;
  void Close() override;

  // Whether an item is open.
  bool IsOpen() const { return item_ != nullptr; }
  // The output, for those who watch it.
  const AudioOutput& Output() { return EnsureOutput(); }

 private:
  // The output, made on first use: once the event loop runs after
  // construction (the window is on screen by then), or by the first call.
  AudioOutput& EnsureOutput();

  std::unique_ptr<AudioOutput> output_;
  std::shared_ptr<const std::vector<std::uint8_t>> item_;  // the open MP3's bytes
};

}  // namespace sonavel
