/*
 * Turns each raw header line that a transfer delivers into well-formed code page 936 text, and
 * gathers the lines of the latest response head. Take starts over on every status line, so only
 * the final head's lines reach Joined.
 */
#include "net/response_head.h"

#include <cstdint>

#include "text/rules.h"

namespace sonavel {
namespace {

bool IsWellFormedLead(std::uint8_t byte) { return byte >= 0x81 && byte <= 0xFE; }

// 40..7E ('@'..'~') or 80..FE.
bool IsWellFormedTrail(std::uint8_t byte) {
  return (byte >= '@' && byte <= '~') || (byte >= 0x80 && byte <= 0xFE);
}

}  // namespace

Text ToHeaderText(std::string_view line) {
  Text text = ToText(line);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x80) continue;
    // A valid lead byte followed by a valid trail byte is kept as one character, and the trail is
    // skipped. A lead byte at the end of the line, such as a lone "\xC4", has no trail and becomes
    // "?".
    if (IsWellFormedLead(byte) && i + 1 < text.size() &&
        IsWellFormedTrail(static_cast<std::uint8_t>(text[i + 1]))) {
      ++i;
      continue;
    }
    text[i] = '?';
  }
  return text;
}

void ResponseHead::Clear() {
  lines.clear();
  complete = false;
}

void ResponseHead::Take(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  if (raw.starts_with("HTTP/")) {
    Clear();
  } else if (raw.empty()) {
    complete = true;
  } else {
    lines.push_back(ToHeaderText(raw));
  }
}

Text ResponseHead::Joined() const {
  Text all;
  for (const Text& line : lines) {
    if (!all.empty()) all += "\r\n";
    all += line;
  }
  return all;
}

}  // namespace sonavel
