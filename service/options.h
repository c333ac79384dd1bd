// The command line of sonavel-speech-service. Arguments are "--name VALUE" or
// "--name=VALUE"; see Usage() for the list. ParseCommandLine is pure: nothing
// is opened there; ReadSecretKeyFile reads the file that --secret-key-file names.
//
// Errors (service/result.h): ParseCommandLine and ParseListenAddress fail
// with code 0 and a message for the user; ReadSecretKeyFile fails with the
// errno of the system call that failed (0 when none did) and a message
// naming the file. The other functions cannot fail.
//
//   ParseCommandLine({"--listen", "127.0.0.1:0", "--cert", "c.pem", "--key", "k.pem"})
//       -> config.host "127.0.0.1", config.port 0
//   ParseCommandLine({"--listen", "0.0.0.0:8741", ...}).Error().message
//       -> "0.0.0.0 is not a loopback address: add --allow-remote to listen there"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/result.h"
#include "service/speech_service.h"

namespace sonavel::service {

struct CommandLine {
  ServiceConfig config;
  std::string portFile;       // where to write the bound port; empty: nowhere
  std::string secretKeyFile;  // where to read the secret key; empty: not from a file
  bool allowRemote = false;
  bool help = false;
};

// `args` without the program name. With --help the rest is not checked
// (an unknown option before it still fails).
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The secret key from `path`: exactly kSecretKeyLength ASCII letters and
// digits, optionally followed by one newline, in a regular file reached
// with no symbolic link anywhere in `path` (neither the file nor any folder
// above it: the service's account must not be pointed at a file elsewhere).
// An error naming the file for anything else.
//   a file holding "Abc...(32)\n" -> "Abc...(32)"
//   a file holding "short\n"      -> error "the secret key file F must hold ..."
inline constexpr std::size_t kSecretKeyLength = 32;
Result<std::string> ReadSecretKeyFile(const std::string& path);

// True when `text` is exactly kSecretKeyLength ASCII letters and digits
// (and, when `newlineAllowed`, one newline after them).
bool IsSecretKeyText(std::string_view text, bool newlineAllowed);

// The --help text.
std::string Usage();

// "HOST:PORT" with PORT 0-65535; an IPv6 host in brackets ("[::1]:8741").
//   *ParseListenAddress("[::1]:8741") == {"::1", 8741}
struct ListenAddress {
  std::string host;
  int port = 0;
  bool operator==(const ListenAddress&) const = default;
};
Result<ListenAddress> ParseListenAddress(std::string_view text);

// localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace sonavel::service
