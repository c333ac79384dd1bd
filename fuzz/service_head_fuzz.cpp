// The local speech service's reading of a request head (ReadHead: Beast's
// parser with the service's limits, then CheckHead). Whatever the bytes, a
// defined outcome: an accepted head kept every limit, a refusal is one of
// the statuses the service sends, and more bytes than a head may hold never
// leave the parser waiting for more.
//
// Input: the bytes as a client sends them.
#include <algorithm>

#include "fuzz/fuzz_input.h"
#include "service/request_head.h"

namespace {

using namespace sonavel::service;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Result<HeadReading, Refusal> read = ReadHead(bytes);
  if (!read) {
    const HttpStatus status = read.Error().status;
    FUZZ_CHECK(status.code == 400 || status.code == 413 || status.code == 414 ||
               status.code == 431);
    FUZZ_CHECK(read.Error().message == RefusalMessage(status));
    return 0;
  }
  const HeadReading& reading = *read;
  FUZZ_CHECK(reading.used <= bytes.size());
  // A head longer than the limit is refused, never waited for.
  if (bytes.size() > kMaxHeadBytes) FUZZ_CHECK(reading.complete);
  if (!reading.complete) {
    FUZZ_CHECK(reading.method.empty() && reading.target.empty());
    return 0;
  }
  // Accepted: within every limit.
  FUZZ_CHECK(reading.used <= kMaxHeadBytes);
  FUZZ_CHECK(!reading.method.empty() && !reading.target.empty());
  FUZZ_CHECK(reading.target.size() <= kMaxTargetBytes);
  const std::string_view head = bytes.substr(0, reading.used);
  FUZZ_CHECK(head.find(reading.target) != std::string_view::npos);
  // Lines end in LF (CR LF or, leniently, LF alone); folded lines aside,
  // each is the request line, a field or the empty last line.
  const bool folded =
      head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos;
  if (!folded) {
    FUZZ_CHECK(static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n')) <=
               kMaxHeadLines + 1);
  }
  return 0;
}
