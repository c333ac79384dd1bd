/*
 * Makes, lists and removes a private temporary folder, and reads and writes whole files, reporting
 * each failure as a non-fatal test failure instead of throwing. The constructor leaves path_ empty
 * when it fails, and the destructor and callers treat an empty path as no folder.
 */
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace sonavel::test {

TempDir::TempDir(std::string_view prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "TempDir: no temporary folder: " << error.message();
    return;
  }
  // For example "/tmp/sonavel-test-XXXXXX"; mkdtemp overwrites the six X's in this buffer and
  // creates the folder with mode 0700.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "TempDir: mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  // path_ is set only after mkdtemp succeeded, so an empty path always means no folder was made.
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) ADD_FAILURE() << "TempDir: cannot remove " << path_ << ": " << error.message();
}

std::vector<std::string> TempDir::Files() const {
  std::vector<std::string> names;
  std::error_code error;
  // With an error_code the iterator starts at its end on failure, so the loop is skipped and the
  // error is reported below.
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    names.push_back(entry.path().filename().string());
  }
  if (error) ADD_FAILURE() << "TempDir: cannot list " << path_ << ": " << error.message();
  // Sorted so that tests can compare listings regardless of the file system's order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "ReadFile: cannot read " << path;
    return std::string();
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the check so that a failure to flush the last bytes also counts.
  out.close();
  if (!out) {
    ADD_FAILURE() << "WriteFile: cannot write " << path;
    return false;
  }
  return true;
}

}  // namespace sonavel::test
