// Which certification authorities HTTPS requests trust. Always the system
// store (/etc/ssl/certs); besides it, what the program was linked with:
//  - compiledPem: CA certificates compiled into the program (PEM text, any
//    number of certificates; empty: none), and
//  - caFile: a CA file read at each request (absolute path; empty: none).
//    It counts only while root owns it and every folder above it and no one
//    else may write any of them; otherwise it is passed over as if absent.
//
// A program built against the local speech service trusts, when run from
// the build folder, the build's own CA (compiled in); once installed, the
// CA of the machine's own service in /etc/sonavel/local-ca.pem. Both CAs may
// vouch only for 127.0.0.1, ::1 and localhost (critical name constraints,
// which libcurl with OpenSSL enforces). A build for other hosts trusts the
// system store alone unless its builder named a CA file (compiled in).
//
//   ApplyTrust(handle, ProgramTrust());   // before each transfer
//   ReadRootOwnedFile("/etc/ssl/certs/ca-certificates.crt")  -> its bytes
//   ReadRootOwnedFile("/tmp/ca.pem")                          -> nullopt (/tmp is world-writable)
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

struct TrustAnchors {
  std::string_view compiledPem;
  std::string_view caFile;
};

// The anchors this program was linked with: defined by the generated trust
// object of the build folder's program or of the installed one.
const TrustAnchors& ProgramTrust();

// The bytes of the file at `path` (absolute) when it is a regular file owned
// by root, writable by root only, below folders that are all owned by root
// and writable by root only (symbolic links are followed and their targets
// checked). nullopt otherwise, or when it cannot be read, or when it holds
// more than 1 MiB. An empty or relative path gives nullopt.
std::optional<std::string> ReadRootOwnedFile(const std::string& path);

// Sets the handle's certificate authorities: CURLOPT_CAPATH to the system
// store, and CURLOPT_CAINFO_BLOB to the compiled-in certificates followed by
// the CA file's (when it counts); with neither, the blob is cleared and
// libcurl's own default bundle (the system store again) applies. Verification
// itself (CURLOPT_SSL_VERIFYPEER/HOST) is left to the caller. Returns the
// first libcurl error, CURLE_OK when all was set.
CURLcode ApplyTrust(CURL* handle, const TrustAnchors& anchors);

}  // namespace sonavel
