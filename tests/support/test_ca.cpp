/*
 * Builds test certification authorities by running scripts/make-certs in a folder, either a
 * private TempDir owned by the object or the build's certificate folder for Local(). Reissue then
 * signs a new server key and certificate with that CA through two openssl commands. Each shell
 * failure fails the test non-fatally and leaves the object usable.
 */
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

namespace sonavel::test {
namespace {

// Runs a shell command; false, with a failed test, when it fails.
bool Run(const std::string& command) {
  // A nonzero status covers both a command that failed and a shell that could not run it.
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "TestCa: " << command << " failed";
    return false;
  }
  return true;
}

// Single quotes keep a path with spaces as one shell word.
std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

void MakeCertificates(const std::filesystem::path& dir, bool keepKey) {
  if (dir.empty()) return;  // no folder: TempDir has failed the test
  Run(Quoted(std::filesystem::path(SONAVEL_SOURCE_DIR) / "scripts" / "make-certs") +
      (keepKey ? " --keep-ca-key " : " ") + Quoted(dir));
}

}  // namespace

// dir_ may be initialised from owned_ only because owned_ is declared before it, so the TempDir
// already exists here.
TestCa::TestCa() : owned_(std::in_place), dir_(owned_->Path()) { MakeCertificates(dir_, false); }

TestCa::TestCa(KeepKey) : owned_(std::in_place), dir_(owned_->Path()) {
  MakeCertificates(dir_, true);
}

TestCa::TestCa(std::filesystem::path dir, bool keepKey) : dir_(std::move(dir)) {
  MakeCertificates(dir_, keepKey);
}

const TestCa& TestCa::Local() {
  // A function-local static: made, and make-certs run, on the first call only, in a folder that is
  // never removed.
  static const TestCa kLocal{std::filesystem::path(SONAVEL_CERT_DIR), false};
  return kLocal;
}

void TestCa::Reissue(const std::string& subjectAltNames) const {
  const std::filesystem::path caKey = dir_ / "ca.key";
  // ca.key exists only when make-certs ran with --keep-ca-key.
  if (!std::filesystem::exists(caKey)) {
    ADD_FAILURE() << "TestCa: Reissue needs a CA made with kKeepKey";
    return;
  }
  const std::filesystem::path request = dir_ / "reissue.csr";
  const std::filesystem::path extensions = dir_ / "reissue.ext";
  if (!WriteFile(extensions, "subjectAltName=" + subjectAltNames +
                                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"))
    return;
  // The new P-256 key overwrites KeyFile() directly; the certificate is signed only when this step
  // succeeds.
  if (Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
          Quoted(KeyFile()) + " -out " + Quoted(request) + " -subj /CN=reissued 2>/dev/null")) {
    // The serial file sits in the CA's folder so that repeated reissues draw new serials; the
    // certificate is valid for two days.
    Run("openssl x509 -req -in " + Quoted(request) + " -CA " + Quoted(CaFile()) + " -CAkey " +
        Quoted(caKey) + " -CAcreateserial -CAserial " + Quoted(dir_ / "ca.srl") + " -out " +
        Quoted(CertFile()) + " -days 2 -extfile " + Quoted(extensions) + " 2>/dev/null");
  }
  // Runs whether or not signing worked, so no request or extension file is left behind.
  std::error_code ignored;  // leftovers in the CA's folder harm nothing
  std::filesystem::remove(request, ignored);
  std::filesystem::remove(extensions, ignored);
}

}  // namespace sonavel::test
