// libcurl handles as owned objects, and one transfer run to its end with an
// idle limit. Internal to net/: HttpRequest and the warm-up build on it.
//
// RunTransfer drives one easy handle on a multi handle until libcurl reports
// it done, like curl_easy_perform, and ends it early when no byte moved
// either way for the idle limit (0 or less: no limit). The caller holds the
// transfer turn (net/connections.h) for its whole run.
//
//   MultiHandle multi(curl_multi_init());
//   EasyHandle easy(curl_easy_init());
//   ... options ...
//   TransferEnd end = RunTransfer(multi.get(), easy.get(), Milliseconds(15000));
//   end.rc == CURLE_OPERATION_TIMEDOUT && end.idle   // nothing moved for 15 s
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonavel {

using Milliseconds = std::chrono::milliseconds;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A list holding every line in order; false (and an empty list) when
// libcurl cannot allocate. An empty vector gives an empty list and true.
bool MakeSlist(const std::vector<std::string>& lines, Slist& out);

// Adds the easy handle to the multi handle for one transfer and removes it
// again on destruction.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy);
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  bool Ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

// The idle limit: once connected, a transfer in which no byte moves either
// way for the limit ends. Progress is any change in the byte count or any
// socket event during the wait (libcurl counts header bytes only by whole
// lines, so a header line that trickles in shows only as socket events).
// The clock is injectable for tests; it starts counting at construction.
//   IdleWatch watch(Milliseconds(100), clock);
//   watch.Next(-1, false, 1s)   -> 100 ms (still connecting: never idle)
//   watch.Next(10, false, 1s)   -> 100 ms; 100 ms later, Next(10, false, 1s) -> nullopt
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit IdleWatch(Milliseconds limit, Now now = &Clock::now);

  // False for a limit of 0 or less: the watch never ends a transfer.
  bool On() const { return limit_.count() > 0; }

  // Notes the transfer's state (bytes moved so far, -1 while connecting, and
  // whether sockets had events since the last call); how long to wait for
  // the next event (at least 1 ms, at most `longest`), or none once the
  // limit has passed without progress.
  std::optional<Milliseconds> Next(curl_off_t moved, bool events, Milliseconds longest);

 private:
  Milliseconds limit_;
  Now now_;
  curl_off_t lastMoved_ = -1;
  Clock::time_point lastProgress_;
};

// How a transfer ended: libcurl's code, and whether the idle limit ended it
// (rc is then CURLE_OPERATION_TIMEDOUT).
struct TransferEnd {
  CURLcode rc = CURLE_OK;
  bool idle = false;
};

// Runs the transfer of `easy` on `multi` to its end; see the top of this file.
// CURLE_FAILED_INIT when libcurl's multi calls fail.
TransferEnd RunTransfer(CURLM* multi, CURL* easy, Milliseconds idleLimit);

}  // namespace sonavel
