/*
 * Decides which CA certificates libcurl trusts on a handle. ApplyTrust joins the compiled-in PEM
 * with the configured CA file, and ReadRootOwnedFile admits that file only after checking the
 * owner and write bits of the file and of every folder above its resolved path. FileDescriptor
 * closes the opened file on every return path.
 */
#include "net/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace sonavel {
namespace {

// Debian's hashed certificate folder: the system trust store.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// The 1 MiB cap is checked both against the fstat size and while reading, since the file may grow
// between fstat and the reads.
constexpr off_t kMaxCaFileBytes = 1 << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Root owns it and no one else may write it.
bool OnlyRootWrites(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool FoldersAboveAreRoots(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  while (true) {
    struct stat info {};
    // Walks upward to the root. Any folder that cannot be stat'ed, is not a folder, is not owned
    // by root or is writable by group or others rejects the file.
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !OnlyRootWrites(info)) {
      return false;
    }
    if (folder == folder.root_path()) return true;
    folder = folder.parent_path();
  }
}

}  // namespace

std::optional<std::string> ReadRootOwnedFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path given(path);
  if (path.empty() || !given.is_absolute()) return std::nullopt;
  // The folders of the resolved path, so that a link cannot lead elsewhere.
  const std::filesystem::path resolved = std::filesystem::canonical(given, error);
  if (error || !FoldersAboveAreRoots(resolved)) return std::nullopt;

  // O_NOFOLLOW makes the open fail if the last component was replaced by a link after canonical
  // resolved it.
  const FileDescriptor fd(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || !OnlyRootWrites(info) ||
      info.st_size > kMaxCaFileBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[4096];
  while (true) {
    const ssize_t got = read(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > static_cast<std::size_t>(kMaxCaFileBytes)) return std::nullopt;
  }
  return bytes;
}

CURLcode ApplyTrust(CURL* handle, const TrustAnchors& anchors) {
  std::string pem(anchors.compiledPem);
  if (!anchors.caFile.empty()) {
    if (const auto file = ReadRootOwnedFile(std::string(anchors.caFile))) {
      // Without this newline, the compiled PEM's last END line would run into the file's first
      // BEGIN line.
      if (!pem.empty() && pem.back() != '\n') pem += '\n';
      pem += *file;
    }
  }
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_CAPATH, kSystemCaPath);
  if (rc != CURLE_OK) return rc;
  // Setting the blob to null also drops a blob left on the same handle by an earlier call.
  if (pem.empty()) return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, nullptr);
  // libcurl copies the bytes; with a blob set, the CAINFO file is not read,
  // the CAPATH folder still is.
  curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace sonavel
