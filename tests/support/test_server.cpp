#include "tests/support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sonavel::test {

TestServer::TestServer() : server_(std::make_unique<httplib::Server>()) {}

TestServer::TestServer(const TestCa& ca)
    : server_(std::make_unique<httplib::SSLServer>(ca.CertFile().c_str(), ca.KeyFile().c_str())),
      tls_(true) {}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  // Without it every small answer waits for the client's delayed ACK (about 40 ms).
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "TestServer: cannot bind 127.0.0.1";
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    finished_ = true;
  });
  // stop() only works once the loop runs; wait for it (connections queue meanwhile).
  while (!server_->is_running() && !finished_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::Stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

}  // namespace sonavel::test
