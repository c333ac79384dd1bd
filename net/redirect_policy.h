// The redirect policy of HttpRequest: given one hop of a request chain and
// the answer it got, whether the chain ends with that answer, fails, or goes
// on, and with which method, body and headers. A function of its input only:
// no transfer, no handle, no clock (URLs are read by net/origin.h).
//
// The rules, in the order they are applied:
//  1. An answer other than 3xx, or one without a Location, ends the chain:
//     it is the response.
//  2. From an https URL a redirect to an http URL is not followed: the
//     redirect answer is the response (as with redirects off), so nothing
//     goes on over plain http.
//  3. After kMaxRedirects redirects, the next redirect answer fails the
//     request ("Stopped after 10 redirects").
//  4. A Location holding CR, LF or a zero byte fails the request.
//  5. 301 and 302 turn a POST into a GET, 303 turns every method but HEAD
//     into a GET; a GET made so has no body. 307, 308 and the rest keep
//     method and body.
//  6. The next hop goes to the Location. It gets the caller's headers
//     unchanged when the Location's origin is the first URL's origin (also on
//     coming back to it), else without "Referer", "Cookie", "Authorization"
//     and "Host" (any case), which may carry the first URL, a query secret,
//     credentials, or name the first host.
//
// Input and output are bytes (code page 936 text, compared ASCII-wise). An
// empty Location ends the chain (rule 1).
//
//   hop {"POST", "http://a/x", "k=1", {"Cookie: c=1", "X: 1"}}, 302,
//   Location "http://b/y", first origin http://a
//     -> follow: {"GET", "http://b/y", "", {"X: 1"}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/origin.h"

namespace sonavel {

// How many redirects one Send follows at most.
constexpr std::int32_t kMaxRedirects = 10;

// One request of a redirect chain as it goes on the wire. Header lines are
// stored lines (net/header_lines.h); the body is the caller's bytes, not
// owned.
struct RedirectHop {
  std::string method;
  std::string url;
  std::string_view body;
  std::vector<std::string> headers;

  friend bool operator==(const RedirectHop&, const RedirectHop&) = default;
};

struct RedirectInput {
  RedirectHop hop;                         // the request that got the answer, as it went
  std::vector<std::string> callerHeaders;  // as set for the Send (the first hop's)
  std::int32_t status = 0;                 // of the answer
  std::string location;                    // the absolute URL it names; empty: none
  std::optional<Origin> first;             // of the URL opened; none: unknown
  std::int32_t redirects = 0;              // redirects followed before this answer
};

enum class RedirectStep {
  kDone,    // the answer is the response
  kFail,    // the request fails; see failure and reason
  kFollow,  // send `next`
};

enum class RedirectFailure {
  kNone,
  kTooMany,    // rule 3
  kBadTarget,  // rule 4
};

struct RedirectResult {
  RedirectStep step = RedirectStep::kDone;
  RedirectFailure failure = RedirectFailure::kNone;
  std::string reason;  // for kFail: why, in words fit for ErrorText
  RedirectHop next;    // for kFollow: the next hop

  // This answer is the response.
  static RedirectResult Done() { return RedirectResult{}; }
  // The request fails with `failure`, `reason` in words.
  static RedirectResult Failed(RedirectFailure failure, std::string reason) {
    RedirectResult result;
    result.step = RedirectStep::kFail;
    result.failure = failure;
    result.reason = std::move(reason);
    return result;
  }

  friend bool operator==(const RedirectResult&, const RedirectResult&) = default;
};

RedirectResult NextHop(const RedirectInput& in);

// The caller's header lines as they may go to an origin other than the
// first: `lines` without those named in rule 6, in order.
std::vector<std::string> ForAnotherOrigin(const std::vector<std::string>& lines);

}  // namespace sonavel
