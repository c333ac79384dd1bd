#include "net/http_access.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "net/cookies.h"
#include "net/proxy_auth.h"
#include "text/between.h"
#include "text/rules.h"

namespace sonavel {
namespace {

constexpr std::int32_t kDefaultTimeoutMs = 15000;
constexpr std::int32_t kMaxTimeoutSeconds = 2147483;  // seconds * 1000 still fits

// Sets every non-empty line of `headers` on the request; a line the object
// refuses (no name, say) is skipped.
void SetHeaderLines(HttpRequest& request, const Text& headers) {
  if (!ContainsText(headers, "\r\n")) {
    request.SetRequestHeader(HeaderName(headers), HeaderValue(headers));
    return;
  }
  for (const Text& line : SplitText(headers, "\r\n")) {
    if (!line.empty()) request.SetRequestHeader(HeaderName(line), HeaderValue(line));
  }
}

// The caller's variable when given, else the call's own.
template <typename Value>
Value& OrOwn(Value* given, Value& own) {
  return given != nullptr ? *given : own;
}

// TimeoutSeconds: -1 leaves the object's timeouts alone; 1 or more is that
// many seconds (capped); anything else the default.
void ApplyTimeouts(HttpRequest& request, std::int32_t seconds) {
  if (seconds == -1) return;
  const std::int32_t ms =
      seconds >= 1 ? std::min(seconds, kMaxTimeoutSeconds) * 1000 : kDefaultTimeoutMs;
  request.SetTimeouts(ms, ms, ms, ms);
}

// A named proxy and its credentials; an empty address changes nothing on the
// object (see ProxyAddress in the header).
void ApplyProxy(HttpRequest& request, const HttpAccessArgs& args) {
  if (args.ProxyAddress.empty()) return;
  request.SetProxy(HttpRequest::kProxyNamed, args.ProxyAddress);
  ApplyProxyCredentials(request, args.ProxyUser, args.ProxyPassword, args.ProxyBasicAuth);
}

// The default lines appended to the caller's text, the cookies, then every
// line of the text, in order.
void SetHeaders(HttpRequest& request, const HttpAccessArgs& args, const Text& url,
                std::int32_t method, Text& extraHeaders) {
  AppendDefaultHeaders(extraHeaders, url, method);
  if (args.CookiesSent != nullptr && !args.CookiesSent->empty())
    request.SetRequestHeader("Cookie", *args.CookiesSent);
  SetHeaderLines(request, extraHeaders);
}

// The response body; the headers, status and cookies go to the caller's
// variables (absent ones are private variables of the call).
Bytes TakeResponse(const HttpRequest& request, const HttpAccessArgs& args) {
  Text privateCookiesReceived;
  Text privateResponseHeaders;
  std::int32_t privateStatus = 0;
  Text& cookiesReceived = OrOwn(args.CookiesReceived, privateCookiesReceived);
  Text& responseHeaders = OrOwn(args.ResponseHeaders, privateResponseHeaders);

  Bytes body = request.ResponseBody();
  responseHeaders = ReplaceText(request.GetAllResponseHeaders(), "Set-Cookie", "Set-Cookie", true);
  OrOwn(args.StatusCode, privateStatus) = request.Status();
  cookiesReceived = ReceivedCookies(responseHeaders);
  if (args.AutoMergeCookies && args.CookiesSent != nullptr)
    cookiesReceived = MergeCookies(*args.CookiesSent, cookiesReceived);
  return body;
}

}  // namespace

Text HeaderName(const Text& line) {
  const std::int32_t colon = FindText(line, ":");
  if (colon == -1) return Text();
  return TrimSpaces(LeftPart(line, colon - 1));
}

Text HeaderValue(const Text& line) {
  const std::int32_t colon = FindText(line, ":");
  if (colon == -1) return Text();
  return TrimSpaces(RightPart(line, static_cast<std::int32_t>(line.size()) - colon));
}

Text MethodText(std::int32_t method) {
  constexpr std::array<const char*, 8> kMethods = {"GET",     "POST",   "HEAD",  "PUT",
                                                   "OPTIONS", "DELETE", "TRACE", "CONNECT"};
  if (method < 0 || method >= static_cast<std::int32_t>(kMethods.size())) method = 0;
  return kMethods[static_cast<std::size_t>(method)];
}

void AppendDefaultHeaders(Text& extraHeaders, const Text& url, std::int32_t method) {
  if (extraHeaders.empty()) {
    extraHeaders = "Accept: */*";
  } else if (!ContainsText(extraHeaders, "Accept:")) {
    extraHeaders += "\r\nAccept: */*";
  }
  if (!ContainsText(extraHeaders, "Referer:")) extraHeaders += "\r\nReferer: " + url;
  if (!ContainsText(extraHeaders, "Accept-Language:")) extraHeaders += "\r\nAccept-Language: zh-cn";
  if (!ContainsText(extraHeaders, "User-Agent:"))
    extraHeaders += "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
  if (method == 1 && !ContainsText(extraHeaders, "Content-Type:"))
    extraHeaders += "\r\nContent-Type: application/x-www-form-urlencoded";
}

Text ReceivedCookies(const Text& responseHeaders) {
  Text cookies;
  for (const Text& line : SplitText(responseHeaders, "\r\n")) {
    if (!ContainsText(line, "Set-Cookie")) continue;
    if (!ContainsText(line, ";")) {
      cookies += TrimSpaces(ReplaceText(line, "Set-Cookie:", "", true));
    } else {
      cookies += TrimSpaces(TextBetween(line, "Set-Cookie:", ";"));
    }
    cookies += "; ";
  }
  if (!cookies.empty()) cookies.resize(cookies.size() - 2);
  return cookies;
}

Bytes HttpAccess(const Text& Url, const HttpAccessArgs& args) {
  const std::int32_t method = args.Method < 0 || args.Method > 7 ? 0 : args.Method;

  std::optional<HttpRequest> owned;
  HttpRequest* request = args.RequestObject;
  if (request == nullptr) {
    owned.emplace();
    if (!owned->IsValid()) return Bytes();
    request = &*owned;
  }

  ApplyTimeouts(*request, args.TimeoutSeconds);
  ApplyProxy(*request, args);
  request->Open(MethodText(method), Url);
  if (args.NoRedirect) request->Option(HttpRequest::kOptionEnableRedirects, 0);
  // No Option(4, ...): certificates are verified unless a lent object says otherwise.

  Text privateExtraHeaders;
  SetHeaders(*request, args, Url, method, OrOwn(args.ExtraHeaders, privateExtraHeaders));

  if (!args.PostBytes.empty()) {
    request->Send(args.PostBytes);
  } else {
    request->Send(args.PostText);
  }
  return TakeResponse(*request, args);
}

}  // namespace sonavel
