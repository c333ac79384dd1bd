/*
 * Starts tinyproxy as a child process on a free loopback port and keeps it running while the
 * object lives. The constructor does nothing if the binary cannot be executed; otherwise it tries
 * up to five ports. StartOn writes a config with Basic credentials into the object's private
 * folder, launches the binary with it and waits until the port accepts connections or the process
 * exits. Ok reports whether a process was kept, and Port and Address mean something only then.
 */
#include "tests/net/tiny_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "tests/support/loopback_server.h"
#include "tests/support/unique_fd.h"
#include "tests/support/wait_for.h"

namespace sonavel::test {
namespace {

bool Accepts(int port) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  if (::access(kBinary, X_OK) != 0) return;
  // The port is picked by binding first; another process may take it in
  // between, so try a few.
  for (int attempt = 0; attempt < 5 && !Ok(); ++attempt) {
    StartOn(UnusedLoopbackPort(), user, password);
  }
}

TinyProxy::~TinyProxy() = default;

std::string TinyProxy::Log() const {
  if (!process_) return std::string();
  return process_->Output(ChildProcess::kStdout) + process_->Output(ChildProcess::kStderr);
}

bool TinyProxy::StartOn(int port, const std::string& user, const std::string& password) {
  const std::string config = (dir_.Path() / "tinyproxy.conf").string();
  if (!WriteFile(config, "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\nMaxClients 16\n"
                             "LogLevel Info\nBasicAuth " +
                             user + " " + password + "\n"))
    return false;

  auto process =
      std::make_unique<ChildProcess>(std::vector<std::string>{kBinary, "-d", "-c", config});
  bool exited = false;
  const bool up = WaitFor(
      [&] {
        // Polling the process as well ends the wait as soon as the child exits, instead of after
        // five seconds.
        exited = !process->Running();  // exited: port taken?
        return exited || Accepts(port);
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  // On failure process_ stays null, so Ok() stays false and the constructor tries another port.
  if (!up || exited) return false;  // the destructor ends it
  process_ = std::move(process);
  port_ = port;
  return true;
}

}  // namespace sonavel::test
