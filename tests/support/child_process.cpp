/*
 * Starts a program with posix_spawn, with stdin on /dev/null, stdout and stderr on pipes, and its
 * own process group in which every signal has its default handling. A reader thread polls both
 * pipes and an eventfd, splits the bytes into lines under `mutex_` and notifies `changed_`, which
 * WaitForLine and WaitForEnd sleep on. Reap caches the exit status in `status_`, so later calls
 * answer without waiting again. The destructor stops the program, kills the group, wakes the
 * reader through the eventfd and joins it before closing the descriptors.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "tests/support/unique_fd.h"
#include "tests/support/wait_for.h"

// The process environment declared by POSIX, a null-terminated array that Inherited walks.
extern char** environ;

namespace sonavel::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// posix_spawn's file actions and attributes, destroyed with the object.
class SpawnSetup {
 public:
  // Each init records its own success, so the destructor destroys only what was initialised.
  SpawnSetup() {
    actionsMade_ = posix_spawn_file_actions_init(&actions_) == 0;
    attributesMade_ = posix_spawnattr_init(&attributes_) == 0;
  }
  ~SpawnSetup() {
    if (actionsMade_) static_cast<void>(posix_spawn_file_actions_destroy(&actions_));
    if (attributesMade_) static_cast<void>(posix_spawnattr_destroy(&attributes_));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Made() const { return actionsMade_ && attributesMade_; }
  posix_spawn_file_actions_t* Actions() { return &actions_; }
  posix_spawnattr_t* Attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actionsMade_ = false;
  bool attributesMade_ = false;
};

// An exit code is returned as is and a killing signal as 128 + its number, e.g. SIGTERM (15) gives
// 143; any other status gives -1.
int StatusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Environment Environment::Inherited() {
  Environment env;
  // An entry without '=' is skipped; the split is at the first '=', so "A=b=c" gives name "A" and
  // value "b=c", and a repeated name keeps its last value.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.vars_[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  return env;
}

std::string Environment::Get(const std::string& name) const {
  const auto found = vars_.find(name);
  return found == vars_.end() ? std::string() : found->second;
}

std::vector<std::string> Environment::Entries() const {
  std::vector<std::string> entries;
  // vars_ is a std::map, so the entries come out sorted by name.
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const Environment& env,
                           const std::filesystem::path& cwd) {
  // pid_ stays -1 here, so the destructor returns at once and the captures stay ended with no
  // lines.
  if (argv.empty()) {
    ADD_FAILURE() << "ChildProcess: no program";
    status_ = -1;
    return;
  }
  argv0_ = argv[0];
  // Fails the test and leaves the object as a program that ended at once.
  auto fail = [&](const char* what, int error) {
    ADD_FAILURE() << "ChildProcess: cannot start " << argv0_ << ": " << what << ": "
                  << std::strerror(error);
    status_ = -1;
  };

  // O_CLOEXEC keeps these descriptors out of the program; the dup2 actions below give it its own
  // copies on 1 and 2.
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    fail("pipe2", errno);
    return;
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    fail("pipe2", errno);
    return;
  }
  UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
  // The eventfd exists only to wake the reader's poll when the object is destroyed.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) {
    fail("eventfd", errno);
    return;
  }

  SpawnSetup setup;
  if (!setup.Made()) {
    fail("posix_spawn set-up", ENOMEM);
    return;
  }
  posix_spawn_file_actions_t* actions = setup.Actions();
  int result = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (result == 0) result = posix_spawn_file_actions_adddup2(actions, outWrite.Get(), 1);
  if (result == 0) result = posix_spawn_file_actions_adddup2(actions, errWrite.Get(), 2);
  if (result == 0 && !cwd.empty())
    result = posix_spawn_file_actions_addchdir_np(actions, cwd.c_str());
  if (result != 0) {
    fail("posix_spawn file actions", result);
    return;
  }

  // A group of its own, so that stopping it reaches its children too; and the
  // default handling of every signal, with none blocked, whatever this test
  // process has set.
  posix_spawnattr_t* attributes = setup.Attributes();
  sigset_t all;
  sigset_t none;
  if (sigfillset(&all) != 0 || sigemptyset(&none) != 0) {
    fail("sigfillset", errno);
    return;
  }
  // Process group 0 makes the child's pid its group id, which is what kill(-pid_, ...) addresses.
  result = posix_spawnattr_setflags(
      attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (result == 0) result = posix_spawnattr_setpgroup(attributes, 0);
  if (result == 0) result = posix_spawnattr_setsigdefault(attributes, &all);
  if (result == 0) result = posix_spawnattr_setsigmask(attributes, &none);
  if (result != 0) {
    fail("posix_spawn attributes", result);
    return;
  }

  // These pointers point into `argv` and `entries`, which must stay alive until posix_spawnp
  // returns.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> entries = env.Entries();
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  result = posix_spawnp(&pid, args[0], actions, attributes, args.data(), envp.data());
  if (result != 0) {
    fail("posix_spawnp", result);
    return;
  }
  pid_ = pid;
  // This process must close its write ends, or the reader would never see end of file after the
  // program and its children close theirs.
  outWrite.Reset();
  errWrite.Reset();
  // The captures are filled in before the reader thread starts, and that start orders these writes
  // before its reads.
  captures_[kStdout] = {outRead.Release(), {}, {}, false};
  captures_[kStderr] = {errRead.Release(), {}, {}, false};
  wakeFd_ = wake.Release();
  reader_ = std::thread([this] { ReadLoop(); });
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  if (Running()) Stop();
  // Whatever the group left behind goes with it (ESRCH: nothing left).
  if (kill(-pid_, SIGKILL) != 0 && errno != ESRCH)
    ADD_FAILURE() << "ChildProcess: kill " << argv0_ << ": " << std::strerror(errno);
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The reader also ends once both streams have closed.
  }
  reader_.join();
  for (auto& capture : captures_) static_cast<void>(close(capture.fd));
  static_cast<void>(close(wakeFd_));
}

void ChildProcess::ReadLoop() {
  char buffer[4096];
  while (true) {
    // One poll slot per stream not yet ended, then the eventfd at index `count`; `streams` maps
    // each slot back to its capture.
    pollfd fds[3];
    int count = 0;
    int streams[2];
    {
      std::lock_guard lock(mutex_);
      for (int s = 0; s < 2; ++s) {
        if (!captures_[s].ended) {
          fds[count] = {captures_[s].fd, POLLIN, 0};
          streams[count++] = s;
        }
      }
    }
    if (count == 0) return;
    fds[count] = {wakeFd_, POLLIN, 0};
    // No timeout: only data, a closed stream or the wake signal ends the poll.
    if (poll(fds, count + 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake signal wins over pending data, so output still in the pipes at that point is not
    // read.
    if (fds[count].revents != 0) return;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // POLLHUP or POLLERR also set revents; the read then returns 0 or fails, which ends the
      // stream below. An EINTR is retried on the next poll.
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      Capture& capture = captures_[streams[i]];
      if (got <= 0) {
        // The unterminated rest becomes the last line, so Output ends it with "\n" too.
        if (!capture.partial.empty()) capture.lines.push_back(std::move(capture.partial));
        capture.partial.clear();
        capture.ended = true;
      } else {
        capture.partial.append(buffer, static_cast<size_t>(got));
        size_t newline;
        // E.g. partial "a\n\nb" yields the lines "a" and "", leaving "b" in partial.
        while ((newline = capture.partial.find('\n')) != std::string::npos) {
          capture.lines.push_back(capture.partial.substr(0, newline));
          capture.partial.erase(0, newline + 1);
        }
      }
      changed_.notify_all();
    }
  }
}

bool ChildProcess::Reap(bool block) {
  // Once a status is known, waitpid is not called again for this pid.
  if (status_) return true;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) {
    status_ = StatusCode(status);
    return true;
  }
  // An error such as ECHILD ends the wait with -1; a result of 0 from WNOHANG means the program
  // still runs.
  if (got < 0) {
    status_ = -1;  // not our child any more: nothing to wait for
    return true;
  }
  return false;
}

bool ChildProcess::Running() { return !Reap(false); }

void ChildProcess::Signal(int signal) {
  // Nothing is sent once the leader has been reaped; the destructor's own kill of the group covers
  // what remains.
  if (Running() && kill(-pid_, signal) != 0 && errno != ESRCH)
    ADD_FAILURE() << "ChildProcess: kill " << argv0_ << ": " << std::strerror(errno);
}

std::optional<int> ChildProcess::Wait(milliseconds timeout) {
  // Polls every 5 ms; the cached status, set or not, is the answer.
  WaitFor([this] { return Reap(false); }, timeout, milliseconds(5));
  return status_;
}

int ChildProcess::Stop(int signal, milliseconds grace) {
  Signal(signal);
  // For a failed start `status_` is already -1, so Signal does nothing and Wait returns at once.
  if (!Wait(grace)) {
    if (kill(-pid_, SIGKILL) != 0 && errno != ESRCH)
      ADD_FAILURE() << "ChildProcess: kill " << argv0_ << ": " << std::strerror(errno);
    Reap(true);
  }
  return *status_;
}

std::optional<std::string> ChildProcess::WaitForLine(
    Stream stream, const std::function<bool(std::string_view)>& match, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mutex_);
  // Index of the next unexamined line, so each line is matched once across wakeups. `match` runs
  // with `mutex_` held and must not call Lines or Output.
  size_t checked = 0;
  while (true) {
    const Capture& capture = captures_[stream];
    for (; checked < capture.lines.size(); ++checked) {
      if (match(capture.lines[checked])) return capture.lines[checked];
    }
    // An ended stream has already had its last partial line moved into `lines`.
    if (capture.ended) return std::nullopt;
    // Lines that arrived just before the deadline are checked once more before giving up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < capture.lines.size(); ++checked) {
        if (match(capture.lines[checked])) return capture.lines[checked];
      }
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::WaitForLine(Stream stream, std::string_view part,
                                                     milliseconds timeout) {
  const std::string wanted(part);
  return WaitForLine(
      stream, [&](std::string_view line) { return line.find(wanted) != std::string_view::npos; },
      timeout);
}

std::string ChildProcess::WaitForStdoutLine(milliseconds timeout) {
  return WaitForLine(
             kStdout, [](std::string_view) { return true; }, timeout)
      .value_or(std::string());
}

bool ChildProcess::WaitForEnd(Stream stream, milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate form absorbs spurious wakeups and returns true at once when the stream has
  // already ended.
  return changed_.wait_for(lock, timeout, [&] { return captures_[stream].ended; });
}

std::vector<std::string> ChildProcess::Lines(Stream stream) const {
  std::lock_guard lock(mutex_);
  return captures_[stream].lines;
}

std::string ChildProcess::Output(Stream stream) const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& line : captures_[stream].lines) text += line + "\n";
  // While the stream is open, the unfinished line is appended without a newline.
  return text + captures_[stream].partial;
}

std::string ChildProcess::Whole(Stream stream) {
  // While the program runs this returns only what has been seen so far.
  if (!Running()) WaitForEnd(stream, milliseconds(1000));
  return Output(stream);
}

std::string ChildProcess::Stdout() { return Whole(kStdout); }

std::string ChildProcess::Stderr() { return Whole(kStderr); }

CommandResult RunCommand(std::vector<std::string> argv, const Environment& env,
                         milliseconds timeout) {
  ChildProcess process(std::move(argv), env);
  CommandResult result;
  const auto status = process.Wait(timeout);
  if (!status) {
    // SIGKILL with no grace, then a blocking reap; `result.status` keeps its -1.
    process.Stop(SIGKILL, milliseconds(0));
  } else {
    result.status = *status;
  }
  // Up to a second each for the streams to close, so the output read next is complete when they
  // do.
  process.WaitForEnd(ChildProcess::kStdout, milliseconds(1000));
  process.WaitForEnd(ChildProcess::kStderr, milliseconds(1000));
  result.out = process.Output(ChildProcess::kStdout);
  result.err = process.Output(ChildProcess::kStderr);
  return result;
}

}  // namespace sonavel::test
