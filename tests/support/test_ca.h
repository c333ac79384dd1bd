// Certification authorities for tests, made by scripts/make-certs: each may
// vouch only for 127.0.0.1, ::1 and localhost (critical name constraints,
// path length 0), and has signed a server certificate for those names.
//
//   TestCa fresh;                       // a new CA in a private folder: nobody trusts it;
//                                       // its key is deleted, as the build's is
//   TestCa signer(TestCa::kKeepKey);    // the same, but its key stays in its private
//                                       // folder, so that it can sign again:
//   signer.Reissue("DNS:token.example.com");  // server certificate now for that name
//   const TestCa& local = TestCa::Local();  // the build folder's CA, which the program
//                                       // run from the build folder (and so HttpAccess) trusts
//   a TLS server uses CertFile()/KeyFile(); a client trusts CaFile()
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace sonavel::test {

class TestCa {
 public:
  struct KeepKey {};
  static constexpr KeepKey kKeepKey{};

  // When the certificates cannot be made the test fails (non-fatally).
  TestCa();
  explicit TestCa(KeepKey);
  static const TestCa& Local();

  std::string CaFile() const { return (dir_ / "ca.pem").string(); }
  std::string CertFile() const { return (dir_ / "server.pem").string(); }
  std::string KeyFile() const { return (dir_ / "server.key").string(); }

  // Replaces the server certificate and key with a new pair whose
  // certificate names `subjectAltNames` (OpenSSL's form, e.g.
  // "DNS:token.example.com,IP:127.0.0.1"), signed by this CA even where its
  // name constraints forbid it. Only for a CA made with kKeepKey; fails the
  // test (non-fatally) otherwise or when OpenSSL fails.
  void Reissue(const std::string& subjectAltNames) const;

 private:
  TestCa(std::filesystem::path dir, bool keepKey);

  std::optional<TempDir> owned_;
  std::filesystem::path dir_;
};

}  // namespace sonavel::test
