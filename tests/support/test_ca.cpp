#include "tests/support/test_ca.h"

#include <cstdio>
#include <cstdlib>

namespace sonavel::testing {
namespace {

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "TestCa: %s failed\n", command.c_str());
    std::abort();
  }
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void MakeCertificates(const std::filesystem::path& dir, bool keepKey) {
  Run(Quoted(std::filesystem::path(SONAVEL_SOURCE_DIR) / "scripts" / "make-certs") +
      (keepKey ? " --keep-ca-key " : " ") + Quoted(dir));
}

}  // namespace

TestCa::TestCa() : owned_(std::in_place), dir_(owned_->path()) { MakeCertificates(dir_, false); }

TestCa::TestCa(KeepKey) : owned_(std::in_place), dir_(owned_->path()) {
  MakeCertificates(dir_, true);
}

TestCa::TestCa(std::filesystem::path dir, bool keepKey) : dir_(std::move(dir)) {
  MakeCertificates(dir_, keepKey);
}

const TestCa& TestCa::Local() {
  static const TestCa local{std::filesystem::path(SONAVEL_CERT_DIR), false};
  return local;
}

void TestCa::Reissue(const std::string& subjectAltNames) const {
  const std::filesystem::path caKey = dir_ / "ca.key";
  if (!std::filesystem::exists(caKey)) {
    std::fprintf(stderr, "TestCa: Reissue needs a CA made with kKeepKey\n");
    std::abort();
  }
  const std::filesystem::path request = dir_ / "reissue.csr";
  const std::filesystem::path extensions = dir_ / "reissue.ext";
  WriteFile(extensions, "subjectAltName=" + subjectAltNames +
                            "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
      Quoted(key_file()) + " -out " + Quoted(request) + " -subj /CN=reissued 2>/dev/null");
  Run("openssl x509 -req -in " + Quoted(request) + " -CA " + Quoted(ca_file()) + " -CAkey " +
      Quoted(caKey) + " -CAcreateserial -CAserial " + Quoted(dir_ / "ca.srl") + " -out " +
      Quoted(cert_file()) + " -days 2 -extfile " + Quoted(extensions) + " 2>/dev/null");
  std::filesystem::remove(request);
  std::filesystem::remove(extensions);
}

}  // namespace sonavel::testing
