// What HTTPS trusts: the local CA may vouch for loopback names only (end to
// end: make-certs' CA, a real TLS server, libcurl with OpenSSL, ApplyTrust);
// compiled-in certificates add to the system store; a CA file counts only
// while root alone can write it.
#include "net/trust.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_server.h"

namespace sonavel {
namespace {

using test::ReadFile;
using test::TempDir;
using test::TestCa;
using test::TestServer;
using test::WriteFile;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Outcome {
  CURLcode code = CURLE_FAILED_INIT;
  long status = 0;
};

// A GET with the trust that ApplyTrust sets. `resolve` ("host:port:address")
// sends a name to 127.0.0.1; a non-empty `caPath` then replaces the system
// store's folder.
Outcome Fetch(const std::string& url, const TrustAnchors& anchors, const std::string& resolve = "",
              const std::string& caPath = "") {
  Outcome outcome;
  const std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return outcome;
  CURL* h = handle.get();
  std::unique_ptr<curl_slist, SlistDeleter> resolveList;
  if (!resolve.empty()) resolveList.reset(curl_slist_append(nullptr, resolve.c_str()));
  std::string ignored;
  auto write = +[](char*, size_t size, size_t count, void*) { return size * count; };
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PROXY, "") != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolveList.get()) != CURLE_OK ||
      ApplyTrust(h, anchors) != CURLE_OK ||
      (!caPath.empty() && curl_easy_setopt(h, CURLOPT_CAPATH, caPath.c_str()) != CURLE_OK)) {
    return outcome;
  }
  outcome.code = curl_easy_perform(h);
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status) != CURLE_OK) {
    outcome.status = -1;
  }
  return outcome;
}

void ServeHello(TestServer& server) {
  server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  server.Start();
}

TEST(TrustTest, TheLocalCaVouchesForLoopbackNamesOnly) {
  // The CA's key is kept here, in this test's own folder, to sign what the
  // build's CA never could once its key is gone.
  const TestCa signer(TestCa::kKeepKey);
  const std::string pem = ReadFile(signer.CaFile());
  const TrustAnchors anchors{pem, ""};
  const struct {
    const char* names;
    const char* host;
    bool wantTrusted;
  } cases[] = {
      {"DNS:localhost,IP:127.0.0.1,IP:::1", "127.0.0.1", true},
      {"DNS:localhost,IP:127.0.0.1,IP:::1", "localhost", true},
      {"IP:127.0.0.1", "127.0.0.1", true},
      {"DNS:token.example.com", "token.example.com", false},
      {"DNS:speech.example.com", "speech.example.com", false},
      // One name outside the constraints spoils the whole certificate.
      {"DNS:token.example.com,IP:127.0.0.1", "127.0.0.1", false},
      {"IP:127.0.0.2,IP:127.0.0.1", "127.0.0.1", false},
      {"DNS:localhost.example.com", "localhost.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.names) + " at " + c.host);
    signer.Reissue(c.names);
    TestServer server(signer);
    ServeHello(server);
    const std::string hostPort = std::string(c.host) + ":" + std::to_string(server.Port());
    const Outcome got = Fetch("https://" + hostPort + "/hello", anchors, hostPort + ":127.0.0.1");
    if (c.wantTrusted) {
      EXPECT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
      EXPECT_EQ(got.status, 200);
    } else {
      EXPECT_EQ(got.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(got.code);
      EXPECT_EQ(got.status, 0);
    }
  }
}

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

std::string IpText(const ASN1_OCTET_STRING* bytes) {
  std::string text;
  for (int i = 0; i < bytes->length; ++i) {
    char part[4];
    std::snprintf(part, sizeof part, "%02x", static_cast<unsigned>(bytes->data[i]));
    text += part;
  }
  return text;
}

TEST(TrustTest, TheBuildsCaIsLimitedToLoopbackAndItsKeyIsGone) {
  if (!SONAVEL_TRUSTS_BUILD_CA) GTEST_SKIP() << "built for other hosts: no build CA is trusted";
  const std::filesystem::path caFile = TestCa::Local().CaFile();
  EXPECT_FALSE(std::filesystem::exists(caFile.parent_path() / "ca.key"));
  // The program run from the build folder has exactly this certificate compiled in.
  EXPECT_TRUE(ProgramTrust().compiledPem.starts_with(ReadFile(caFile)));
  EXPECT_EQ(ProgramTrust().caFile, "");

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(caFile.c_str(), "r"), &std::fclose);
  ASSERT_TRUE(file);
  const std::unique_ptr<X509, X509Deleter> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(ca);

  int critical = -1;
  auto* basic = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(ca.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_TRUE(basic->ca);
  ASSERT_NE(basic->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(basic->pathlen), 0);
  BASIC_CONSTRAINTS_free(basic);

  auto* names = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_EQ(names->excludedSubtrees, nullptr);
  std::set<std::string> permitted;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(names->permittedSubtrees); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_SUBTREE_value(names->permittedSubtrees, i)->base;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      permitted.insert("DNS:" + std::string(reinterpret_cast<const char*>(dns->data),
                                            static_cast<std::size_t>(dns->length)));
    } else if (name->type == GEN_IPADD) {
      permitted.insert("IP:" + IpText(name->d.iPAddress));
    } else {
      permitted.insert("other");
    }
  }
  NAME_CONSTRAINTS_free(names);
  const std::set<std::string> want = {
      "DNS:localhost",
      "IP:7f000001ffffffff",
      "IP:00000000000000000000000000000001ffffffffffffffffffffffffffffffff",
  };
  EXPECT_EQ(permitted, want);
}

