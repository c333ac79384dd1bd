// The limits on what a client may send the local speech service before it is
// answered, and the checks on a request head read within them. The head (the
// request line and the header fields) is read by Boost.Beast's request parser
// with these limits set; what it takes, CheckHead checks further.
//
// Limits, in bytes unless said otherwise:
//   kMaxHeadBytes   16 KiB for the request line and all header fields together
//   kMaxHeadLines   100 lines: the request line and at most 99 header fields
//   kMaxTargetBytes 8 KiB for the request target
//   kMaxBodyBytes   64 KiB for a body (none of the endpoints reads one)
// A head over kMaxHeadBytes or kMaxHeadLines is refused with 431, a target
// over kMaxTargetBytes with 414, a body over kMaxBodyBytes with 413, any
// other fault of the head with 400. Range and other headers are not read.
//
// Errors (service/result.h): CheckHead and ReadHead refuse a head with a
// Refusal: the HTTP status that answers it (400, 413, 414, 431) and a message
// saying why; the other functions cannot fail.
//
//   *ReadHead("GET /a HTTP/1.1\r\nHost: x\r\n\r\n") -> {.complete = true,
//                                                      .method = "GET", .target = "/a"}
//   ReadHead("GET /a HTTP/1.1\r\n" + 120 field lines + "\r\n").Error().status == HttpStatus{431}
//   *ReadHead("") -> {.complete = false}
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/result.h"

namespace sonavel::service {

inline constexpr std::uint32_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeadLines = 100;
inline constexpr std::size_t kMaxTargetBytes = 8 * 1024;
inline constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A head refused: the status that answers it, and why.
struct Refusal {
  HttpStatus status;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// Sets the parser's limits: kMaxHeadBytes for the head, kMaxBodyBytes for the body.
void LimitParser(RequestParser& parser);

// Checks a head the parser took whole, `headBytes` long with its empty last
// line. Refused: 431 for more than kMaxHeadBytes or kMaxHeadLines lines, 414
// for a target over kMaxTargetBytes.
Result<void, Refusal> CheckHead(const boost::beast::http::request_header<>& head,
                                std::size_t headBytes);

// The status that answers a parser's error: 431 for a head over its limit,
// 413 for a body over its limit, 400 for everything else.
HttpStatus StatusForParseError(const boost::system::error_code& error);

// The message of a refusal with `status` (400, 408, 413, 414, 416, 431):
// "request header fields too large" for 431; "request failed" for others.
std::string RefusalMessage(HttpStatus status);
// The refusal of a head with `status` and its RefusalMessage.
Refusal RefuseWith(HttpStatus status);

// A head read from bytes as the service reads one from a connection: an
// accepted head (complete), the start of one (not complete: the parser waits
// for more), or a refusal (an error, see above).
struct HeadReading {
  bool complete = false;  // the head ended within the bytes
  std::string method;     // of a complete head, as sent
  std::string target;
  bool keepAlive = false;
  std::size_t used = 0;  // bytes the parser took, at most kMaxHeadBytes
};
Result<HeadReading, Refusal> ReadHead(std::string_view bytes);

}  // namespace sonavel::service
