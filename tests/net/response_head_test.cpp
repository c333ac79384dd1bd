// The response-head reader on its own: header bytes as a server sends them,
// and what the caller gets to see. The wire side is in http_access_test.cpp
// (HeaderBytesAreMadeWholeCodePage936Lines).
#include "net/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel {
namespace {

using Lines = std::vector<std::string>;

TEST(ToHeaderTextTest, MakesWholeCodePage936Characters) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"X-A: 1", "X-A: 1"},
      {"X: caf\xE9", "X: caf?"},                 // lone lead byte at the end
      {"X: \xC4\xE3", "X: \xC4\xE3"},            // one character
      {"X: \xC4\xE3\xBA", "X: \xC4\xE3?"},       // a character, then a lone lead
      {"\x81\x40\xFE\xFE", "\x81\x40\xFE\xFE"},  // the corners of the ranges
      {"\x81\x7F", "?\x7F"},                     // 7F is no trail byte
      {"\x81\xFF", "??"},                        // nor is FF
      {"\x81\x3F", "?\x3F"},                     // nor anything below 40
      {"\x80\x41", "?A"},                        // 80 begins no character
      {"\xFF\xFF", "??"},                        // nor does FF
      {"\xC4\xC4\xC4", "\xC4\xC4?"},             // pairs from the left
      {"a\tb\x01\x7F", "a\tb\x01\x7F"},          // ASCII stays, control bytes too
      {std::string("a\0b", 3), "a"},             // a zero byte ends the line
      {std::string("\xC4\0\xE3", 3), "?"},       // ... before a trail could count
      {std::string("\0x", 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(ToHeaderText(c.in), c.want);
  }
}

TEST(ResponseHeadTest, KeepsTheLastHeadsLines) {
  const struct {
    std::string name;
    Lines in;  // as a transfer delivers them, line breaks included
    Lines wantLines;
    bool wantComplete;
    std::string wantJoined;
  } cases[] = {
      {"nothing", {}, {}, false, ""},
      {"one head",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: 2\r\n", "\r\n"},
       {"A: 1", "B: 2"},
       true,
       "A: 1\r\nB: 2"},
      {"bare LF", {"HTTP/1.1 200 OK\n", "A: 1\n", "\n"}, {"A: 1"}, true, "A: 1"},
      {"cut inside the head",
       {"HTTP/1.1 200 OK\r\n", "A: 1\r\n", "B: "},
       {"A: 1", "B: "},
       false,
       "A: 1\r\nB: "},
      {"1xx, then the answer",
       {"HTTP/1.1 100 Continue\r\n", "X: c\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "A: 1\r\n", "\r\n"},
       {"A: 1"},
       true,
       "A: 1"},
      {"a new status line reopens the head",
       {"HTTP/1.1 200 Connection established\r\n", "\r\n", "HTTP/1.1 404 X\r\n", "A: 1\r\n"},
       {"A: 1"},
       false,
       "A: 1"},
      {"line breaks at the end only are dropped",
       {"A: 1\r\r\n", "B: x\ry\r\n", "\r\r\n"},
       {"A: 1", "B: x\ry"},
       true,
       "A: 1\r\nB: x\ry"},
      {"bytes made whole", {"X: caf\xE9\r\n", "\r\n"}, {"X: caf?"}, true, "X: caf?"},
      {"a line cut by a zero byte",
       {std::string("\0A: 1\r\n", 7), "B: 2\r\n", std::string("C\0: 3\r\n", 7)},
       {"", "B: 2", "C"},
       false,
       "B: 2\r\nC"},
      {"a zero byte right after a CR",
       {std::string("X\r\0Y\r\n", 6), "A: 1\r\n"},
       {"X\r", "A: 1"},
       false,
       "X\r\r\nA: 1"},
      {"http/ in lower case is a header line",
       {"http/1.1 200\r\n"},
       {"http/1.1 200"},
       false,
       "http/1.1 200"},
      {"a line after the blank one", {"\r\n", "A: 1\r\n"}, {"A: 1"}, true, "A: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    for (const std::string& line : c.in) head.Take(line);
    EXPECT_EQ(head.lines, c.wantLines);
    EXPECT_EQ(head.complete, c.wantComplete);
    EXPECT_EQ(head.Joined(), c.wantJoined);
    head.Clear();
    EXPECT_TRUE(head.lines.empty());
    EXPECT_FALSE(head.complete);
  }
}

}  // namespace
}  // namespace sonavel
