// The command line of sonavel-speech-service. Arguments are "--name VALUE" or
// "--name=VALUE"; see Usage() for the list. ParseCommandLine is pure: nothing
// is opened there; ReadSecretKeyFile reads the file that --secret-key-file names.
//
//   ParseCommandLine({"--listen", "127.0.0.1:0", "--cert", "c.pem", "--key", "k.pem"})
//       -> config.host "127.0.0.1", config.port 0, no error
//   ParseCommandLine({"--listen", "0.0.0.0:8741", ...}).error
//       -> "0.0.0.0 is not a loopback address: add --allow-remote to listen there"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/speech_service.h"

namespace sonavel::service {

struct CommandLine {
  ServiceConfig config;
  std::string port_file;        // where to write the bound port; empty: nowhere
  std::string secret_key_file;  // where to read the secret key; empty: not from a file
  bool allow_remote = false;
  bool help = false;
  std::string error;  // empty when the arguments are good
};

// `args` without the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The secret key from `path`: exactly kSecretKeyLength ASCII letters and
// digits, optionally followed by one newline, in a regular file that is not
// a symbolic link. False, with a message in *error naming the file, for
// anything else.
//   a file holding "Abc...(32)\n" -> true, *secret "Abc...(32)"
//   a file holding "short\n"      -> false, "the secret key file F must hold ..."
inline constexpr std::size_t kSecretKeyLength = 32;
bool ReadSecretKeyFile(const std::string& path, std::string* secret, std::string* error);

// True when `text` is exactly kSecretKeyLength ASCII letters and digits
// (and, when `newline_allowed`, one newline after them).
bool IsSecretKeyText(std::string_view text, bool newline_allowed);

// The --help text.
std::string Usage();

// "HOST:PORT" with PORT 0-65535; an IPv6 host in brackets ("[::1]:8741").
bool ParseListenAddress(std::string_view text, std::string* host, int* port);

// localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace sonavel::service
