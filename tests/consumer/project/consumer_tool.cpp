// A consumer's own program: the floors' headers and sonavel_net's code,
// including the trust anchors that every program linking it takes.
#include <cstdio>

#include "net/http_access.h"
#include "net/trust.h"
#include "text/rules.h"

int main() {
  const sonavel::TrustAnchors& trust = sonavel::ProgramTrust();
  std::printf("compiled CA bytes: %zu\n", trust.compiledPem.size());
  return 0;
}
