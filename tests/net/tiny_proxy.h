// A real forward proxy for one test: tinyproxy on 127.0.0.1, run in the
// foreground from a config in a private folder, with Basic credentials
// required; stopped (SIGTERM, then SIGKILL) when the object goes.
//
//   TinyProxy proxy("alice", "s3cret");
//   if (!proxy.Ok()) GTEST_SKIP() << "tinyproxy missing";
//   HttpAccess(url, {.ProxyAddress = proxy.Address(), .ProxyUser = "alice", ...});
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace sonavel::test {

class TinyProxy {
 public:
  static constexpr const char* kBinary = "/usr/bin/tinyproxy";

  TinyProxy(const std::string& user, const std::string& password);
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  bool Ok() const { return process_ != nullptr; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What tinyproxy wrote to stdout and stderr.
  std::string Log() const;

 private:
  bool StartOn(int port, const std::string& user, const std::string& password);

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;  // stopped (SIGTERM, then SIGKILL) on destruction
  int port_ = 0;
};

}  // namespace sonavel::test
