/*
 * Wraps libcurl's URL parser for the rest of net/. ParsedUrl owns one CURLU handle and frees it,
 * and every part string libcurl hands back, through libcurl's own cleanup calls. OriginOf parses
 * with scheme guessing and unknown schemes allowed, then reads scheme, host and defaulted port; if
 * any part is missing, the origin is unknown. SameOrigin and IsScheme compare those parts.
 * LoggableUrl parses without guessing and rebuilds the URL from scheme, host, port and path only.
 */
#include "net/origin.h"

#include <curl/curl.h>

#include <memory>

#include "text/rules.h"

namespace sonavel {
namespace {

// One parsed URL: a CURLU handle that is freed with its owner. Every
// CURLUcode is checked; a part that libcurl cannot give reads as none.
class ParsedUrl {
 public:
  // None when libcurl cannot make a handle or does not accept `url`.
  static std::optional<ParsedUrl> Parse(const std::string& url, unsigned int flags) {
    ParsedUrl parsed;
    parsed.handle_.reset(curl_url());
    // A failed parse returns before the move, and the unique_ptr frees the handle that was made.
    if (!parsed.handle_) return std::nullopt;
    if (curl_url_set(parsed.handle_.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
      return std::nullopt;
    return parsed;
  }

  std::optional<std::string> Part(CURLUPart which, unsigned int flags = 0) const {
    char* value = nullptr;
    // A CURLUE_OK result with a null value also counts as absent, so no string is ever built from
    // null.
    if (curl_url_get(handle_.get(), which, &value, flags) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    // libcurl allocated the part, so the copy is taken first and curl_free then releases the
    // original.
    const std::unique_ptr<char, TextDeleter> owned(value);
    return std::string(owned.get());
  }

 private:
  struct HandleDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
  };

  ParsedUrl() = default;

  std::unique_ptr<CURLU, HandleDeleter> handle_;
};

}  // namespace

std::optional<Origin> OriginOf(const std::string& url) {
  const std::optional<ParsedUrl> parsed =
      ParsedUrl::Parse(url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!parsed) return std::nullopt;
  std::optional<std::string> scheme = parsed->Part(CURLUPART_SCHEME);
  std::optional<std::string> host = parsed->Part(CURLUPART_HOST);
  std::optional<std::string> port = parsed->Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool SameOrigin(const std::optional<Origin>& a, const std::optional<Origin>& b) {
  return a && b && EqualText(a->scheme, b->scheme, true) && EqualText(a->host, b->host, true) &&
         a->port == b->port;
}

bool IsScheme(const std::optional<Origin>& origin, std::string_view scheme) {
  return origin && EqualText(origin->scheme, scheme, true);
}

std::string LoggableUrl(const std::string& url) {
  const std::optional<ParsedUrl> parsed = ParsedUrl::Parse(url, 0);
  if (!parsed) return "(url)";
  std::string out = parsed->Part(CURLUPART_SCHEME).value_or("") + "://" +
                    parsed->Part(CURLUPART_HOST).value_or("");
  const std::string port = parsed->Part(CURLUPART_PORT).value_or("");
  if (!port.empty()) out += ':' + port;
  return out + parsed->Part(CURLUPART_PATH).value_or("");
}

}  // namespace sonavel
