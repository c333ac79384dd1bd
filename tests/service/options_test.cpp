/*
 * Checks ParseCommandLine and IsLoopbackHost against fixed argument lists. Each test builds a
 * vector of strings, parses it, and inspects either the CommandLine fields or the exact error
 * message of a failed Result. With appends the certificate and key pair that HTTPS mode needs, so
 * each case names only the options it exercises. Together the tests pin down the defaults, the
 * separate-value and equals forms of options, the loopback rule for --listen and the wording of
 * every refusal.
 */
#include "service/options.h"

#include <gtest/gtest.h>

namespace sonavel::service {
namespace {

// The cert and key options that HTTPS mode requires; without them, or --plain-http instead, the
// parse fails.
const std::vector<std::string> kTls = {"--cert", "c.pem", "--key", "k.pem"};

// Takes args by value and appends kTls after them, so the option under test comes first and the
// caller's list is left as it was.
std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kTls.begin(), kTls.end());
  return args;
}

// Only cert and key are given, so host, port, credentials and token lifetime all come from the
// defaults. HTTPS stays on, and an empty portFile means no port file.
TEST(ParseCommandLine, DefaultsAreTheLoopbackPortAndTheDevelopmentPair) {
  const Result<CommandLine> line = ParseCommandLine(kTls);
  ASSERT_TRUE(line) << line.Error().message;
  EXPECT_EQ(line->config.host, "127.0.0.1");
  EXPECT_EQ(line->config.port, 8741);
  EXPECT_EQ(line->config.certFile, "c.pem");
  EXPECT_EQ(line->config.keyFile, "k.pem");
  EXPECT_FALSE(line->config.plainHttp);
  EXPECT_EQ(line->config.credentials.apiKey, "SonavelDevApiKey20261211");
  EXPECT_EQ(line->config.credentials.secretKey, "SonavelDevSecretKey1234567890123");
  EXPECT_EQ(line->config.tokenTtl, std::chrono::seconds(2592000));
  EXPECT_EQ(line->portFile, "");
}

TEST(ParseCommandLine, ReadsEveryOption) {
  // Mixes both option forms: "--listen=[::1]:0" and "--secret-key=S" use an equals sign, and the
  // rest take the next argument. The brackets around an IPv6 host are stripped, giving host "::1"
  // and port 0.
  const Result<CommandLine> line =
      ParseCommandLine(With({"--listen=[::1]:0", "--api-key", "K", "--secret-key=S", "--token-ttl",
                             "5", "--port-file", "/tmp/p", "--threads", "2"}));
  ASSERT_TRUE(line) << line.Error().message;
  EXPECT_EQ(line->config.host, "::1");
  EXPECT_EQ(line->config.port, 0);
  EXPECT_EQ(line->config.credentials.apiKey, "K");
  EXPECT_EQ(line->config.credentials.secretKey, "S");
  EXPECT_EQ(line->config.tokenTtl, std::chrono::seconds(5));
  EXPECT_EQ(line->portFile, "/tmp/p");
  EXPECT_EQ(line->config.threads, 2u);

  // --plain-http needs no cert or key, and "localhost" counts as loopback, so no --allow-remote is
  // needed.
  const Result<CommandLine> plain = ParseCommandLine({"--plain-http", "--listen", "localhost:9"});
  ASSERT_TRUE(plain) << plain.Error().message;
  EXPECT_TRUE(plain->config.plainHttp);
  EXPECT_EQ(plain->config.host, "localhost");

  EXPECT_TRUE(ParseCommandLine({"--help"})->help);
  // An unknown option ahead of --help still fails the parse rather than yielding help.
  EXPECT_FALSE(ParseCommandLine({"--bogus", "--help"}));
}

TEST(ParseCommandLine, RefusesBadArguments) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "HTTPS needs --cert FILE and --key FILE (or --plain-http for plain HTTP)"},
      {{"--cert", "c.pem"},
       "HTTPS needs --cert FILE and --key FILE (or --plain-http for plain HTTP)"},
      {With({"--plain-http"}), "--plain-http takes no --cert or --key"},
      {With({"--listen", "0.0.0.0:8741"}),
       "0.0.0.0 is not a loopback address: add --allow-remote to listen there"},
      {With({"--listen", "192.168.1.2:8741"}),
       "192.168.1.2 is not a loopback address: add --allow-remote to listen there"},
      {With({"--listen", "8741"}), "--listen needs HOST:PORT (PORT 0 to 65535), not \"8741\""},
      {With({"--listen", "127.0.0.1:65536"}),
       "--listen needs HOST:PORT (PORT 0 to 65535), not \"127.0.0.1:65536\""},
      {With({"--listen", "::1:80"}), "--listen needs HOST:PORT (PORT 0 to 65535), not \"::1:80\""},
      {{"--cert", "c.pem", "--key", "k.pem", "--listen"}, "--listen needs a value"},
      {With({"--token-ttl", "0"}), "--token-ttl needs a number of seconds from 1 to 31536000"},
      {With({"--token-ttl", "5s"}), "--token-ttl needs a number of seconds from 1 to 31536000"},
      {With({"--threads", "0"}), "--threads needs a number from 1 to 64"},
      {With({"--api-key", ""}), "--api-key and --secret-key must not be empty"},
      {With({"--plain-http=yes"}), "--plain-http takes no value"},
      {With({"--verbose"}), "unknown option --verbose"},
      {With({"extra"}), "unknown option extra"},
  };
  // ASSERT_FALSE returns from the whole test at the first case that parses, so later cases go
  // unchecked; SCOPED_TRACE prints the arguments of the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result<CommandLine> line = ParseCommandLine(c.args);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.Error().message, c.want);
  }
  // The same wildcard address that was refused above is accepted once --allow-remote is added.
  EXPECT_TRUE(ParseCommandLine(With({"--listen", "0.0.0.0:8741", "--allow-remote"})));
}

TEST(IsLoopbackHost, KnowsTheLoopbackNames) {
  const struct {
    std::string host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true},    {"localhost", true}, {"::1", true},
      {"0.0.0.0", false},  {"128.0.0.1", false},   {"::", false},       {"example.org", false},
      {"", false},         {"127.0.0.1.5", false},
  };
  // Any 127.x.y.z address, "localhost" and "::1" count as loopback. The IPv6 wildcard "::", an
  // empty host and a five-part dotted name do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.want);
  }
}

}  // namespace
}  // namespace sonavel::service
