#include "service/synthesis_worker.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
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

// strerror's text, read thread-safely.
std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Waits until `fd` is ready for `events`. Fails when `deadline` passes first
// (ETIMEDOUT; a zero deadline waits for ever), when `interruptFd` (-1: none)
// becomes readable (ECANCELED), or on an error (its errno).
Result<void> WaitFor(int fd, short events, int interruptFd, Clock::time_point deadline) {
  while (true) {
    int wait = -1;
    if (deadline != Clock::time_point{}) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ServiceError{ETIMEDOUT, "no answer in time"};
      wait = static_cast<int>(left);
    }
    pollfd watch[2] = {{.fd = fd, .events = events, .revents = 0},
                       {.fd = interruptFd, .events = POLLIN, .revents = 0}};
    const int ready = poll(watch, 2, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ServiceError{errno, "cannot wait for the worker: " + ErrnoText(errno)};
    if (ready == 0) return ServiceError{ETIMEDOUT, "no answer in time"};
    if (watch[1].revents != 0) return ServiceError{ECANCELED, "interrupted"};
    return {};  // ready, or an error or hang-up that the next call reports
  }
}

// Sends all of `data`; fails as WaitFor does, or as send does.
Result<void> WriteAll(int fd, const void* data, std::size_t size, int interruptFd = -1) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    if (interruptFd >= 0) {
      if (Result<void> ready = WaitFor(fd, POLLOUT, interruptFd, {}); !ready) return ready;
    }
    const int flags = MSG_NOSIGNAL | (interruptFd >= 0 ? MSG_DONTWAIT : 0);
    const ssize_t written = send(fd, bytes, size, flags);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written < 0) return ServiceError{errno, "cannot send: " + ErrnoText(errno)};
    if (written == 0) return ServiceError{0, "cannot send: nothing was taken"};
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Reads exactly `size` bytes; fails at end of input (code 0), on an error
// (its errno), or as WaitFor does.
Result<void> ReadAll(int fd, void* data, std::size_t size, int interruptFd = -1,
                     Clock::time_point deadline = {}) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    if (interruptFd >= 0 || deadline != Clock::time_point{}) {
      if (Result<void> ready = WaitFor(fd, POLLIN, interruptFd, deadline); !ready) return ready;
    }
    const ssize_t got = read(fd, bytes, size);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return ServiceError{errno, "cannot read: " + ErrnoText(errno)};
    if (got == 0) return ServiceError{0, "end of input"};
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return {};
}

Result<void> WriteBlock(int fd, std::string_view block) {
  const auto length = static_cast<std::uint32_t>(block.size());
  if (Result<void> sent = WriteAll(fd, &length, sizeof length); !sent) return sent;
  return WriteAll(fd, block.data(), block.size());
}

// Reads a length and that many bytes, the length at most `limit`.
Result<std::string> ReadBlock(int fd, std::uint32_t limit, int interruptFd = -1,
                              Clock::time_point deadline = {}) {
  std::uint32_t length = 0;
  if (Result<void> read = ReadAll(fd, &length, sizeof length, interruptFd, deadline); !read) {
    return read.Error();
  }
  if (length > limit) return ServiceError{0, "a block longer than " + std::to_string(limit)};
  std::string block(length, '\0');
  if (Result<void> read = ReadAll(fd, block.data(), length, interruptFd, deadline); !read) {
    return read.Error();
  }
  return block;
}

// Ends this process as soon as the service's end of the socket on standard
// input closes (POLLRDHUP), even while a synthesis runs: the service ended,
// or gave this child up.
void EndWithTheService() {
  std::thread([] {
    pollfd watch{.fd = 0, .events = POLLRDHUP, .revents = 0};
    while (poll(&watch, 1, -1) < 0) {
      if (errno != EINTR) _exit(1);
    }
    _exit(0);
  }).detach();
}

Result<void> CloseFd(int fd) {
  if (close(fd) == 0) return {};
  return ServiceError{errno, "cannot close the synthesis worker's socket: " + ErrnoText(errno)};
}

}  // namespace

