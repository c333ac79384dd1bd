/*
 * Turns the argument list into a CommandLine and reads the secret key file. ParseCommandLine walks
 * the arguments once: each is split into a name and an inline value, then matched against the
 * flags and then against the options that take a value, whose values SetOption parses and stores.
 * CheckTogether then applies the rules that span several options, once every argument has been
 * seen. ReadSecretKeyFile opens its path with no symbolic link in any part, through openat2 or,
 * when that system call is refused, a walk one folder at a time. It then reads no more than a key,
 * its newline and one byte beyond.
 */
#include "service/options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace sonavel::service {
namespace {

// One year in seconds (31,536,000), the upper bound of --token-ttl.
constexpr long long kMaxTokenTtl = 365LL * 24 * 3600;

// strerror's text, read thread-safely.
std::string ErrnoText(int error) { return std::generic_category().message(error); }

// A decimal number from `low` to `high`.
Result<long long> ParseNumber(std::string_view text, long long low, long long high) {
  // Every failure gives this same message, so the caller always learns the range, whatever was
  // wrong.
  const ServiceError wrong{
      0, "not a number from " + std::to_string(low) + " to " + std::to_string(high)};
  if (text.empty()) return wrong;
  long long parsed = 0;
  // from_chars takes an optional minus sign but no plus or spaces; a value too large for long long
  // sets ec and fails here.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The end check refuses trailing characters: "12x" stops at 'x' and is rejected, not read as 12.
  if (ec != std::errc() || end != text.data() + text.size()) return wrong;
  // "-1" parses as -1 and fails here when low is 1.
  if (parsed < low || parsed > high) return wrong;
  return parsed;
}

// Closes a descriptor when it goes.
class FdCloser {
 public:
  // Owns the descriptor from construction on; a negative value means there is nothing to close.
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is deleted so that a descriptor is closed exactly once.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The same as openat2 with RESOLVE_NO_SYMLINKS, a folder at a time: each
// folder of the path is opened beneath the one before with O_NOFOLLOW, and
// a link where a folder should be is ELOOP.
int OpenFolderByFolder(const std::string& path, int flags) {
  // A relative path starts at the current folder and an absolute one at the root; `start` closes
  // that descriptor on every return.
  FdCloser start(open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (start.Get() < 0) return -1;
  // emplace destroys the FdCloser it replaces, so each folder is closed once the next one is open.
  std::optional<FdCloser> folder;
  int at = start.Get();
  std::size_t from = 0;
  // Each part before a slash is a folder; the text after the last slash is the file itself, opened
  // below. Example: "a/b/key" walks "a" and "b" and then opens "key".
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       from = slash + 1, slash = path.find('/', from)) {
    const std::string part = path.substr(from, slash - from);
    // Empty parts come from a leading slash or from "//". "." is skipped, but ".." is opened like
    // any other folder.
    if (part.empty() || part == ".") continue;
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW reports on the link itself, so a link is told apart from a folder and
    // answered with ELOOP, as openat2 would answer.
    if (fstatat(at, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(status.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    // O_NOFOLLOW with O_DIRECTORY makes this open fail, rather than follow a link, if the part has
    // turned into a link since the fstatat.
    const int next = openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    folder.emplace(next);
    at = next;
  }
  // The caller's flags include O_NOFOLLOW, so a link as the last part fails with ELOOP as well.
  return openat(at, path.substr(from).c_str(), flags);
}

// Opens `path` for reading with no symbolic link anywhere in it (ELOOP when
// there is one). A link in a folder of the path would let whoever can write
// that folder's parent point the service at a file of their choosing.
int OpenWithoutLinks(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the regular-file check comes
  // later, from fstat.
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  open_how how{};
  how.flags = flags;
  // RESOLVE_NO_SYMLINKS refuses a link in any part of the path, the last one included.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  // openat2 came with Linux 5.6, and a system call filter may not know it:
  // systemd's @system-service set answers ENOSYS (or EPERM) for it.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return OpenFolderByFolder(path, flags);
  return fd;
}

}  // namespace

std::string Usage() {
  return "Usage: sonavel-speech-service [OPTION]...\n"
         "The local speech service: an access token endpoint (/oauth/2.0/token) and a\n"
         "text-to-speech endpoint (/text2audio) that answers with Mandarin MP3 audio.\n"
         "\n"
         "  --listen HOST:PORT   address to listen on (default 127.0.0.1:8741; PORT 0 lets\n"
         "                       the system pick one); loopback only unless --allow-remote\n"
         "  --allow-remote       allow a HOST that is not a loopback address\n"
         "  --cert FILE          the server certificate (PEM), required for HTTPS\n"
         "  --key FILE           its private key (PEM), required for HTTPS\n"
         "  --plain-http         serve plain HTTP instead, without certificate and key\n"
         "  --api-key KEY        the accepted client_id (default: the tool's development key)\n"
         "  --secret-key KEY     the accepted client_secret (default: the development secret);\n"
         "                       other users can read it in the process list: use\n"
         "                       --secret-key-file outside tests\n"
         "  --secret-key-file FILE  read the client_secret from FILE: 32 letters and digits,\n"
         "                       a newline after them allowed; FILE must be a regular file,\n"
         "                       not a symbolic link\n"
         "  --token-ttl SECONDS  how long a token stays valid (default 2592000, 30 days)\n"
         "  --threads N          network threads (default 8); any number of connections\n"
         "                       are served at a time, speech is made one at a time\n"
         "  --port-file FILE     write the bound port to FILE (removed again on exit)\n"
         "  --log-text           log the text of speech requests, not only its length\n"
         "                       (for tests: the log then holds what users typed)\n"
         "  --help               show this text\n"
         "\n"
         "Prints \"listening on https://HOST:PORT\" once bound, logs one line per request\n"
         "to stderr (without secrets, tokens or the text) and stops on SIGTERM or SIGINT.\n"
         "A request head must arrive within 10 s of its first byte, in at most 100 lines\n"
         "and 16 KiB; a Range header is ignored.\n";
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const ServiceError wrong{
      0, "--listen needs HOST:PORT (PORT 0 to 65535), not \"" + std::string(text) + "\""};
  std::string_view hostPart;
  std::string_view portPart;
  // Bracketed IPv6: "[::1]:8741" finds ']' at 4, so the host is "::1" and the port is "8741". The
  // ':' must follow ']' directly.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return wrong;
    }
    hostPart = text.substr(1, close - 1);
    // An empty port ("[::1]:") gets this far and then fails in ParseNumber.
    portPart = text.substr(close + 2);
  } else {
    // The last colon splits host from port. A host that still holds a colon is refused, so an
    // unbracketed IPv6 address is never split at a guess.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return wrong;
    hostPart = text.substr(0, colon);
    portPart = text.substr(colon + 1);
    if (hostPart.find(':') != std::string_view::npos) return wrong;  // IPv6 needs brackets
  }
  // Refuses ":8741" and "[]:8741".
  if (hostPart.empty()) return wrong;
  const Result<long long> number = ParseNumber(portPart, 0, 65535);
  // The port's own range message is replaced by the --listen message, which quotes the whole
  // argument.
  if (!number) return wrong;
  return ListenAddress{std::string(hostPart), static_cast<int>(*number)};
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// One argument of the command line: an option's name, and its value when it
// came as --name=value.
struct Argument {
  std::string name;
  std::optional<std::string> value;
};

Argument SplitArgument(const std::string& arg) {
  // Only arguments that start with "--" are split, at the first '='. "--api-key=a=b" gives the
  // value "a=b". "-h=x" stays whole and is an unknown option.
  if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
    return {arg.substr(0, eq), arg.substr(eq + 1)};
  }
  return {arg, std::nullopt};
}

// The option that takes no value named `name`, or null.
bool* FlagOf(const std::string& name, CommandLine& line) {
  // A pointer into `line`, so the caller sets the field without a second lookup.
  if (name == "--plain-http") return &line.config.plainHttp;
  if (name == "--log-text") return &line.config.logText;
  if (name == "--allow-remote") return &line.allowRemote;
  return nullptr;
}

bool TakesValue(const std::string& name) {
  static const std::set<std::string, std::less<>> kNames = {
      "--listen",          "--cert",      "--key",       "--api-key", "--secret-key",
      "--secret-key-file", "--port-file", "--token-ttl", "--threads"};
  return kNames.contains(name);
}

// What the option `name` (one that TakesValue) sets to `value`.
Result<void> SetOption(const std::string& name, const std::string& value, CommandLine& line) {
  ServiceConfig& config = line.config;
  if (name == "--listen") {
    Result<ListenAddress> address = ParseListenAddress(value);
    if (!address) return address.Error();
    config.host = std::move(address->host);
    config.port = address->port;
  } else if (name == "--cert") {
    config.certFile = value;
  } else if (name == "--key") {
    config.keyFile = value;
  } else if (name == "--api-key") {
    config.credentials.apiKey = value;
  } else if (name == "--secret-key") {
    config.credentials.secretKey = value;
  } else if (name == "--secret-key-file") {
    // Refused here because an empty secretKeyFile means that no file was asked for.
    if (value.empty()) return ServiceError{0, "--secret-key-file needs a file name"};
    line.secretKeyFile = value;
  } else if (name == "--port-file") {
    line.portFile = value;
  } else if (name == "--token-ttl") {
    const Result<long long> seconds = ParseNumber(value, 1, kMaxTokenTtl);
    if (!seconds) {
      return ServiceError{
          0, "--token-ttl needs a number of seconds from 1 to " + std::to_string(kMaxTokenTtl)};
    }
    config.tokenTtl = std::chrono::seconds(*seconds);
  } else if (name == "--threads") {
    const Result<long long> threads = ParseNumber(value, 1, 64);
    if (!threads) return ServiceError{0, "--threads needs a number from 1 to 64"};
    config.threads = static_cast<std::size_t>(*threads);
  }
  return {};
}

// The rules that concern several options at once.
Result<void> CheckTogether(const CommandLine& line, bool secretOnLine) {
  const ServiceConfig& config = line.config;
  if (secretOnLine && !line.secretKeyFile.empty()) {
    return ServiceError{0, "--secret-key and --secret-key-file exclude each other"};
  }
  if (config.credentials.apiKey.empty() || config.credentials.secretKey.empty()) {
    return ServiceError{0, "--api-key and --secret-key must not be empty"};
  }
  if (config.plainHttp && (!config.certFile.empty() || !config.keyFile.empty())) {
    return ServiceError{0, "--plain-http takes no --cert or --key"};
  }
  if (!config.plainHttp && (config.certFile.empty() || config.keyFile.empty())) {
    return ServiceError{0,
                        "HTTPS needs --cert FILE and --key FILE (or --plain-http for plain HTTP)"};
  }
  // Checked only after every argument is in, so --allow-remote may come before or after --listen.
  if (!line.allowRemote && !IsLoopbackHost(config.host)) {
    return ServiceError{
        0, config.host + " is not a loopback address: add --allow-remote to listen there"};
  }
  return {};
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool secretOnLine = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    Argument argument = SplitArgument(args[i]);
    const std::string& name = argument.name;
    // Help is all that is asked for, whatever follows (or a value given to it).
    if (name == "--help" || name == "-h") {
      line.help = true;
      return line;
    }
    if (bool* flag = FlagOf(name, line)) {
      // "--plain-http=yes" is refused rather than read as true.
      if (argument.value) return ServiceError{0, name + " takes no value"};
      *flag = true;
      continue;
    }
    // Echoes the whole argument, including any "=value".
    if (!TakesValue(name)) return ServiceError{0, "unknown option " + args[i]};
    if (!argument.value) {
      if (i + 1 >= args.size()) return ServiceError{0, name + " needs a value"};
      // The next argument is taken as the value even if it looks like an option: "--cert --key"
      // sets certFile to "--key".
      argument.value = args[++i];
    }
    if (Result<void> set = SetOption(name, *argument.value, line); !set) return set.Error();
    // Set even when the key given equals the default, so it still clashes with --secret-key-file.
    secretOnLine = secretOnLine || name == "--secret-key";
  }
  if (Result<void> together = CheckTogether(line, secretOnLine); !together) {
    return together.Error();
  }
  return line;
}

bool IsSecretKeyText(std::string_view text, bool newlineAllowed) {
  // One newline is stripped only when the text is exactly one byte longer than a key, so 33 bytes
  // ending in '\n' pass.
  if (newlineAllowed && text.size() == kSecretKeyLength + 1 && text.back() == '\n') {
    text.remove_suffix(1);
  }
  if (text.size() != kSecretKeyLength) return false;
  // Explicit ASCII ranges rather than isalnum, so the locale changes nothing.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z');
  });
}

