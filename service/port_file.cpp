#include "service/port_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sonavel::service {
namespace {

constexpr int kAttempts = 16;

// ".port-XXXXXXXXXXXXXXXX": 16 random hex digits.
bool FreshSuffix(std::string* suffix) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) return false;
  *suffix = ".port-";
  for (const unsigned char byte : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    *suffix += hex;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool WritePortFile(const std::string& path, int port, std::string* error) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    std::string suffix;
    if (!FreshSuffix(&suffix)) {
      *error = "no random name for the port file";
      return false;
    }
    temporary = path + suffix;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + std::strerror(errno);
    return false;
  }
  const bool written = WriteAll(fd, std::to_string(port) + "\n");
  const int write_errno = errno;
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    *error = "cannot write " + temporary + ": " + std::strerror(written ? errno : write_errno);
    unlink(temporary.c_str());
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RemovePortFile(const std::string& path) {
  if (!path.empty()) unlink(path.c_str());
}

}  // namespace sonavel::service
