/*
 * Decides each step of a redirect chain from one hop's answer alone. NextHop tries the ending and
 * failing rules in order and builds the next hop only after all of them pass. BecomesGet picks the
 * method change, and ForAnotherOrigin filters the caller's headers when the target's origin
 * differs from the first URL's.
 */
#include "net/redirect_policy.h"

#include <algorithm>
#include <array>

#include "net/header_lines.h"
#include "text/rules.h"

namespace sonavel {
namespace {

// Whether the method after a `status` redirect of `method` is a GET without
// a body, as libcurl would choose it.
bool BecomesGet(std::int32_t status, std::string_view method) {
  // Methods compare exactly: a 302 after "POST" gives GET, after "PUT" keeps PUT; a 303 after
  // "HEAD" keeps HEAD.
  return ((status == 301 || status == 302) && method == "POST") ||
         (status == 303 && method != "HEAD");
}

}  // namespace

std::vector<std::string> ForAnotherOrigin(const std::vector<std::string>& lines) {
  constexpr std::array<std::string_view, 4> kFirstOriginOnly = {"Referer", "Cookie",
                                                                "Authorization", "Host"};
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    // Kept lines stay in their original order; a "cookie" line in any case is dropped too.
    const std::string_view name = StoredHeaderName(line);
    if (std::none_of(kFirstOriginOnly.begin(), kFirstOriginOnly.end(),
                     [&](std::string_view only) { return EqualText(name, only, true); })) {
      kept.push_back(line);
    }
  }
  return kept;
}

RedirectResult NextHop(const RedirectInput& in) {
  // The bounds are inclusive, so both 300 and 399 may redirect.
  if (in.status < 300 || in.status > 399 || in.location.empty()) return RedirectResult::Done();
  const std::optional<Origin> next = OriginOf(in.location);
  // This check runs before the count, so an https-to-http redirect ends the chain with its 3xx
  // answer even at the limit.
  if (IsScheme(OriginOf(in.hop.url), "https") && IsScheme(next, "http"))
    return RedirectResult::Done();
  // redirects counts hops already followed: with 10 followed, the eleventh 3xx fails.
  if (in.redirects >= kMaxRedirects) {
    return RedirectResult::Failed(RedirectFailure::kTooMany,
                                  "Stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  if (HoldsLineBreak(in.location))
    return RedirectResult::Failed(RedirectFailure::kBadTarget,
                                  "The redirect target holds a line break");

  RedirectResult result;
  result.step = RedirectStep::kFollow;
  RedirectHop& hop = result.next;
  const bool toGet = BecomesGet(in.status, in.hop.method);
  hop.method = toGet ? "GET" : in.hop.method;
  hop.body = toGet ? std::string_view() : in.hop.body;
  hop.url = in.location;
  // SameOrigin is false when either origin is unknown, so an unparsable Location or first URL
  // always strips the listed headers.
  hop.headers = SameOrigin(in.first, next) ? in.callerHeaders : ForAnotherOrigin(in.callerHeaders);
  return result;
}

}  // namespace sonavel
