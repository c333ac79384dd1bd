#include "net/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/connections.h"
#include "net/curl_global.h"
#include "net/curl_transfer.h"
#include "net/debug_log.h"
#include "net/header_lines.h"
#include "net/origin.h"
#include "net/redirect_policy.h"
#include "net/response_head.h"
#include "net/trust.h"
#include "text/rules.h"

namespace sonavel {
namespace {

using RequestError = HttpRequest::RequestError;

// Sets options on a handle until one fails; the first failure is kept.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <typename Value>
  void Set(CURLoption option, Value value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(handle_, option, value);
  }
  void Check(CURLcode rc) {
    if (rc_ == CURLE_OK) rc_ = rc;
  }
  CURL* Handle() const { return handle_; }
  CURLcode Rc() const { return rc_; }

 private:
  CURL* handle_;
  CURLcode rc_ = CURLE_OK;
};

long PositiveOrZero(std::int32_t value) { return value > 0 ? value : 0; }

// Where the response body goes, and whether it outgrew what Bytes can count.
struct BodySink {
  Bytes* body;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  // Bytes counts in a signed 32-bit length: a longer body fails the transfer.
  if (bytes > static_cast<size_t>(std::numeric_limits<std::int32_t>::max()) - sink.body->size()) {
    sink.tooLarge = true;
    return 0;
  }
  try {
    sink.body->insert(sink.body->end(), data, data + bytes);
  } catch (...) {
    return 0;
  }
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t bytes = size * count;
  try {
    static_cast<ResponseHead*>(user)->Take(std::string_view(data, bytes));
  } catch (...) {
    return 0;
  }
  return bytes;
}

// Per-hop options, one concern each.

// The URL, the schemes allowed, HTTP/1.1 and where the response goes.
// Redirects are followed by Perform, hop by hop, never by libcurl.
void SetTransferOptions(Options& options, const std::string& url, char* errorBuffer, BodySink& sink,
                        ResponseHead& head) {
  options.Set(CURLOPT_ERRORBUFFER, errorBuffer);
  options.Set(CURLOPT_URL, url.c_str());
  options.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.Set(CURLOPT_NOSIGNAL, 1L);
  options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.Set(CURLOPT_WRITEFUNCTION, &OnBody);
  options.Set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  options.Set(CURLOPT_HEADERFUNCTION, &OnHeader);
  options.Set(CURLOPT_HEADERDATA, static_cast<void*>(&head));
  options.Set(CURLOPT_FOLLOWLOCATION, 0L);
}

// Trust: the system store plus what the program was linked with
// (net/trust.h), unless the object's Option(4) loosened it.
void SetTrustOptions(Options& options, std::int32_t sslIgnoreFlags) {
  constexpr std::int32_t kChainFlags = HttpRequest::kIgnoreUnknownCa |
                                       HttpRequest::kIgnoreWrongUsage |
                                       HttpRequest::kIgnoreCertDateInvalid;
  options.Set(CURLOPT_SSL_VERIFYPEER, (sslIgnoreFlags & kChainFlags) != 0 ? 0L : 1L);
  options.Set(CURLOPT_SSL_VERIFYHOST,
              (sslIgnoreFlags & HttpRequest::kIgnoreCertCnInvalid) != 0 ? 0L : 2L);
  if (options.Rc() == CURLE_OK) options.Check(ApplyTrust(options.Handle(), ProgramTrust()));
}

// The proxy, with the lines meant for it alone. An explicit empty proxy keeps
// libcurl from reading http_proxy and friends.
void SetProxyOptions(Options& options, bool named, const std::string& server,
                     const std::string& bypass, const std::vector<std::string>& proxyLines,
                     Slist& proxyList) {
  if (!named) {
    options.Set(CURLOPT_PROXY, "");
    return;
  }
  options.Set(CURLOPT_PROXY, server.c_str());
  options.Set(CURLOPT_NOPROXY, bypass.c_str());
  options.Set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  if (!MakeSlist(proxyLines, proxyList)) options.Check(CURLE_OUT_OF_MEMORY);
  options.Set(CURLOPT_PROXYHEADER, proxyList.get());
}

// The process's connection cache (net/connections.h). A request that carries
// proxy credentials gets a connection of its own, closed after it: libcurl
// does not tell pooled connections apart by the proxy header, so a tunnel
// opened with other credentials, or none, must never carry it, nor it them.
void SetConnectionOptions(Options& options, bool proxyCredentials) {
  if (CURLSH* share = SharedConnections()) options.Set(CURLOPT_SHARE, share);
  if (proxyCredentials) {
    options.Set(CURLOPT_FRESH_CONNECT, 1L);
    options.Set(CURLOPT_FORBID_REUSE, 1L);
  }
}

// Method and body; true when a body (perhaps empty) goes out with a
// Content-Length.
bool SetMethodOptions(Options& options, const RedirectHop& hop) {
  const bool isHead = hop.method == "HEAD";
  const bool sendBody =
      !isHead && (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT");
  if (isHead) {
    options.Set(CURLOPT_NOBODY, 1L);
  } else if (sendBody) {
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    options.Set(CURLOPT_POSTFIELDS, hop.body.empty() ? "" : hop.body.data());
    if (hop.method != "POST") options.Set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    options.Set(CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") options.Set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  return sendBody;
}

// The caller's header lines in order; then libcurl's own defaults (Accept,
// and with a body Expect and a form Content-Type) switched off.
void SetHeaderOptions(Options& options, const std::vector<std::string>& callerLines, bool sendBody,
                      Slist& headerList) {
  std::vector<std::string> lines = callerLines;
  if (!HasHeader(callerLines, "Accept")) lines.emplace_back("Accept:");
  if (sendBody) {
    if (!HasHeader(callerLines, "Expect")) lines.emplace_back("Expect:");
    if (!HasHeader(callerLines, "Content-Type")) lines.emplace_back("Content-Type:");
  }
  if (!MakeSlist(lines, headerList)) options.Check(CURLE_OUT_OF_MEMORY);
  options.Set(CURLOPT_HTTPHEADER, headerList.get());
}

// The failure a libcurl code stands for.
RequestError ErrorOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return RequestError::kNone;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return RequestError::kBadUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
      return RequestError::kResolve;
    case CURLE_COULDNT_CONNECT:
      return RequestError::kConnect;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return RequestError::kProxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return RequestError::kTls;
    case CURLE_OPERATION_TIMEDOUT:
      return RequestError::kTimeout;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return RequestError::kIncomplete;
    case CURLE_TOO_MANY_REDIRECTS:
      return RequestError::kTooManyRedirects;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_WRITE_ERROR:  // a callback could not allocate
      return RequestError::kOutOfMemory;
    default:
      return RequestError::kOther;
  }
}

}  // namespace

struct HttpRequest::State {
  // The easy handle is driven by a multi handle of its own, so that the
  // wait loop can end a transfer that stalls (see Transfer); its connections
  // live in the process's share.
  MultiHandle multi;
  EasyHandle handle;

