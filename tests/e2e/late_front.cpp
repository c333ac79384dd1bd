#include "tests/e2e/late_front.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/e2e/local_service.h"
#include "tests/support/https_client.h"
#include "tests/support/test_ca.h"

namespace sonavel::e2e {

using sonavel::test::TestCa;

LateFront::LateFront(const std::string& hostPort, std::string backendUrl, std::string lateText,
                     milliseconds delay)
    : server_(std::make_unique<httplib::SSLServer>(TestCa::Local().CertFile().c_str(),
                                                   TestCa::Local().KeyFile().c_str())) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("no port in " + hostPort);
  const std::string host = hostPort.substr(0, colon);
  const int port = std::stoi(hostPort.substr(colon + 1));
  const std::string lateTex = "tex=" + test::PercentEncodeAll(lateText) + "&";

  // SO_REUSEADDR as the service has it: the connections it accepted carry it
  // into TIME_WAIT, where they would otherwise keep the service from the
  // address for a minute.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server_->set_tcp_nodelay(true);
  // The tool closes its connections first, so that the address is not held
  // in TIME_WAIT when the service is to listen there again.
  server_->set_keep_alive_timeout(300);
  server_->set_keep_alive_max_count(1000);
  server_->Get(".*", [this, backendUrl, lateTex, delay](const httplib::Request& request,
                                                        httplib::Response& response) {
    if (request.path == "/text2audio" && request.target.find(lateTex) != std::string::npos) {
      std::this_thread::sleep_for(delay);
      ++lateAnswers_;
      response.status = 200;
      response.set_content(R"({"err_no":500,"err_msg":"late","err_subcode":0})",
                           "application/json");
      return;
    }
    const test::HttpsReply answer =
        test::HttpsClient::ForUrl(backendUrl, TestCa::Local().CaFile()).Get(request.target);
    if (!answer) {
      response.status = 502;
      return;
    }
    response.status = answer.status;
    response.set_content(answer.body, answer.ContentType());
  });
  if (!server_->bind_to_port(host, port)) {
    throw std::runtime_error("the front cannot listen on " + hostPort);
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(milliseconds(1));
}

LateFront::~LateFront() {
  server_->stop();
  thread_.join();
}

}  // namespace sonavel::e2e
