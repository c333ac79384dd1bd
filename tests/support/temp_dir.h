// A private temporary folder for one test (mode 0700), removed with
// everything in it when the object goes out of scope.
//
//   TempDir dir;  // e.g. /tmp/sonavel-test-Ab12Cd
//   WriteFile(dir.Path() / "a.txt", "x");
//   TempDir runtime("sonavel-app-test-runtime");  // /tmp/sonavel-app-test-runtime-Xy34Zw
//
// When the folder cannot be made the test fails (a non-fatal failure that
// names it) and Path() is empty.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::test {

class TempDir {
 public:
  // Creates the folder under $TMPDIR (or /tmp), its name `prefix` + "-" and
  // six random characters.
  explicit TempDir(std::string_view prefix = "sonavel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The names of the entries directly in the folder (files, links, folders), sorted.
  std::vector<std::string> Files() const;

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for tests, bytes in and out. On failure the test fails
// (non-fatally): ReadFile gives the empty text, WriteFile false.
//   WriteFile(dir.Path() / "a", "xy");  ReadFile(dir.Path() / "a") == "xy"
std::string ReadFile(const std::filesystem::path& path);
bool WriteFile(const std::filesystem::path& path, std::string_view data);

}  // namespace sonavel::test