  // Settings that stay on the object across requests (the object's defaults
  // are those of the request object this one stands in for).
  std::int32_t resolveMs = 0;
  std::int32_t connectMs = 60000;
  std::int32_t sendMs = 30000;
  std::int32_t receiveMs = 30000;
  std::int32_t proxySetting = kProxyDefault;
  Text proxyServer;
  Text proxyBypass;
  bool followRedirects = true;
  std::int32_t sslIgnoreFlags = 0;

  // The next request.
  bool opened = false;
  Text method;
  Text url;
  std::vector<std::string> headers;       // to the origin server
  std::vector<std::string> proxyHeaders;  // to the proxy only

  // The last response.
  bool received = false;
  std::int32_t status = 0;
  Bytes body;
  ResponseHead head;

  // Why the last Send failed.
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  std::string errorText;
  RequestError error = RequestError::kNone;

  void ClearResponse() {
    received = false;
    status = 0;
    body.clear();
    head.Clear();
  }

  // What one hop left behind: libcurl's code (not OK: the hop failed, and
  // error says why when known better than rc does), and when it got an
  // answer its status, the proxy's answer to CONNECT, and the redirect
  // target when redirects are followed and the answer names one.
  struct Hop {
    CURLcode rc = CURLE_OK;
    RequestError error = RequestError::kNone;
    long responseCode = 0;
    long connectCode = 0;
    std::string location;
  };

