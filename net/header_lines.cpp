/*
 * Checks and formats stored request header lines byte by byte. It provides token checks for names,
 * line-break checks for values, building and splitting of stored lines, and case-blind name lookup
 * through EqualText.
 */
#include "net/header_lines.h"

#include <algorithm>
#include <cstdint>

#include "text/rules.h"

namespace sonavel {
namespace {

bool IsTokenByte(std::uint8_t byte) {
  // RFC 9110 tchar: visible ASCII except separators.
  if (byte <= ' ' || byte > '~') return false;
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return kSeparators.find(static_cast<char>(byte)) == std::string_view::npos;
}

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenByte(static_cast<std::uint8_t>(c));
  });
}

bool HoldsLineBreak(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    // A zero byte counts because C-string consumers would cut the line at it.
    return byte == '\r' || byte == '\n' || byte == '\0';
  });
}

std::string StoredHeaderLine(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) return line + ';';
  return line.append(": ").append(value);
}

std::string_view StoredHeaderName(std::string_view line) {
  // A missing ':' or ';' gives npos, the largest size_t, so min picks the other; with neither,
  // substr keeps the whole line. For example, "A;b: c" gives "A".
  return line.substr(0, std::min(line.find(':'), line.find(';')));
}

bool HasHeader(const std::vector<std::string>& lines, std::string_view name) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    // With no lines, this is false.
    return EqualText(StoredHeaderName(line), name, true);
  });
}

}  // namespace sonavel
