/*
 * Owns libcurl list building and handle attachment, and drives one easy transfer on a multi handle
 * to its end. RunTransfer attaches the handle through Attached, then alternates curl_multi_perform
 * and curl_multi_poll. Between polls, when an idle limit is set, it passes BytesMoved's count and
 * whether the last poll saw events to an IdleWatch. The IdleWatch picks the next poll timeout or
 * ends the transfer as idle. The result is the done message for that easy handle, read before
 * Attached removes it.
 */
#include "net/curl_transfer.h"

#include <algorithm>
#include <utility>

namespace sonavel {
namespace {

// Bytes moved so far either way (response headers and body, request and
// upload); -1 while still connecting (the connect limit applies then); none
// when libcurl cannot tell.
std::optional<curl_off_t> BytesMoved(CURL* handle) {
  curl_off_t connected = 0;
  curl_off_t body = 0;
  curl_off_t upload = 0;
  long headerBytes = 0;
  long requestBytes = 0;
  // If any query fails the result is none, and RunTransfer then ends with CURLE_FAILED_INIT.
  if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &connected) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &body) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &upload) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK ||
      curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK) {
    return std::nullopt;
  }
  // A pretransfer time of zero means the connection is not set up yet; -1 makes IdleWatch count
  // every step as progress, so connecting is never idle.
  if (connected == 0) return -1;
  return body + upload + headerBytes + requestBytes;
}

}  // namespace

bool MakeSlist(const std::vector<std::string>& lines, Slist& out) {
  // Cleared first so that a failed build leaves out empty.
  out.reset();
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    // On a failed append, the list built so far is freed.
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return false;
    }
    list = grown;
  }
  out.reset(list);
  return true;
}

Attached::Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
  ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
}

Attached::~Attached() {
  // Nothing is left to do when libcurl cannot detach: the handle is reset
  // before its next use and cleaned up with its owner.
  if (ok_ && curl_multi_remove_handle(multi_, easy_) != CURLM_OK) ok_ = false;
}

IdleWatch::IdleWatch(Milliseconds limit, Now now)
    : limit_(limit), now_(std::move(now)), lastProgress_(now_()) {}

std::optional<Milliseconds> IdleWatch::Next(curl_off_t moved, bool events, Milliseconds longest) {
  const auto now = now_();
  // Connecting, a changed count or any socket event restarts the window; with a 100 ms limit, a
  // count stuck at 10 with no events for 100 ms gives none.
  if (moved < 0 || moved != lastMoved_ || events) {
    lastMoved_ = moved;
    lastProgress_ = now;
  } else if (now - lastProgress_ >= limit_) {
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<Milliseconds>(lastProgress_ + limit_ - now);
  // The wait is the time left in the window, kept within 1 ms and longest; a duration_cast that
  // truncates to 0 ms becomes 1 ms, so poll never gets a zero timeout.
  return std::clamp(left, Milliseconds(1), std::max(longest, Milliseconds(1)));
}

TransferEnd RunTransfer(CURLM* multi, CURL* easy, Milliseconds idleLimit) {
  constexpr auto kLongestWait = Milliseconds(1000);
  IdleWatch idle{idleLimit};
  Attached attached(multi, easy);
  if (!attached.Ok()) return {CURLE_FAILED_INIT, false};
  int events = 0;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return {CURLE_FAILED_INIT, false};
    // Zero running handles means the transfer has finished; its code is read below.
    if (running == 0) break;
    auto wait = kLongestWait;
    if (idle.On()) {
      const std::optional<curl_off_t> moved = BytesMoved(easy);
      if (!moved) return {CURLE_FAILED_INIT, false};
      const std::optional<Milliseconds> left = idle.Next(*moved, events > 0, kLongestWait);
      if (!left) return {CURLE_OPERATION_TIMEDOUT, true};
      wait = *left;
    }
    // Reset so that the next Next call sees only this poll's events.
    events = 0;
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), &events) != CURLM_OK)
      return {CURLE_FAILED_INIT, false};
  }
  int queued = 0;
  // Done messages for other handles on the same multi handle are skipped.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
      return {message->data.result, false};
  }
  return {CURLE_FAILED_INIT, false};
}

}  // namespace sonavel
