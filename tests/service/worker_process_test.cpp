// The synthesis worker's child as a process: the signals it starts with, what
// it lives and dies with, and interrupts that race with calls in progress.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/synthesis_worker.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/wait_for.h"

namespace sonavel::test {
namespace {

// A field of /proc/PID/status ("SigBlk", "State", ...), empty when the
// process or the field is missing.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

// Gone, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid) {
  const std::string state = StatusField(pid, "State");
  return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

// The children of every thread of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream list(task.path() / "children");
    pid_t child = 0;
    while (list >> child) children.push_back(child);
  }
  return children;
}

// A signal mask of /proc/PID/status ("SigBlk", "SigIgn") as bits (bit n-1
// for signal n), limited to the standard signals 1-31 (the C library keeps
// some of those above for itself).
std::uint64_t StandardSignals(pid_t pid, const std::string& field) {
  const std::string mask = StatusField(pid, field);
  return mask.empty() ? ~0ULL : std::stoull(mask, nullptr, 16) & 0x7fffffffULL;
}
constexpr std::uint64_t kSigPipeOnly = 1ULL << (SIGPIPE - 1);
constexpr std::uint64_t kSigTerm = 1ULL << (SIGTERM - 1);

// A thread of `pid` other than its first (-1 when it has none).
pid_t OtherThreadOf(pid_t pid) {
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const pid_t thread = std::stoi(task.path().filename().string());
    if (thread != pid) return thread;
  }
  return -1;
}

TEST(WorkerProcess, StartsWithNoSignalBlockedAndNoneIgnoredButSigpipe) {
  // The spawning thread blocks the stop signals (as the service's main does)
  // and this process ignores SIGUSR2 for the while.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);
  service::SynthesisWorker worker(SONAVEL_SERVICE_PROGRAM);
  std::thread spawning([&] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
    const service::Result<void> started = worker.Start();
    ASSERT_TRUE(started) << started.Error().message;
  });
  spawning.join();
  ASSERT_EQ(sigaction(SIGUSR2, &previous, nullptr), 0);
  ASSERT_GT(worker.Pid(), 0);
  EXPECT_EQ(StandardSignals(worker.Pid(), "SigBlk"), 0u);
  EXPECT_EQ(StandardSignals(worker.Pid(), "SigIgn"), kSigPipeOnly);
}

TEST(WorkerProcess, OutlivesTheThreadThatStartedIt) {
  service::SynthesisWorker worker(SONAVEL_SERVICE_PROGRAM);
  std::thread([&] {
    const service::Result<void> started = worker.Start();
    ASSERT_TRUE(started) << started.Error().message;
  }).join();
  const pid_t child = worker.Pid();
  ASSERT_GT(child, 0);
  // A child tied to the thread would be gone by now (and replaced below).
  EXPECT_FALSE(WaitFor([&] { return Ended(child); }, std::chrono::milliseconds(300)));
  const service::Result<std::string> mp3 = worker.SpeakMp3("你好", 4, 5);
  ASSERT_TRUE(mp3) << mp3.Error().message;
  EXPECT_FALSE(mp3->empty());
  EXPECT_EQ(worker.Pid(), child);
}

// The service program itself: its stop signals are blocked in every thread,
// yet its worker's are not; killed outright, it takes its worker along.
TEST(WorkerProcess, TheServicesWorkerHasItsOwnSignalsAndEndsWithTheService) {
  TempDir dir;
  const TestCa& ca = TestCa::Local();
  ChildProcess service({SONAVEL_SERVICE_PROGRAM, "--listen", "127.0.0.1:0", "--cert", ca.CertFile(),
                        "--key", ca.KeyFile(), "--port-file", (dir.Path() / "port").string()});
  const std::string line = service.WaitForStdoutLine(std::chrono::seconds(20));
  ASSERT_TRUE(std::regex_match(line, std::regex(R"(listening on https://127\.0\.0\.1:\d+)")))
      << line << service.Stderr();
  const std::vector<pid_t> children = ChildrenOf(service.Pid());
  ASSERT_EQ(children.size(), 1u);
  const pid_t worker = children.front();
  // What the worker must not inherit: the service's threads block SIGTERM
  // (bar the one in sigwait, whose mask the kernel lifts while it waits).
  EXPECT_EQ(StandardSignals(OtherThreadOf(service.Pid()), "SigBlk") & kSigTerm, kSigTerm);
  EXPECT_EQ(StandardSignals(worker, "SigBlk"), 0u);
  EXPECT_EQ(StandardSignals(worker, "SigIgn"), kSigPipeOnly);

  ASSERT_EQ(kill(service.Pid(), SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return Ended(worker); }, std::chrono::seconds(5)));
}

// Interrupts that land before, during and after calls on other threads: every
// call returns, none after the interrupt succeeds, and (under TSan) nothing
// races.
TEST(WorkerProcess, InterruptsRacingWithCallsEndEveryCall) {
  for (const int delayMs : {0, 1, 5, 30, 120}) {
    SCOPED_TRACE(delayMs);
    service::SynthesisWorker worker(SONAVEL_SERVICE_PROGRAM);
    const service::Result<void> started = worker.Start();
    ASSERT_TRUE(started) << started.Error().message;
    std::atomic<bool> interrupted = false;
    std::atomic<int> succeededAfter = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        for (int call = 0; call < 4; ++call) {
          const bool after = interrupted;
          const service::Result<std::string> mp3 = worker.SpeakMp3("一二三四五六七八九十", 4, 5);
          if (after && mp3) ++succeededAfter;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    EXPECT_TRUE(worker.Interrupt());
    interrupted = true;
    EXPECT_TRUE(worker.Interrupt());  // a second one changes nothing
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(succeededAfter, 0);
    EXPECT_FALSE(worker.SpeakMp3("a", 4, 5));
  }
}

}  // namespace
}  // namespace sonavel::test
