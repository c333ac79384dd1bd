// Speech synthesis in a child process. espeak-ng has crashed on some texts
// (a run of about 90 letters each followed by a dot ends it with a smashed
// stack), so the service runs it in a child: a fault there ends the child
// and fails one answer (503), and the next request gets a new child. A
// synthesis that takes longer than the timeout kills the child the same way.
//
// The child is the service's own program started with kWorkerFlag: it reads
// requests from its standard input and answers on its standard output (both
// one end of a socket pair); it ends at end of input, and at once when the
// service's end of the socket closes, which happens when the service process
// ends in any way (the child watches for it: no PR_SET_PDEATHSIG, which
// fires when the spawning thread ends, not the process). It starts with no
// signal blocked and every signal's action the default, whatever the
// spawning thread had.
//
// Requests: per, volume and the text's length as 32-bit numbers in this
// machine's order, then the text. Answers: the MP3's length, then the MP3
// (length 0 for a failure). When it starts, the child first sends the length
// of an error message and the message (length 0: ready).
//
// One synthesis at a time: one child, and a call waits for the one before it
// (a pool of more threads than one only queues here).
//
// Errors (service/result.h): Start, SpeakMp3 and Interrupt fail with a
// message saying what failed and as code the errno of the system call that
// failed (0 when none did, or when the child said it).
//
//   SynthesisWorker worker("/proc/self/exe");
//   Result<void> started = worker.Start();  // an error: e.g. espeak-ng's data missing
//   Result<std::string> mp3 = worker.SpeakMp3("你好", 4, 5);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "service/synthesizer.h"
#include "service/thread_annotations.h"

namespace sonavel::service {

inline constexpr std::string_view kWorkerFlag = "--synthesis-worker";

class SynthesisWorker : public SpeechEngine {
 public:
  // `program` runs RunSynthesisWorker when started with kWorkerFlag alone.
  explicit SynthesisWorker(std::string program,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~SynthesisWorker() override;  // ends the child (its end of input, then SIGKILL after 1 s)
  SynthesisWorker(const SynthesisWorker&) = delete;
  SynthesisWorker& operator=(const SynthesisWorker&) = delete;

  // Starts the child and waits for it to be ready. Fails with the child's
  // message (or why it could not start).
  Result<void> Start();

  // Fails when the child fails, dies or takes longer than the timeout; the
  // next call starts a new child. Calls run one at a time; safe from any thread.
  Result<std::string> SpeakMp3(std::string_view text, int per, int volume) override;
  // A call in progress fails at once, and so does every later call (even
  // when this call fails). Touches no descriptor but the worker's own
  // eventfd, which every wait for the child also watches.
  Result<void> Interrupt() override;

  // The child's process id, -1 when none runs (for tests).
  pid_t Pid() const;

 private:
  Result<void> Spawn() SONAVEL_REQUIRES(mutex_);
  Result<void> End(bool killNow) SONAVEL_REQUIRES(mutex_);

  const std::string program_;
  const std::chrono::milliseconds timeout_;
  // Readable once Interrupt was called; -1 when it could not be made.
  const int interruptFd_;
  const int interruptErrno_;
  mutable Mutex mutex_;
  pid_t pid_ SONAVEL_GUARDED_BY(mutex_) = -1;
  int socket_ SONAVEL_GUARDED_BY(mutex_) = -1;
  std::atomic<bool> interrupted_ = false;
};

// The child's side: serves requests on standard input and output until end
// of input. Returns the exit code.
int RunSynthesisWorker();

}  // namespace sonavel::service
