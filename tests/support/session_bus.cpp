#include "tests/support/session_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "tests/support/wait_for.h"

namespace sonavel::test {
namespace {

// A NUL-separated /proc file as one text; empty when it cannot be read (the
// process has gone, or is not ours to read).
std::string ProcFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ProcessesNamingNow(const std::string& marker) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ProcFile(entry.path() / "environ").find(marker) == std::string::npos) continue;
    std::string command = ProcFile(entry.path() / "cmdline");
    for (char& c : command) c = c == '\0' ? ' ' : c;
    found.push_back(pid + " " + command);
  }
  if (error) ADD_FAILURE() << "ProcessesNaming: cannot list /proc: " << error.message();
  return found;
}

}  // namespace

SessionBus::SessionBus() : dir_("sonavel-bus") {
  const std::string wanted = "unix:path=" + (dir_.Path() / "bus").string();
  daemon_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=" + wanted, "--print-address=1"});
  // The address (with the bus's id appended) is printed once it listens.
  address_ = daemon_->WaitForStdoutLine(std::chrono::milliseconds(10000));
  if (address_.rfind(wanted, 0) != 0) {
    ADD_FAILURE() << "SessionBus: dbus-daemon did not start: "
                  << daemon_->Output(ChildProcess::kStderr);
    address_ = wanted;  // where nothing listens: programs fail to connect, and start no bus
  }
}

SessionBus::~SessionBus() { daemon_.reset(); }  // the daemon's group, activated services too

void SessionBus::AddTo(Environment& env) const { env.Set("DBUS_SESSION_BUS_ADDRESS", address_); }

std::vector<std::string> ProcessesNaming(const std::string& marker,
                                         std::chrono::milliseconds settle) {
  std::vector<std::string> found;
  WaitFor([&] { return (found = ProcessesNamingNow(marker)).empty(); }, settle,
          std::chrono::milliseconds(50));
  return found;
}

NothingOutlives::~NothingOutlives() {
  for (const std::string& process : ProcessesNaming(marker_)) {
    ADD_FAILURE() << "left running after the test: " << process;
    const pid_t pid = static_cast<pid_t>(std::stol(process));
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
      ADD_FAILURE() << "cannot kill " << pid << ": " << std::strerror(errno);
  }
}

}  // namespace sonavel::test
