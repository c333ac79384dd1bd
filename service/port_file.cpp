/*
 * Writes the port file by creating a temporary file beside the target, writing the number into it,
 * closing it and renaming it over the target; RemovePortFile unlinks the target. FreshSuffix names
 * the temporary, WriteAll carries on through short writes, and Unlink removes a temporary that a
 * failure left behind. Its result goes to Also together with the first error.
 */
#include "service/port_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace sonavel::service {
namespace {

constexpr int kAttempts = 16;

// strerror's text, read thread-safely.
std::string ErrnoText(int error) { return std::generic_category().message(error); }

// ".port-XXXXXXXXXXXXXXXX": 16 random hex digits.
Result<std::string> FreshSuffix() {
  unsigned char random[8];
  // RAND_bytes returns 1 only on success; without randomness, no guessable name is used in its
  // place.
  if (RAND_bytes(random, sizeof random) != 1) {
    return ServiceError{0, "no random name for the port file"};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".port-";
  for (const unsigned char byte : random) {
    // High nibble first: 0xA7 becomes "a7", so 8 bytes make 16 digits.
    suffix += kHex[byte >> 4];
    suffix += kHex[byte & 0x0F];
  }
  return suffix;
}

Result<void> WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return ServiceError{errno, ErrnoText(errno)};
    if (written == 0) return ServiceError{0, "nothing was written"};
    done += static_cast<std::size_t>(written);
  }
  return {};
}

// Removes `path`; gone already counts as removed.
Result<void> Unlink(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return ServiceError{errno, "cannot remove " + path + ": " + ErrnoText(errno)};
}

}  // namespace

Result<void> WritePortFile(const std::string& path, int port) {
  std::string temporary;
  int fd = -1;
  int openErrno = 0;
  // Only EEXIST, a name already taken, leads to another try with a new name; any other open error
  // ends the loop at once.
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    const Result<std::string> suffix = FreshSuffix();
    if (!suffix) return suffix.Error();
    temporary = path + *suffix;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved now because the next FreshSuffix may change it.
    openErrno = errno;
    if (fd < 0 && openErrno != EEXIST) break;
  }
  if (fd < 0) {
    return ServiceError{openErrno, "cannot create " + temporary + ": " + ErrnoText(openErrno)};
  }
  const Result<void> written = WriteAll(fd, std::to_string(port) + "\n");
  // The descriptor is closed before either result is looked at, so it never leaks. A close error
  // can still report a failed write.
  const int closeErrno = close(fd) == 0 ? 0 : errno;
  if (!written || closeErrno != 0) {
    const ServiceError error =
        written ? ServiceError{closeErrno, ErrnoText(closeErrno)} : written.Error();
    return Also(ServiceError{error.code, "cannot write " + temporary + ": " + error.message},
                Unlink(temporary));
  }
  // rename within one folder replaces `path` in a single step, a link there included, and never
  // follows it.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int renameErrno = errno;
    return Also(ServiceError{renameErrno, "cannot rename " + temporary + " to " + path + ": " +
                                              ErrnoText(renameErrno)},
                Unlink(temporary));
  }
  return {};
}

Result<void> RemovePortFile(const std::string& path) {
  // An empty path means that no port file was asked for.
  if (path.empty()) return {};
  return Unlink(path);
}

}  // namespace sonavel::service
