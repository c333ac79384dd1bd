// A file descriptor that is closed when the object goes out of scope.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) ...;             // the open failed (-1)
//   ::read(fd.Get(), ...);
//   int raw = fd.Release();   // the caller closes it now
#pragma once

#include <unistd.h>

#include <utility>

namespace sonavel::test {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; -1 when there was none.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failed close leaves nothing to retry) and
  // holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) static_cast<void>(::close(fd_));
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace sonavel::test
