// The installed program's trust, alone: one HttpAccess GET with the trust
// anchors that the installed sonavel is linked with (the machine's CA under
// /etc, read while root alone can write it; no build CA). Prints the status
// (0 when no response came, e.g. an untrusted certificate).
//   sonavel_installed_trust_probe https://127.0.0.1:8741/oauth/2.0/token?...
#include <cstdint>
#include <cstdio>

#include "net/http_access.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  std::int32_t status = 0;
  sonavel::HttpAccess(argv[1], {.StatusCode = &status});
  std::printf("%d\n", static_cast<int>(status));
  return 0;
}
