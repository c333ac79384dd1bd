/*
 * Prints one stderr line per failed request, only when the build sets SONAVEL_NET_DEBUG_LOG
 * nonzero, passing the URL through LoggableUrl first.
 */
#include "net/debug_log.h"

#include <cstdio>

#include "net/origin.h"

#ifndef SONAVEL_NET_DEBUG_LOG
#define SONAVEL_NET_DEBUG_LOG 0
#endif

namespace sonavel {

bool DebugLogEnabled() { return SONAVEL_NET_DEBUG_LOG != 0; }

void LogFailure(std::string_view method, const std::string& url, int curlCode,
                std::string_view errorText) {
  if (!DebugLogEnabled()) return;
  const std::string where = LoggableUrl(url);
  // %.*s with explicit lengths, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "sonavel/net: %.*s %s failed: curl %d: %.*s\n",
               static_cast<int>(method.size()), method.data(), where.c_str(), curlCode,
               static_cast<int>(errorText.size()), errorText.data());
}

}  // namespace sonavel
