// A front for the local speech service, on the address the tool was built
// against: it passes every request on to the service (on another address)
// and returns its answer, except a speech request whose text is `late_text`:
// that one is answered only after `delay`, with a JSON error instead of
// audio. So a click can be made to block the tool's window for a known time
// and obtain no audio.
//
//   LocalService service(program, "127.0.0.1:" + std::to_string(UnusedLoopbackPort()),
//                        TestCa::Local(), {});
//   LateFront front("127.0.0.1:8741", service.Url(), "晚", 3s);
//   ... the tool's click for "晚" blocks it for 3 s and plays nothing ...
//   front.LateAnswers() == 1
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace sonavel::e2e {

using std::chrono::milliseconds;

class LateFront {
 public:
  // Listens on `host_port` (an IPv4 address) with the local test CA's server
  // certificate. Throws std::runtime_error when it cannot.
  LateFront(const std::string& hostPort, std::string backendUrl, std::string lateText,
            milliseconds delay);
  ~LateFront();
  LateFront(const LateFront&) = delete;
  LateFront& operator=(const LateFront&) = delete;

  // Speech requests for the late text answered so far.
  int LateAnswers() const { return lateAnswers_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> lateAnswers_ = 0;
};

}  // namespace sonavel::e2e
