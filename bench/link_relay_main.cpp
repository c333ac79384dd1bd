// The link relay as a program of its own, for measuring by hand:
//
//   sonavel_link_relay --to 127.0.0.1:8742 [--listen 127.0.0.1:8741] [--one-way-ms 20]
//
// Prints "listening on HOST:PORT" once it accepts connections, then one line
// per connection accepted ("connection N"); runs until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/link_relay.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sonavel_link_relay --to HOST:PORT [--listen HOST:PORT] [--one-way-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string to;
  std::string listen = "127.0.0.1:0";
  long oneWayMs = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--to") {
      to = value;
    } else if (option == "--listen") {
      listen = value;
    } else if (option == "--one-way-ms") {
      char* end = nullptr;
      oneWayMs = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || oneWayMs < 0 || oneWayMs > 10000) return Usage();
    } else {
      return Usage();
    }
  }
  if (to.empty()) return Usage();

  sigset_t stop;
  if (sigemptyset(&stop) != 0 || sigaddset(&stop, SIGINT) != 0 || sigaddset(&stop, SIGTERM) != 0 ||
      pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) {
    std::perror("sonavel_link_relay: signal mask");
    return 1;
  }
  try {
    sonavel::bench::LinkRelay relay(to, listen, std::chrono::milliseconds(oneWayMs));
    std::printf("listening on %s\n", relay.Address().c_str());
    std::fflush(stdout);
    std::size_t reported = 0;
    for (;;) {
      const timespec tick{0, 50 * 1000 * 1000};
      const int signal = sigtimedwait(&stop, nullptr, &tick);
      for (; reported < relay.Connections(); ++reported)
        std::printf("connection %zu\n", reported + 1);
      std::fflush(stdout);
      if (signal > 0) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sonavel_link_relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