  bool Perform(std::string_view data);
  bool Fail(const RedirectHop& hop, CURLcode rc, RequestError why);
  Hop Exchange(const RedirectHop& hop, const std::vector<std::string>& proxyLines);
  CURLcode Configure(const RedirectHop& hop, const std::vector<std::string>& proxyLines,
                     BodySink& sink, Slist& headerList, Slist& proxyList);
  void Transfer(Hop& hop);
  void ReadHop(Hop& hop);
  void Classify(Hop& hop);
};

CURLcode HttpRequest::State::Configure(const RedirectHop& hop,
                                       const std::vector<std::string>& proxyLines, BodySink& sink,
                                       Slist& headerList, Slist& proxyList) {
  Options options(handle.get());
  SetTransferOptions(options, hop.url, errorBuffer.data(), sink, head);
  SetTrustOptions(options, sslIgnoreFlags);
  // Resolve + connect for the connection; the idle limit is Transfer's.
  options.Set(CURLOPT_CONNECTTIMEOUT_MS, PositiveOrZero(resolveMs) + PositiveOrZero(connectMs));
  const bool named = proxySetting == kProxyNamed;
  SetProxyOptions(options, named, proxyServer, proxyBypass, proxyLines, proxyList);
  SetConnectionOptions(options, named && !proxyLines.empty());
  const bool sendBody = SetMethodOptions(options, hop);
  SetHeaderOptions(options, hop.headers, sendBody, headerList);
  return options.Rc();
}

// Runs the transfer to its end like curl_easy_perform, and ends it early
// when the idle limit (max of send and receive) passes. Holds the transfer
// turn while it runs (net/connections.h).
void HttpRequest::State::Transfer(Hop& hop) {
  const long idleMs = std::max(PositiveOrZero(sendMs), PositiveOrZero(receiveMs));
  const auto turn = TakeTransferTurn();
  const TransferEnd end = RunTransfer(multi.get(), handle.get(), Milliseconds(idleMs));
  hop.rc = end.rc;
  if (end.idle) {
    errorText = "No data moved for " + std::to_string(idleMs) + " ms";
    hop.error = RequestError::kIdle;
  }
}

// The status, the proxy's status and the redirect target of the hop that
// just ran. libcurl names the target of a 3xx answer with a Location.
void HttpRequest::State::ReadHop(Hop& hop) {
  if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &hop.responseCode) != CURLE_OK)
    hop.responseCode = 0;
  if (curl_easy_getinfo(handle.get(), CURLINFO_HTTP_CONNECTCODE, &hop.connectCode) != CURLE_OK)
    hop.connectCode = 0;
  if (hop.rc != CURLE_OK || !followRedirects || hop.responseCode < 300 || hop.responseCode >= 400)
    return;
  const char* location = nullptr;
  if (curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &location) != CURLE_OK) {
    errorText = "The redirect target is unknown";
    hop.rc = CURLE_BAD_FUNCTION_ARGUMENT;
    hop.error = RequestError::kOther;
    return;
  }
  if (location != nullptr) hop.location = location;
}

// Whether the hop brought a response, and what it was, or why it failed:
// leaves rc OK for a response, else rc and error set.
void HttpRequest::State::Classify(Hop& hop) {
  // libcurl takes a connection closed inside the header block for the end
  // of a response; without its blank line it is none.
  if (hop.rc == CURLE_OK && hop.responseCode > 0 && head.complete) {
    received = true;
    status = static_cast<std::int32_t>(hop.responseCode);
    return;
  }
  if (hop.rc != CURLE_OK && hop.responseCode == 0 && hop.connectCode >= 300 && head.complete) {
    // The proxy refused the tunnel: its answer is the response.
    received = true;
    status = static_cast<std::int32_t>(hop.connectCode);
    body.clear();
    hop = Hop{};
    return;
  }
  hop.location.clear();
  if (hop.rc == CURLE_OK) {
    errorText = "The connection closed inside the response headers";
    hop.rc = CURLE_RECV_ERROR;
    hop.error = RequestError::kIncomplete;
    return;
  }
  if (errorText.empty())
    errorText = errorBuffer[0] != '\0' ? errorBuffer.data() : curl_easy_strerror(hop.rc);
  if (hop.error == RequestError::kNone) hop.error = ErrorOf(hop.rc);
}

HttpRequest::State::Hop HttpRequest::State::Exchange(const RedirectHop& hop,
                                                     const std::vector<std::string>& proxyLines) {
  ClearResponse();
  errorBuffer[0] = '\0';
  errorText.clear();
  curl_easy_reset(handle.get());
  Slist headerList;
  Slist proxyList;
  BodySink sink{&body};
  Hop result;
  result.rc = Configure(hop, proxyLines, sink, headerList, proxyList);
  if (result.rc == CURLE_OK) Transfer(result);
  if (sink.tooLarge) result.error = RequestError::kTooLarge;
  ReadHop(result);
  // Leave no pointers into this hop's lists and body behind on the handle.
  curl_easy_reset(handle.get());
  Classify(result);
  if (received && proxySetting != kProxyNamed && sslIgnoreFlags == 0) NoteWarm(hop.url);
  return result;
}

bool HttpRequest::State::Fail(const RedirectHop& hop, CURLcode rc, RequestError why) {
  ClearResponse();
  error = why;
  LogFailure(hop.method, hop.url, static_cast<int>(rc), errorText);
  return false;
}