SynthesisWorker::SynthesisWorker(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)),
      timeout_(timeout),
      interruptFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      interruptErrno_(interruptFd_ < 0 ? errno : 0) {}

SynthesisWorker::~SynthesisWorker() {
  {
    MutexLock lock(mutex_);
    // Nobody is left to tell when the child cannot be ended; it ends by
    // itself when this process has closed its end of the socket.
    static_cast<void>(End(false));
  }
  if (interruptFd_ >= 0) static_cast<void>(close(interruptFd_));
}

pid_t SynthesisWorker::Pid() const {
  MutexLock lock(mutex_);
  return pid_;
}

Result<void> SynthesisWorker::Start() {
  MutexLock lock(mutex_);
  return Spawn();
}

Result<void> SynthesisWorker::Spawn() {
  if (interruptFd_ < 0) {
    return ServiceError{interruptErrno_, "cannot make the synthesis worker's eventfd: " +
                                             ErrnoText(interruptErrno_)};
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return ServiceError{errno,
                        "cannot make a socket pair for the synthesis worker: " + ErrnoText(errno)};
  }
  posix_spawn_file_actions_t actions;
  if (const int failed = posix_spawn_file_actions_init(&actions); failed != 0) {
    const Result<void> closed = CloseFd(ends[0]);
    return Also(Also(ServiceError{failed, "cannot start the synthesis worker"}, closed),
                CloseFd(ends[1]));
  }
  // dup2 clears close-on-exec on the copies: the child keeps exactly these.
  int spawned = posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  if (spawned == 0) spawned = posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  std::string flag(kWorkerFlag);
  std::vector<char*> argv = {const_cast<char*>(program_.c_str()), flag.data(), nullptr};
  // The child starts with no signal blocked and every action the default,
  // whatever this thread blocks (the service blocks its stop signals).
  posix_spawnattr_t attributes;
  const int attributesMade = spawned == 0 ? posix_spawnattr_init(&attributes) : -1;
  if (spawned == 0) spawned = attributesMade;
  sigset_t none;
  sigset_t all;
  if (spawned == 0 && (sigemptyset(&none) != 0 || sigfillset(&all) != 0)) spawned = errno;
  if (spawned == 0) spawned = posix_spawnattr_setsigmask(&attributes, &none);
  if (spawned == 0) spawned = posix_spawnattr_setsigdefault(&attributes, &all);
  if (spawned == 0) {
    spawned = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t child = -1;
  if (spawned == 0) {
    spawned = posix_spawn(&child, program_.c_str(), &actions, &attributes, argv.data(), environ);
  }
  int destroyed = posix_spawn_file_actions_destroy(&actions);
  if (attributesMade == 0) {
    if (const int failed = posix_spawnattr_destroy(&attributes); failed != 0 && destroyed == 0) {
      destroyed = failed;
    }
  }
  const Result<void> closedChildEnd = CloseFd(ends[1]);
  if (spawned != 0) {
    const ServiceError error{
        spawned, "cannot start the synthesis worker " + program_ + ": " + ErrnoText(spawned)};
    return Also(Also(error, closedChildEnd), CloseFd(ends[0]));
  }
  pid_ = child;
  socket_ = ends[0];
  if (destroyed != 0 || !closedChildEnd) {
    const ServiceError error =
        closedChildEnd
            ? ServiceError{destroyed, "cannot start the synthesis worker: " + ErrnoText(destroyed)}
            : closedChildEnd.Error();
    return Also(error, End(true));
  }
  Result<std::string> message =
      ReadBlock(socket_, 4096, interruptFd_, Clock::now() + std::chrono::seconds(30));
  if (!message || !message->empty()) {
    return Also(
        ServiceError{
            0, message && !message->empty() ? *message : "the synthesis worker did not start"},
        End(true));
  }
  return {};
}

Result<void> SynthesisWorker::End(bool killNow) {
  Result<void> closed;
  if (socket_ >= 0) closed = CloseFd(socket_);
  socket_ = -1;
  if (pid_ <= 0) return closed;
  if (!killNow) {
    // The child ends at the end of its input; give it a second.
    for (int i = 0; i < 100; ++i) {
      const pid_t waited = waitpid(pid_, nullptr, WNOHANG);
      if (waited == pid_) {
        pid_ = -1;
        return closed;
      }
      if (waited < 0 && errno != EINTR) break;  // not ours to wait for: killed below
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const pid_t child = pid_;
  pid_ = -1;
  if (kill(child, SIGKILL) != 0) {
    return ServiceError{errno, "cannot end the synthesis worker: " + ErrnoText(errno)};
  }
  pid_t waited = -1;
  do {
    waited = waitpid(child, nullptr, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    return ServiceError{errno, "cannot wait for the synthesis worker: " + ErrnoText(errno)};
  }
  return closed;
}

Result<void> SynthesisWorker::Interrupt() {
  interrupted_ = true;
  if (interruptFd_ < 0) return {};  // no call can run: Start and SpeakMp3 fail
  const std::uint64_t one = 1;
  if (write(interruptFd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    return ServiceError{errno, "cannot interrupt the synthesis worker: " + ErrnoText(errno)};
  }
  return {};
}

Result<std::string> SynthesisWorker::SpeakMp3(std::string_view text, int per, int volume) {
  MutexLock lock(mutex_);
  if (interrupted_) return ServiceError{0, "synthesis was interrupted"};
  // A child that ended since the last call (killed, or its parent's stop
  // signal reached it) is replaced first.
  if (pid_ > 0) {
    const pid_t waited = waitpid(pid_, nullptr, WNOHANG);
    if (waited == pid_) pid_ = -1;
    if (waited != 0) {
      // Ended and reaped, or not to be waited for: either way a new child.
      if (Result<void> ended = End(true); !ended) return ended.Error();
    }
  }
  if (pid_ <= 0) {
    if (Result<void> spawned = Spawn(); !spawned) return spawned.Error();
  }
  if (text.size() > kMaxRequestText) return ServiceError{0, "the text is too long"};
  const std::uint32_t head[3] = {static_cast<std::uint32_t>(per),
                                 static_cast<std::uint32_t>(volume),
                                 static_cast<std::uint32_t>(text.size())};
  Result<std::string> mp3 = ServiceError{0, "not sent"};
  Result<void> sent = WriteAll(socket_, head, sizeof head, interruptFd_);
  if (sent) sent = WriteAll(socket_, text.data(), text.size(), interruptFd_);
  if (sent) mp3 = ReadBlock(socket_, kMaxAnswer, interruptFd_, Clock::now() + timeout_);
  if (!sent || !mp3) {
    // Crashed, or too slow: this answer fails, the next call starts a new child.
    const ServiceError error{
        0, "the synthesis worker failed: " + (sent ? mp3.Error().message : sent.Error().message)};
    return Also(error, End(true));
  }
  if (mp3->empty()) return ServiceError{0, "the synthesis worker could not speak the text"};
  return mp3;
}

int RunSynthesisWorker() {
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return 1;
  EndWithTheService();
  Synthesizer synthesizer;
  if (Result<void> loaded = synthesizer.Load(); !loaded) {
    // The parent reads the message; when it cannot be sent, the parent sees
    // the end of input and says that the worker did not start.
    static_cast<void>(WriteBlock(1, loaded.Error().message));
    return 1;
  }
  if (!WriteBlock(1, "")) return 1;
  while (true) {
    std::uint32_t head[3];
    if (!ReadAll(0, head, sizeof head)) return 0;  // the service closed its end
    if (head[2] > kMaxRequestText) return 1;
    std::string text(head[2], '\0');
    if (!ReadAll(0, text.data(), text.size())) return 0;
    // A failure goes back as an empty MP3.
    const std::string mp3 =
        synthesizer.SpeakMp3(text, static_cast<int>(head[0]), static_cast<int>(head[1]))
            .value_or(std::string());
    if (!WriteBlock(1, mp3)) return 0;
  }
}

}  // namespace sonavel::service
