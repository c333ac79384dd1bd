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

int RefuseHead(const http::request_header<>& head, std::size_t head_bytes) {
  if (head_bytes > kMaxHeadBytes) return 431;
  // The request line counts as one line.
  const auto fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
  if (fields + 1 > kMaxHeadLines) return 431;
  if (head.target().size() > kMaxTargetBytes) return 414;
  return 0;
}

int StatusForParseError(const boost::system::error_code& error) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow) return 431;
  if (error == http::error::body_limit) return 413;
  return 400;
}

HeadReading ReadHead(std::string_view bytes) {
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
      if (reading.used < window.size() && used != 0) {
        error = {};
        continue;
      }
      if (bytes.size() > window.size()) {
        reading.complete = true;
        reading.status = 431;
      }
      return reading;  // else the parser waits for more
    }
    if (error) {
      reading.complete = true;
      reading.status = StatusForParseError(error);
      return reading;
    }
  }
  reading.complete = true;
  const http::request_header<>& head = parser.get().base();
  reading.status = RefuseHead(head, reading.used);
  if (reading.status != 0) return reading;
  reading.method = std::string(head.method_string());
  reading.target = std::string(head.target());
  reading.keepAlive = parser.get().keep_alive();
  return reading;
}

}  // namespace sonavel::service