bool HttpRequest::State::Perform(std::string_view data) {
  ClearResponse();
  errorText.clear();
  error = RequestError::kNone;
  // The headers belong to this request only, whatever happens to it.
  RedirectInput in;
  in.hop = RedirectHop{method, url, data, std::exchange(headers, {})};
  const std::vector<std::string> callerProxyHeaders = std::exchange(proxyHeaders, {});
  for (;; ++in.redirects) {
    const Hop result = Exchange(in.hop, callerProxyHeaders);
    if (result.rc != CURLE_OK) {
      // A hop after a redirect to a scheme other than http and https.
      const bool refused = in.redirects > 0 && result.rc == CURLE_UNSUPPORTED_PROTOCOL;
      return Fail(in.hop, result.rc, refused ? RequestError::kRedirectRefused : result.error);
    }
    if (in.redirects == 0) {
      if (result.location.empty()) return true;  // most requests end here
      in.first = OriginOf(url);
      in.callerHeaders = in.hop.headers;
    }
    in.status = status;
    in.location = result.location;
    RedirectResult next = NextHop(in);
    if (next.step == RedirectStep::kDone) return true;
    if (next.step == RedirectStep::kFail) {
      errorText = next.reason;
      return next.failure == RedirectFailure::kTooMany
                 ? Fail(in.hop, CURLE_TOO_MANY_REDIRECTS, RequestError::kTooManyRedirects)
                 : Fail(in.hop, CURLE_URL_MALFORMAT, RequestError::kRedirectRefused);
    }
    in.hop = std::move(next.next);
  }
}

HttpRequest::HttpRequest() : state_(std::make_unique<State>()) {
  if (!EnsureCurlGlobalInit()) return;
  state_->multi.reset(curl_multi_init());
  if (state_->multi) state_->handle.reset(curl_easy_init());
}

HttpRequest::~HttpRequest() = default;
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;

bool HttpRequest::IsValid() const { return state_ != nullptr && state_->handle != nullptr; }

bool HttpRequest::SetTimeouts(std::int32_t resolveMs, std::int32_t connectMs, std::int32_t sendMs,
                              std::int32_t receiveMs) {
  if (!IsValid()) return false;
  state_->resolveMs = resolveMs;
  state_->connectMs = connectMs;
  state_->sendMs = sendMs;
  state_->receiveMs = receiveMs;
  return true;
}

bool HttpRequest::SetProxy(std::int32_t setting, const Text& server, const Text& bypass) {
  if (!IsValid()) return false;
  if (setting == kProxyNamed && (server.empty() || HoldsLineBreak(server))) return false;
  if (HoldsLineBreak(bypass)) return false;
  state_->proxySetting = setting == kProxyNamed ? kProxyNamed : kProxyDirect;
  state_->proxyServer = setting == kProxyNamed ? server : Text();
  state_->proxyBypass = setting == kProxyNamed ? bypass : Text();
  return true;
}

bool HttpRequest::SetRequestHeader(const Text& name, const Text& value) {
  if (!IsValid() || !IsToken(name) || HoldsLineBreak(value)) return false;
  auto& list =
      EqualText(name, "Proxy-Authorization", true) ? state_->proxyHeaders : state_->headers;
  list.push_back(StoredHeaderLine(name, value));
  return true;
}

bool HttpRequest::Open(const Text& method, const Text& url, bool async) {
  if (!IsValid()) return false;
  // A refused Open leaves nothing opened: a later Send must not go to an
  // earlier URL.
  state_->opened = false;
  state_->ClearResponse();
  if (async || !IsToken(method) || url.empty() || HoldsLineBreak(url)) return false;
  state_->opened = true;
  state_->method = method;
  state_->url = url;
  return true;
}

bool HttpRequest::Option(std::int32_t index, std::int32_t value) {
  if (!IsValid()) return false;
  switch (index) {
    case kOptionEnableRedirects:
      state_->followRedirects = value != 0;
      return true;
    case kOptionSslErrorIgnoreFlags:
      state_->sslIgnoreFlags = value;
      return true;
    default:
      return false;
  }
}

bool HttpRequest::Send(const Bytes& body) {
  return SendBody(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

bool HttpRequest::Send(const Text& body) { return SendBody(body); }

bool HttpRequest::SendBody(std::string_view body) {
  if (!IsValid()) return false;
  if (!state_->opened) {
    // Headers set for a request that never went out do not leak into the next.
    state_->headers.clear();
    state_->proxyHeaders.clear();
    state_->ClearResponse();
    state_->errorText = "Send without a successful Open";
    state_->error = RequestError::kNotOpened;
    return false;
  }
  return state_->Perform(body);
}

Bytes HttpRequest::ResponseBody() const {
  return IsValid() && state_->received ? state_->body : Bytes();
}

Text HttpRequest::GetAllResponseHeaders() const {
  return IsValid() && state_->received ? state_->head.Joined() : Text();
}

std::int32_t HttpRequest::Status() const {
  return IsValid() && state_->received ? state_->status : 0;
}

std::string HttpRequest::ErrorText() const {
  if (state_ == nullptr) return "no request object";
  if (state_->handle == nullptr) return "libcurl could not make a handle";
  return state_->errorText;
}

HttpRequest::RequestError HttpRequest::Error() const {
  return IsValid() ? state_->error : RequestError::kNotOpened;
}

}  // namespace sonavel
