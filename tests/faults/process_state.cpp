/*
 * Implements the process checks declared alongside: resident memory from /proc/self/statm after
 * trimming the heap, descriptors counted in /proc/self/fd, folder listings, and two scoped guards
 * that make file writes fail. FileSizeLimit ignores SIGXFSZ and lowers the soft RLIMIT_FSIZE,
 * while FilePermissionsApply clears three bits of the effective capability set through raw capget
 * and capset. Each destructor undoes only what its constructor finished, and failures are reported
 * non-fatally through gtest.
 */
#include "tests/faults/process_state.h"

#include <linux/capability.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

namespace sonavel::test {
namespace {

constexpr unsigned kFileCapabilities[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

// Version 3 uses two 32-bit words, so data[0] holds capabilities 0 to 31 and data[1] holds 32 to
// 63.
bool Capabilities(__user_cap_data_struct (&data)[2], bool set) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // 0: the calling thread
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

}  // namespace

std::size_t ResidentBytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second statm field is the resident page count; if the read fails, both stay 0 and the
  // result is 0.
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the iterator's own descriptor
}

std::vector<std::string> Entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  // The error code keeps a missing or unreadable folder from throwing; the list then comes back
  // empty.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  return names;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // By default SIGXFSZ ends the process, so it is ignored to get EFBIG from the write instead.
  savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  if (savedHandler_ == SIG_ERR) {
    ADD_FAILURE() << "FileSizeLimit: cannot ignore SIGXFSZ";
    return;
  }
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
    ADD_FAILURE() << "FileSizeLimit: getrlimit: " << std::strerror(errno);
    return;
  }
  rlimit limited = saved_;
  // Only the soft limit is lowered, so raising it back to the saved value needs no privilege.
  limited.rlim_cur = bytes;
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
    ADD_FAILURE() << "FileSizeLimit: setrlimit: " << std::strerror(errno);
    return;
  }
  limited_ = true;
}

FileSizeLimit::~FileSizeLimit() {
  if (limited_ && ::setrlimit(RLIMIT_FSIZE, &saved_) != 0)
    ADD_FAILURE() << "FileSizeLimit: setrlimit: " << std::strerror(errno);
  if (savedHandler_ != SIG_ERR && std::signal(SIGXFSZ, savedHandler_) == SIG_ERR)
    ADD_FAILURE() << "FileSizeLimit: cannot restore SIGXFSZ";
}

FilePermissionsApply::FilePermissionsApply() {
  if (::geteuid() != 0) return;
  __user_cap_data_struct data[2] = {};
  if (!Capabilities(data, false)) {
    ADD_FAILURE() << "FilePermissionsApply: capget: " << std::strerror(errno);
    return;
  }
  savedEffective_[0] = data[0].effective;
  savedEffective_[1] = data[1].effective;
  // Capability n is bit n % 32 of word n / 32; a capability numbered 33 would clear bit 1 of
  // data[1].
  for (const unsigned cap : kFileCapabilities) data[cap / 32].effective &= ~(1u << (cap % 32));
  if (!Capabilities(data, true)) {
    ADD_FAILURE() << "FilePermissionsApply: capset: " << std::strerror(errno);
    return;
  }
  dropped_ = true;
}

FilePermissionsApply::~FilePermissionsApply() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!Capabilities(data, false)) {
    ADD_FAILURE() << "FilePermissionsApply: capget: " << std::strerror(errno);
    return;
  }
  // Only the effective sets are restored; permitted and inheritable come unchanged from the fresh
  // capget.
  data[0].effective = savedEffective_[0];
  data[1].effective = savedEffective_[1];
  if (!Capabilities(data, true))
    ADD_FAILURE() << "FilePermissionsApply: capset: " << std::strerror(errno);
}

}  // namespace sonavel::test
