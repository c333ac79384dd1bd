// The response head as it arrives: the only place where net/ reads bytes a
// server chose. Nothing here touches libcurl; the transfer hands each header
// line over as it comes (a header callback's data), and these routines decide
// what the caller will see of it.
//
// Input: raw bytes, any value including zero and bytes of 0x80 and above.
// Output: Text (code page 936) that is always well formed: every byte of 0x80
// or above is the first or second byte of a two-byte character, so a line
// never ends in a lone lead byte that would take the "\r" of the "\r\n" after
// it as its second byte. Output is never longer than the input.
//
//   ToHeaderText("X: caf\xE9")            == "X: caf?"
//   ToHeaderText("X: \xC4\xE3")           == "X: \xC4\xE3"  (one character)
//   ToHeaderText("")                      == ""
//   head.Take("HTTP/1.1 200 OK\r\n"); head.Take("A: 1\r\n"); head.Take("\r\n");
//   head.lines == {"A: 1"}, head.complete == true, head.Joined() == "A: 1"
#pragma once

#include <string_view>
#include <vector>

#include "text/types.h"

namespace sonavel {

// A response header line as Text: its bytes up to the first zero byte
// (libcurl refuses header lines holding one), read as code page 936, where a
// byte of 0x80 or above that does not begin a well-formed two-byte character
// (lead 81..FE, trail 40..7E or 80..FE) becomes "?". Bytes below 0x80 are
// kept as they are, control bytes included.
Text ToHeaderText(std::string_view line);

// The header lines of the response being read, and whether its blank line
// (the end of the header block) has arrived.
struct ResponseHead {
  std::vector<Text> lines;
  bool complete = false;

  void Clear();

  // Takes one line as the transfer delivers it: its bytes with the line
  // break at the end. Every "\r" and "\n" at the end is dropped first. Then a
  // status line (one that starts "HTTP/") begins a new head, since one
  // transfer may read several (a 1xx answer, a proxy's answer to CONNECT):
  // only the last one's lines are kept. An empty line marks the head
  // complete. Any other line is kept as ToHeaderText of it (so a line cut by
  // a zero byte right after a "\r" keeps that "\r"). May throw
  // std::bad_alloc.
  void Take(std::string_view raw);

  // The lines joined by "\r\n"; empty for no lines. Empty lines at the
  // start (a line that began with a zero byte) add no line break.
  Text Joined() const;
};

}  // namespace sonavel
