// sonavel-speech-service: the local speech service as a program. Parses the
// command line, starts the service, prints "listening on URL" once bound, and
// stops on SIGTERM or SIGINT with exit code 0. Exit code 2 for a bad command
// line, 1 when the service cannot start or fails.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "service/options.h"
#include "service/port_file.h"
#include "service/result.h"
#include "service/speech_service.h"
#include "service/synthesis_worker.h"

namespace {

namespace service = sonavel::service;
using service::Result;

constexpr const char* kProgram = "sonavel-speech-service";

// Writes `text` to stderr. stderr is where failures are told: a message that
// cannot go there is lost, and the exit code still tells.
void Tell(const std::string& text) {
  if (std::fputs(text.c_str(), stderr) == EOF) std::clearerr(stderr);
}

void Fail(const std::string& message) { Tell(std::string(kProgram) + ": " + message + "\n"); }

// Blocks SIGTERM and SIGINT, which WaitForStop takes, before any thread
// starts, so that every thread inherits the mask; ignores SIGPIPE (a peer
// that hangs up mid-answer must not end the program: OpenSSL writes without
// MSG_NOSIGNAL). False, with a message written, when that cannot be done.
bool TakeSignals(sigset_t& stopSignals) {
  if (sigemptyset(&stopSignals) != 0 || sigaddset(&stopSignals, SIGTERM) != 0 ||
      sigaddset(&stopSignals, SIGINT) != 0 ||
      pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    Fail("cannot block SIGTERM and SIGINT");
    return false;
  }
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    Fail("cannot ignore SIGPIPE");
    return false;
  }
  return true;
}

// Returns once SIGTERM or SIGINT has come (or waiting for them failed).
void WaitForStop(const sigset_t& stopSignals) {
  int signalNumber = 0;
  while (const int waited = sigwait(&stopSignals, &signalNumber)) {
    if (waited != EINTR) {
      Fail("cannot wait for a stop signal: " + std::generic_category().message(waited));
      return;
    }
  }
}

int Run(service::CommandLine& line) {
  sigset_t stopSignals;
  if (!TakeSignals(stopSignals)) return 1;

  std::atomic<bool> failed = false;
  const pid_t self = getpid();
  line.config.onUnexpectedStop = [&failed, self] {
    failed = true;
    // Wakes the sigwait below; when even that fails, nothing else could.
    if (kill(self, SIGTERM) != 0) Fail("cannot stop after listening ended");
  };

  if (!line.secretKeyFile.empty()) {
    Result<std::string> secret = service::ReadSecretKeyFile(line.secretKeyFile);
    if (!secret) {
      Fail(secret.Error().message);
      return 1;
    }
    line.config.credentials.secretKey = std::move(*secret);
  }

  // espeak-ng runs in a child process of this same program, so that a fault
  // inside it fails one answer, not the service.
  service::SynthesisWorker synthesizer("/proc/self/exe");
  if (const Result<void> started = synthesizer.Start(); !started) {
    Fail(started.Error().message);
    return 1;
  }
  service::SpeechService speechService(line.config, synthesizer);
  if (const Result<void> started = speechService.Start(); !started) {
    Fail(started.Error().message);
    return 1;
  }
  if (!line.portFile.empty()) {
    if (const Result<void> written = service::WritePortFile(line.portFile, speechService.Port());
        !written) {
      Fail("cannot write the port file " + line.portFile + " (" + written.Error().message + ")");
      return 1;
    }
  }
  // A script waits for this line; when it cannot be written the service
  // runs on all the same (the port file, if asked for, tells the port).
  if (std::printf("listening on %s\n", speechService.Url().c_str()) < 0 ||
      std::fflush(stdout) != 0) {
    const int error = errno;
    Fail("cannot write to standard output: " + std::generic_category().message(error));
  }

  WaitForStop(stopSignals);
  speechService.Stop();
  if (const Result<void> removed = service::RemovePortFile(line.portFile); !removed) {
    Fail(removed.Error().message);
  }
  if (failed) {
    Fail("the service stopped listening");
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  if (argc == 2 && argv[1] == service::kWorkerFlag) return service::RunSynthesisWorker();
  Result<service::CommandLine> line =
      service::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!line) {
    Fail(line.Error().message);
    Tell(std::string("Try '") + kProgram + " --help'.\n");
    return 2;
  }
  if (line->help) {
    if (std::fputs(service::Usage().c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
      const int error = errno;
      Fail("cannot write the help to standard output: " + std::generic_category().message(error));
    }
    return 0;
  }
  return Run(*line);
}

}  // namespace

// An exception that reaches here (memory ran out, a thread could not start)
// ends the service with a line and status 1 rather than std::terminate.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: stopped: %s\n", kProgram, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: stopped\n", kProgram);
  }
  return 1;
}
