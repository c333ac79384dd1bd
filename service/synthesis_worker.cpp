#include "service/synthesis_worker.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

extern char** environ;

namespace sonavel::service {
namespace {

using Clock = std::chrono::steady_clock;

// A request's text is at most kMaxTextBytes long; this leaves room.
constexpr std::uint32_t kMaxRequestText = 64 * 1024;
// 180 s of MP3 at 56 kbit/s is about 1.3 MB.
constexpr std::uint32_t kMaxAnswer = 16 * 1024 * 1024;

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = send(fd, bytes, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads exactly `size` bytes; false at end of input, on an error, or when
// `deadline` passes first (a zero deadline waits for ever).
bool ReadAll(int fd, void* data, std::size_t size, Clock::time_point deadline = {}) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    if (deadline != Clock::time_point{}) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd watch{.fd = fd, .events = POLLIN, .revents = 0};
      const int ready = poll(&watch, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteBlock(int fd, std::string_view block) {
  const auto length = static_cast<std::uint32_t>(block.size());
  return WriteAll(fd, &length, sizeof length) && WriteAll(fd, block.data(), block.size());
}

// Reads a length and that many bytes, the length at most `limit`.
bool ReadBlock(int fd, std::uint32_t limit, std::string* block, Clock::time_point deadline = {}) {
  std::uint32_t length = 0;
  if (!ReadAll(fd, &length, sizeof length, deadline) || length > limit) return false;
  block->resize(length);
  return ReadAll(fd, block->data(), length, deadline);
}

}  // namespace

SynthesisWorker::SynthesisWorker(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

SynthesisWorker::~SynthesisWorker() {
  std::lock_guard lock(mutex_);
  End(false);
}

pid_t SynthesisWorker::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

bool SynthesisWorker::Start(std::string* error) {
  std::lock_guard lock(mutex_);
  return Spawn(error);
}

bool SynthesisWorker::Spawn(std::string* error) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *error =
        std::string("cannot make a socket pair for the synthesis worker: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(ends[0]);
    close(ends[1]);
    *error = "cannot start the synthesis worker";
    return false;
  }
  // dup2 clears close-on-exec on the copies: the child keeps exactly these.
  const bool prepared = posix_spawn_file_actions_adddup2(&actions, ends[1], 0) == 0 &&
                        posix_spawn_file_actions_adddup2(&actions, ends[1], 1) == 0;
  std::string flag(kWorkerFlag);
  std::vector<char*> argv = {const_cast<char*>(program_.c_str()), flag.data(), nullptr};
  pid_t child = -1;
  const int spawned =
      prepared ? posix_spawn(&child, program_.c_str(), &actions, nullptr, argv.data(), environ)
               : EINVAL;
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    *error = "cannot start the synthesis worker " + program_ + ": " + std::strerror(spawned);
    return false;
  }
  pid_ = child;
  socket_ = ends[0];
  std::string message;
  if (!ReadBlock(socket_, 4096, &message, Clock::now() + std::chrono::seconds(30)) ||
      !message.empty()) {
    *error = message.empty() ? "the synthesis worker did not start" : message;
    End(true);
    return false;
  }
  return true;
}

void SynthesisWorker::End(bool kill_now) {
  if (const int fd = socket_.exchange(-1); fd >= 0) close(fd);
  if (pid_ <= 0) return;
  if (!kill_now) {
    // The child ends at the end of its input; give it a second.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void SynthesisWorker::Interrupt() {
  interrupted_ = true;
  const int fd = socket_;
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

std::string SynthesisWorker::SpeakMp3(std::string_view text, int per, int volume) {
  std::lock_guard lock(mutex_);
  if (interrupted_) return std::string();
  // A child that ended since the last call (killed, or its parent's stop
  // signal reached it) is replaced first.
  if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    End(true);
  }
  if (pid_ <= 0) {
    std::string error;
    if (!Spawn(&error)) return std::string();
  }
  if (text.size() > kMaxRequestText) return std::string();
  const std::uint32_t head[3] = {static_cast<std::uint32_t>(per),
                                 static_cast<std::uint32_t>(volume),
                                 static_cast<std::uint32_t>(text.size())};
  std::string mp3;
  if (!WriteAll(socket_, head, sizeof head) || !WriteAll(socket_, text.data(), text.size()) ||
      !ReadBlock(socket_, kMaxAnswer, &mp3, Clock::now() + timeout_)) {
    // Crashed, or too slow: this answer fails, the next call starts a new child.
    End(true);
    return std::string();
  }
  return mp3;
}

int RunSynthesisWorker() {
  // End with the service, whatever way it ends.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 1;
  if (getppid() == 1) return 1;
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return 1;
  std::unique_ptr<Synthesizer> synthesizer;
  try {
    synthesizer = std::make_unique<Synthesizer>();
  } catch (const std::exception& e) {
    WriteBlock(1, e.what());
    return 1;
  }
  if (!WriteBlock(1, "")) return 1;
  while (true) {
    std::uint32_t head[3];
    if (!ReadAll(0, head, sizeof head)) return 0;  // the service closed its end
    if (head[2] > kMaxRequestText) return 1;
    std::string text(head[2], '\0');
    if (!ReadAll(0, text.data(), text.size())) return 0;
    const std::string mp3 =
        synthesizer->SpeakMp3(text, static_cast<int>(head[0]), static_cast<int>(head[1]));
    if (!WriteBlock(1, mp3)) return 0;
  }
}

}  // namespace sonavel::service
