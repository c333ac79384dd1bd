// Where a URL leads, as libcurl's URL parser reads it: the origin (scheme,
// host and port) that decides which headers may follow a redirect, and the
// form of a URL that may be written to a log.
//
// Input is a URL's bytes (code page 936 text, passed to libcurl unchanged);
// nothing is fetched and nothing is resolved. An empty or unparsable URL has
// no origin and logs as "(url)".
//
//   OriginOf("HTTP://Example.com/a?q")   -> {"http", "example.com", "80"}
//   OriginOf("h:8080/x")                 -> {"http", "h", "8080"} (scheme guessed)
//   LoggableUrl("http://u:p@h:81/a?q#f") -> "http://h:81/a"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

// Scheme (lower case) and host as libcurl normalises them; the port in
// decimal, the scheme's default when the URL names none.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  friend bool operator==(const Origin&, const Origin&) = default;
};

// The origin of `url` (a missing scheme is guessed as libcurl guesses it:
// "http" unless the host name starts "ftp." and the like); none when the URL
// does not parse, has no host, or its scheme has no default port.
std::optional<Origin> OriginOf(const std::string& url);

// Same scheme, host and port (scheme and host compared in any case). An
// origin that is not known matches nothing, not even another unknown one.
bool SameOrigin(const std::optional<Origin>& a, const std::optional<Origin>& b);

// Whether the origin is known and has `scheme` (any case).
bool IsScheme(const std::optional<Origin>& origin, std::string_view scheme);

// The URL as it may be logged: scheme, host, port (when the URL names one)
// and path only, never a user name, password, query or fragment; "(url)"
// when it cannot be parsed (no scheme is guessed here).
std::string LoggableUrl(const std::string& url);

}  // namespace sonavel
