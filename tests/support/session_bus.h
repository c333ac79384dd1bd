// A private D-Bus session bus for the programs of one test, and the check
// that nothing a test started outlives it.
//
// Without a session bus, libdbus (under Qt) starts one of its own for a
// program that has an X display, and nobody stops it. `SessionBus` runs
// `dbus-daemon --session` as a child process of the test (its own process
// group, which also holds the services the bus activates); programs reach it
// through DBUS_SESSION_BUS_ADDRESS; the destructor stops the daemon and its
// group. When the daemon cannot start, the test fails (non-fatally) and
// AddTo points programs at an address where nothing listens, so that they
// still start no bus of their own.
//
//   SessionBus bus;
//   Environment env = Environment::Inherited();
//   bus.AddTo(env);                  // DBUS_SESSION_BUS_ADDRESS=unix:path=...
//   ChildProcess tool({"sonavel"}, env);
//
// `ProcessesNaming(marker)` lists the processes whose environment holds
// `marker` (a test's private folder, say): what a test's programs started
// inherits their environment, so an empty list after teardown shows that
// nothing outlived the test. This process is never listed.
//   ProcessesNaming("/tmp/sonavel-test-a8Zk0Qm3")  // {} or {"4242 dbus-daemon --session ..."}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace sonavel::test {

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:path=FOLDER/bus"
  const std::string& Address() const { return address_; }
  void AddTo(Environment& env) const;

 private:
  TempDir dir_;
  std::string address_;
  std::optional<ChildProcess> daemon_;
};

// "PID COMMAND LINE" of every process (but this one) whose environment
// holds `marker`, waiting up to `settle` for those that are still ending.
std::vector<std::string> ProcessesNaming(
    const std::string& marker, std::chrono::milliseconds settle = std::chrono::milliseconds(2000));

// Fails the test, when it goes, for every process whose environment holds
// `marker` (ProcessesNaming), and kills those. Declare it before the objects
// that start programs, so that it is destroyed after them.
//   TempDir dir;
//   NothingOutlives check(dir.Path().string());
//   ChildProcess tool({"sonavel"}, EnvironmentWithHomeIn(dir));
class NothingOutlives {
 public:
  explicit NothingOutlives(std::string marker) : marker_(std::move(marker)) {}
  ~NothingOutlives();
  NothingOutlives(const NothingOutlives&) = delete;
  NothingOutlives& operator=(const NothingOutlives&) = delete;

 private:
  std::string marker_;
};

}  // namespace sonavel::test