TEST(TrustTest, CompiledCertificatesAddToTheSystemStore) {
  const TestCa compiled;
  const TestCa fromStore;
  const std::string pem = ReadFile(compiled.CaFile());
  const TrustAnchors anchors{pem, ""};
  // A store folder that holds only the second CA (hashed names, as
  // /etc/ssl/certs holds them).
  const TempDir store;
  std::filesystem::copy_file(fromStore.CaFile(), store.Path() / "local.pem");
  ASSERT_EQ(std::system(("openssl rehash '" + store.Path().string() + "' 2>/dev/null").c_str()), 0);

  TestServer compiledServer(compiled);
  ServeHello(compiledServer);
  TestServer storeServer(fromStore);
  ServeHello(storeServer);
  const struct {
    TestServer* server;
    std::string caPath;
    CURLcode want;
  } cases[] = {
      {&compiledServer, "", CURLE_OK},
      {&storeServer, "", CURLE_PEER_FAILED_VERIFICATION},
      {&storeServer, store.Path().string(), CURLE_OK},
      {&compiledServer, store.Path().string(), CURLE_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server->Url() + " with store " + c.caPath);
    const Outcome got = Fetch(c.server->Url("/hello"), anchors, "", c.caPath);
    EXPECT_EQ(got.code, c.want) << curl_easy_strerror(got.code);
  }
}

TEST(TrustTest, ACaFileCountsOnlyWhileRootAloneCanWriteIt) {
  const TempDir dir;
  const std::filesystem::path copy = dir.Path() / "ca.pem";
  const std::filesystem::path link = dir.Path() / "system.pem";
  const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  WriteFile(copy, "-----BEGIN CERTIFICATE-----\n");
  std::filesystem::create_symlink(systemBundle, link);
  const struct {
    std::string path;
    bool wantRead;
  } cases[] = {
      {"", false},
      {"etc/ssl/certs/ca-certificates.crt", false},  // relative
      {"/nonexistent/ca.pem", false},
      {"/etc/ssl/certs", false},  // a folder
      {copy.string(), false},     // below /tmp, which everyone may write
      {systemBundle, true},
      {link.string(), true},  // the link is followed; what counts is its target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = ReadRootOwnedFile(c.path);
    EXPECT_EQ(got.has_value(), c.wantRead);
    if (got) {
      EXPECT_EQ(*got, ReadFile(systemBundle));
    }
  }

  // End to end: a CA file that does not count is as good as none; one that
  // does adds to the compiled-in certificates.
  const TestCa ca;
  std::filesystem::copy_file(ca.CaFile(), copy, std::filesystem::copy_options::overwrite_existing);
  const std::string pem = ReadFile(ca.CaFile());
  TestServer server(ca);
  ServeHello(server);
  EXPECT_EQ(Fetch(server.Url("/hello"), TrustAnchors{"", copy.string()}).code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(Fetch(server.Url("/hello"), TrustAnchors{pem, systemBundle}).code, CURLE_OK);
}

}  // namespace
}  // namespace sonavel
