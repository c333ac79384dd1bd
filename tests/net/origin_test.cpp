// The origin model and the loggable form of a URL, over libcurl's URL parser.
#include "net/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sonavel {
namespace {

// OriginOf lower-cases the scheme and keeps the host as written, with IPv6 brackets. The scheme's
// default port is filled in when none is written. Credentials, query and fragment are dropped, and
// the port comes back as text. Unknown schemes, a file URL, a broken bracket, a port above 65535
// and an empty text give no origin.
TEST(OriginTest, SchemeHostAndPortOfAUrl) {
  const struct {
    std::string url;
    std::optional<Origin> want;
  } cases[] = {
      {"http://a/x", Origin{"http", "a", "80"}},
      {"https://a/x", Origin{"https", "a", "443"}},
      {"http://a:8080/x?q=1#f", Origin{"http", "a", "8080"}},
      {"HTTP://a/", Origin{"http", "a", "80"}},
      {"http://u:p@a:81/", Origin{"http", "a", "81"}},
      {"http://127.0.0.1:5/", Origin{"http", "127.0.0.1", "5"}},
      {"http://[::1]:5/", Origin{"http", "[::1]", "5"}},
      // No scheme: guessed as libcurl guesses it.
      {"a/x", Origin{"http", "a", "80"}},
      {"a:8080/x", Origin{"http", "a", "8080"}},
      {"ftp.a/x", Origin{"ftp", "ftp.a", "21"}},
      // Schemes libcurl knows keep their port; others have no origin.
      {"ftp://a/x", Origin{"ftp", "a", "21"}},
      {"foo://a/x", std::nullopt},
      {"file:///etc/hostname", std::nullopt},
      {"http://[bad/", std::nullopt},
      {"http://a:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<Origin> got = OriginOf(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->scheme, c.want->scheme);
      EXPECT_EQ(got->host, c.want->host);
      EXPECT_EQ(got->port, c.want->port);
    }
  }
}

// All three parts are compared without regard to case. An unknown origin on either side is never
// the same as anything, not even another unknown one. Each pair is checked in both orders.
TEST(OriginTest, SameOriginComparesAllThreeInAnyCase) {
  const std::optional<Origin> none;
  const struct {
    std::string name;
    std::optional<Origin> a;
    std::optional<Origin> b;
    bool want;
  } cases[] = {
      {"equal", Origin{"http", "a", "80"}, Origin{"http", "a", "80"}, true},
      {"case", Origin{"HTTP", "A", "80"}, Origin{"http", "a", "80"}, true},
      {"port", Origin{"http", "a", "80"}, Origin{"http", "a", "81"}, false},
      {"host", Origin{"http", "a", "80"}, Origin{"http", "b", "80"}, false},
      {"scheme", Origin{"http", "a", "443"}, Origin{"https", "a", "443"}, false},
      {"one unknown", none, Origin{"http", "a", "80"}, false},
      {"both unknown", none, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameOrigin(c.a, c.b), c.want);
    EXPECT_EQ(SameOrigin(c.b, c.a), c.want);
  }
  // IsScheme ignores case, and an absent origin matches no scheme.
  EXPECT_TRUE(IsScheme(Origin{"HTTPS", "a", "443"}, "https"));
  EXPECT_FALSE(IsScheme(Origin{"http", "a", "80"}, "https"));
  EXPECT_FALSE(IsScheme(none, "http"));
}

// The loggable form keeps the lower-cased scheme, the host with its case, a port only when one was
// written, and the path with escapes and parameters. An empty path becomes "/". Unlike OriginOf, a
// URL without a scheme gives "(url)".
TEST(OriginTest, LoggableUrlHasNoCredentialsQueryOrFragment) {
  const struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://h/oauth/2.0/token?grant_type=x&client_secret=s", "https://h/oauth/2.0/token"},
      {"http://user:pass@h:81/a?q#f", "http://h:81/a"},
      {"http://h", "http://h/"},
      {"http://h:80/a", "http://h:80/a"},
      {"HTTP://H/%41", "http://H/%41"},
      {"ftp://h/x;type=i", "ftp://h/x;type=i"},
      {"h/x", "(url)"},  // no scheme is guessed
      {"not a url", "(url)"},
      {"", "(url)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LoggableUrl(c.url), c.want);
  }
}

}  // namespace
}  // namespace sonavel
