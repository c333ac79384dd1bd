/*
 * Each accepted connection is handled under one lock, so connections run one at a time. The
 * request head is split into request line, method, target and header lines, and a copy is stored
 * for Requests(). Only then is the handler asked for an answer, which is written, followed by any
 * delayed pieces. RawResponse builds the raw answer text that goes with this.
 */
#include "tests/net/raw_server.h"

#include "text/rules.h"

namespace sonavel::test {

std::vector<std::string> RecordedRequest::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const std::string& line : headerLines) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && EqualText(line.substr(0, colon), name, true))
      values.push_back(TrimSpaces(line.substr(colon + 1)));
  }
  return values;
}

std::vector<std::string> RecordedRequest::Names() const {
  std::vector<std::string> names;
  // A line with no colon contributes the whole line, because find returns npos.
  for (const std::string& line : headerLines) names.push_back(line.substr(0, line.find(':')));
  return names;
}

RawAnswer RawResponse(int status, const std::vector<std::string>& headerLines,
                      std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const std::string& line : headerLines) out += line + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return RawAnswer{out, true};
}

RawServer::RawServer(RawHandler handler)
    : handler_(std::move(handler)),
      server_([this](LoopbackConnection& connection) { Handle(connection); }) {}

RawServer::~RawServer() = default;

std::vector<RecordedRequest> RawServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::Handle(LoopbackConnection& connection) {
  std::lock_guard handling(handling_);
  // The head, then as many body bytes as Content-Length says.
  const std::string data = connection.ReadRequest();
  const std::size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return;
  RecordedRequest request;
  std::vector<std::string> lines = SplitText(data.substr(0, headEnd), "\r\n");
  if (lines.empty()) return;
  request.requestLine = lines.front();
  request.method = request.requestLine.substr(0, request.requestLine.find(' '));
  // For "GET /x HTTP/1.1" the method is "GET", targetStart is 4 and the last space is at 6, so the
  // target is "/x". With one space, as in "GET /x", rfind gives 3, and min holds the length at
  // zero instead of letting it wrap.
  const auto targetStart = request.method.size() + 1;
  request.target = request.requestLine.substr(
      targetStart,
      request.requestLine.rfind(' ') - std::min(targetStart, request.requestLine.rfind(' ')));
  request.headerLines.assign(lines.begin() + 1, lines.end());
  request.body = data.substr(headEnd + 4);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  const RawAnswer answer = handler_(request);
  // A failed send ends the exchange, and no later pieces are attempted.
  if (!connection.Send(answer.bytes)) return;
  for (const std::string& piece : answer.later) {
    if (!connection.Pause(answer.pause) || !connection.Send(piece)) return;
  }
  // Hold the connection until the client closes it or the server stops.
  if (!answer.close) connection.Hold();
}

}  // namespace sonavel::test
