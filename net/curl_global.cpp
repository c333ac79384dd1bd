/*
 * Runs libcurl's global initialization once, on the first EnsureCurlGlobalInit call, and cleans it
 * up at exit only if it succeeded.
 */
#include "net/curl_global.h"

#include <curl/curl.h>

namespace sonavel {
namespace {

class CurlGlobal {
 public:
  CurlGlobal() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlGlobal() {
    if (ok_) curl_global_cleanup();
  }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;

  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace

bool EnsureCurlGlobalInit() {
  // C++ builds this static once, even under concurrent first calls; later calls return the first
  // result.
  static const CurlGlobal kGlobal;
  return kGlobal.Ok();
}

}  // namespace sonavel