Result<std::string> ReadSecretKeyFile(const std::string& path) {
  const int fd = OpenWithoutLinks(path);
  if (fd < 0) {
    // errno is saved before lstat or string building can overwrite it.
    const int openErrno = errno;
    if (openErrno != ELOOP) {
      return ServiceError{openErrno,
                          "cannot open the secret key file " + path + ": " + ErrnoText(openErrno)};
    }
    struct stat status {};
    // openat2 gives ELOOP for a link anywhere in the path; lstat on the whole path tells whether
    // the last part is the link, only to pick the message.
    const bool lastIsLink = lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
    return ServiceError{openErrno,
                        lastIsLink ? "the secret key file " + path + " is a symbolic link"
                                   : "the secret key file " + path + " lies below a symbolic link"};
  }
  struct stat status {};
  std::string content;
  // Holds the first failure, so the descriptor is closed on every path before returning.
  Result<void> outcome = {};
  if (fstat(fd, &status) != 0) {
    outcome =
        ServiceError{errno, "cannot read the secret key file " + path + ": " + ErrnoText(errno)};
  } else if (!S_ISREG(status.st_mode)) {
    outcome = ServiceError{0, "the secret key file " + path + " is not a regular file"};
  } else {
    // One byte more than a key and its newline tells a longer file.
    char bytes[kSecretKeyLength + 2];
    std::size_t got = 0;
    // Short reads add up until the buffer is full or read reports end of file. A 33-byte file
    // stops when read returns 0, with got at 33.
    while (got < sizeof bytes) {
      const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome = ServiceError{errno,
                               "cannot read the secret key file " + path + ": " + ErrnoText(errno)};
      }
      // Both an error and end of file end the loop; an error has already been recorded in
      // `outcome`.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    content.assign(bytes, got);
  }
  // A close failure is reported only when nothing failed before it, so the first error is the one
  // kept.
  if (close(fd) != 0 && outcome) {
    outcome =
        ServiceError{errno, "cannot close the secret key file " + path + ": " + ErrnoText(errno)};
  }
  if (!outcome) return outcome.Error();
  if (!IsSecretKeyText(content, true)) {
    return ServiceError{
        0, "the secret key file " + path + " must hold " + std::to_string(kSecretKeyLength) +
               " letters and digits (a newline after them allowed) and nothing else"};
  }
  // `content` cannot be empty here: IsSecretKeyText has just required 32 or 33 bytes.
  if (content.back() == '\n') content.pop_back();
  return content;
}

}  // namespace sonavel::service
