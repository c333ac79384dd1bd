// Request header lines as HttpRequest keeps them until they go out: each one
// a libcurl header line, "Name: value", or "Name;" for a header with an empty
// value ("Name:" would tell libcurl to drop its own header of that name).
// Bytes in, bytes out (code page 936 text, compared ASCII-wise); nothing here
// touches libcurl. An empty text is no token, holds no line break, and is
// the name of an empty line.
//
//   StoredHeaderLine("X-A", "1") == "X-A: 1"     StoredHeaderLine("X-A", "") == "X-A;"
//   StoredHeaderName("X-A: 1") == "X-A"         IsToken("GE T") == false
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

// A method or header name: not empty, every byte a token character (visible
// ASCII except the separators "(),/:;<=>?@[\]{} and the double quote).
bool IsToken(std::string_view text);

// Whether `text` holds a byte that would end or cut a line on the wire: CR,
// LF or a zero byte. An empty text holds none.
bool HoldsLineBreak(std::string_view text);

// The stored form of a header with `name` and `value` (see above).
std::string StoredHeaderLine(std::string_view name, std::string_view value);

// The name of a stored line: its bytes before the first ":" or ";" (the whole
// line when it has neither).
std::string_view StoredHeaderName(std::string_view line);

// Whether a line of `lines` is named `name` (ASCII letters in any case).
bool HasHeader(const std::vector<std::string>& lines, std::string_view name);

}  // namespace sonavel
