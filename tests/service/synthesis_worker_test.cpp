// Synthesis in a child process: the service's own program as the worker.
#include "service/synthesis_worker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/service/audio_check.h"
#include "tests/service/service_fixture.h"

namespace sonavel::test {
namespace {

// The same text goes to the worker's child and to the in-process synthesizer, so the two results
// can be compared.
constexpr const char* kGreeting = "你好，欢迎使用语音朗读工具";

// A run of letters each followed by a dot: espeak-ng 1.51 here ends with a
// smashed stack on it. A fixed espeak-ng may speak it instead.
std::string CrashingText() {
  std::string text;
  // 90 pairs make a 180-character text.
  for (int i = 0; i < 90; ++i) text += "a.";
  return text;
}

TEST(SynthesisWorker, SpeaksAsTheSynthesizerDoes) {
  service::SynthesisWorker worker(SONAVEL_SERVICE_PROGRAM);
  const service::Result<void> started = worker.Start();
  ASSERT_TRUE(started) << started.Error().message;
  // `value_or("")` turns a failed call into empty bytes, which the decoder rejects, so any failure
  // shows up as an empty optional at the assertion below.
  const std::optional<Pcm> pcm = DecodeWithMpg123(worker.SpeakMp3(kGreeting, 4, 5).value_or(""));
  const std::optional<Pcm> local =
      DecodeWithMpg123(SharedSynthesizer().SpeakMp3(kGreeting, 4, 5).value_or(""));
  ASSERT_TRUE(pcm && local);
  // The allowed gap is 10% of the local length: a 3.0 s local result lets the worker's result run
  // from 2.7 s to 3.3 s.
  EXPECT_NEAR(pcm->Seconds(), local->Seconds(), 0.1 * local->Seconds());
  EXPECT_FALSE(worker.SpeakMp3(kGreeting, 2, 5));  // no such voice: a failure, the child lives
  // After the refused voice, the same worker still answers, here at volume 15.
  EXPECT_TRUE(DecodeWithMpg123(worker.SpeakMp3("abc", 0, 15).value_or("")).has_value());
}

TEST(SynthesisWorker, ADeadOrSlowWorkerFailsOneAnswerAndIsReplaced) {
  const struct {
    std::string name;
    std::chrono::milliseconds timeout;
    std::function<std::string(service::SynthesisWorker&)> fault;  // the faulty call's answer
  } cases[] = {
      {"killed while idle", std::chrono::seconds(10),
       [](service::SynthesisWorker& worker) {
         // The child is killed behind the worker's back. The short sleep lets the death happen
         // before the next call, and the non-empty answer skips the check that the pid was
         // cleared, because the worker has not looked yet.
         kill(worker.Pid(), SIGKILL);
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         return std::string("replaced at once");
       }},
      {"crashes on a text", std::chrono::seconds(10),
       [](service::SynthesisWorker& worker) {
         const std::string mp3 = worker.SpeakMp3(CrashingText(), 3, 5).value_or("");
         // An empty string means the call failed, so the worker must already have reaped the
         // child.
         return mp3.empty() ? std::string() : std::string("spoken");
       }},
      {"slower than its timeout", std::chrono::milliseconds(1),
       [](service::SynthesisWorker& worker) {
         // A 1000-character text cannot finish within 1 ms, so this call fails and gives an empty
         // string.
         return worker.SpeakMp3(std::string(1000, 'x'), 3, 5).value_or("");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::SynthesisWorker worker(SONAVEL_SERVICE_PROGRAM, c.timeout);
    const service::Result<void> started = worker.Start();
    ASSERT_TRUE(started) << started.Error().message;
    const pid_t first = worker.Pid();
    const std::string faulty = c.fault(worker);
    // An empty answer means the faulty call itself noticed the fault and reaped the child.
    if (faulty.empty()) {
      EXPECT_EQ(worker.Pid(), -1);  // the child is gone and reaped
    }
    // The next call gets a new child, which speaks when the timeout allows.
    const std::string next = worker.SpeakMp3("a", 4, 5).value_or("");
    EXPECT_NE(worker.Pid(), first);
    // With the 1 ms timeout the replacement child can time out as well, so speech is checked only
    // in the cases with a 10 s timeout.
    if (c.timeout >= std::chrono::seconds(1)) {
      EXPECT_TRUE(DecodeWithMpg123(next).has_value());
      EXPECT_GT(worker.Pid(), 0);
    }
  }
}

TEST(SynthesisWorker, AnInterruptEndsTheSynthesisInProgressAndEveryLaterOne) {
  service::SynthesisWorker worker(SONAVEL_SERVICE_PROGRAM);
  const service::Result<void> started = worker.Start();
  ASSERT_TRUE(started) << started.Error().message;
  std::string longest;
  while (longest.size() + 3 <= 1024) longest += "x, ";  // about 0.4 s of work
  std::string interrupted = "not yet";
  // The call blocks, so it runs on its own thread. The "not yet" value tells a call that never
  // returned apart from one that returned empty.
  std::thread speaking([&] { interrupted = worker.SpeakMp3(longest, 3, 5).value_or(""); });
  // The 50 ms wait lets the call reach the child before the interrupt arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker.Interrupt());
  speaking.join();
  // The call must end within 300 ms of the interrupt, well short of the text's full synthesis.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  EXPECT_EQ(interrupted, "");
  // The interrupt lasts: a later call fails too, even for a one-letter text.
  EXPECT_FALSE(worker.SpeakMp3("a", 4, 5));
}

TEST(SynthesisWorker, AProgramThatIsNoWorkerIsRefused) {
  service::SynthesisWorker missing("/nonexistent/program");
  const service::Result<void> started = missing.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.Error().message,
            "cannot start the synthesis worker /nonexistent/program: No such file or directory");
  EXPECT_EQ(missing.Pid(), -1);

  // `/bin/true` starts and exits at once without acting as a worker, so it gets its own message
  // and no pid.
  service::SynthesisWorker other("/bin/true");
  const service::Result<void> otherStarted = other.Start();
  ASSERT_FALSE(otherStarted);
  EXPECT_EQ(otherStarted.Error().message, "the synthesis worker did not start");
  EXPECT_EQ(other.Pid(), -1);
}

}  // namespace
}  // namespace sonavel::test
