/*
 * Caps Beast's request parser, feeds it at most kMaxHeadBytes of the given bytes until the head is
 * done, then has CheckHead count the head's bytes, its lines and its target length. A parser error
 * becomes a status through StatusForParseError, and each refusal carries RefusalMessage's text via
 * RefuseWith.
 */
#include "service/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>

namespace sonavel::service {

namespace http = boost::beast::http;

void LimitParser(RequestParser& parser) {
  parser.header_limit(kMaxHeadBytes);
  parser.body_limit(kMaxBodyBytes);
}

std::string RefusalMessage(HttpStatus status) {
  switch (status.code) {
    case 400:
      return "malformed request";
    case 408:
      return "request not complete in time";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    case 431:
      return "request header fields too large";
    default:
      return "request failed";
  }
}

Refusal RefuseWith(HttpStatus status) { return {status, RefusalMessage(status)}; }

Result<void, Refusal> CheckHead(const http::request_header<>& head, std::size_t headBytes) {
  if (headBytes > kMaxHeadBytes) return RefuseWith({431});
  // The request line counts as one line.
  const auto fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
  // 99 fields make 100 lines and pass; 100 fields make 101 and are refused with 431.
  if (fields + 1 > kMaxHeadLines) return RefuseWith({431});
  if (head.target().size() > kMaxTargetBytes) return RefuseWith({414});
  return {};
}

HttpStatus StatusForParseError(const boost::system::error_code& error) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow) return {431};
  if (error == http::error::body_limit) return {413};
  return {400};
}

Result<HeadReading, Refusal> ReadHead(std::string_view bytes) {
  HeadReading reading;
  RequestParser parser;
  LimitParser(parser);
  // The service reads a head into a buffer of kMaxHeadBytes: what does not
  // fit is refused, as the parser alone limits the request line and the
  // fields each, not both together.
  const std::string_view window = bytes.substr(0, kMaxHeadBytes);
  boost::system::error_code error;
  while (!parser.is_header_done()) {
    const std::size_t used = parser.put(
        boost::asio::buffer(window.data() + reading.used, window.size() - reading.used), error);
    reading.used += used;
    if (error == http::error::need_more) {
      // The parser may take only part of what it is given; while it took something and the window
      // has bytes left, it is fed the rest.
      if (reading.used < window.size() && used != 0) {
        error = {};
        continue;
      }
      // Once the parser can take no more from the window, longer input means the head does not fit
      // in kMaxHeadBytes: 20 KiB with no end of head gives 431, while a short partial head returns
      // as not complete.
      if (bytes.size() > window.size()) return RefuseWith({431});
      return reading;  // the parser waits for more
    }
    if (error) return RefuseWith(StatusForParseError(error));
  }
  const http::request_header<>& head = parser.get().base();
  // reading.used, the bytes the parser took, serves as the head's length for the size check.
  if (Result<void, Refusal> checked = CheckHead(head, reading.used); !checked) {
    return checked.Error();
  }
  reading.complete = true;
  reading.method = std::string(head.method_string());
  reading.target = std::string(head.target());
  reading.keepAlive = parser.get().keep_alive();
  return reading;
}

}  // namespace sonavel::service
