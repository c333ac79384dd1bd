/*
 * Splits a request target at its first "?", cuts the query into "&"-separated pieces and each
 * piece at its first "=", and decodes every key and value with DecodeComponent into the ordered
 * QueryParams that CountParam and FindParam search. ForEachPiece does the cutting for both
 * ParseQuery and RedactTarget; RedactTarget builds a one-line log copy of the target with
 * AppendLogSafe's %XX escaping. IsUtf8 checks decoded bytes separately, and no function keeps
 * state between calls.
 */
#include "service/query.h"

#include <algorithm>
#include <cstdint>

namespace sonavel::service {
namespace {

// ParseQuery returns a fresh error with this same message rather than passing on the failing
// component's error.
constexpr const char* kMalformed = "malformed percent-encoding";

// The value of a hex digit, -1 for any other byte.
int HexValue(unsigned char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  return -1;
}

// Calls `piece(key, value)` for every non-empty piece of the raw query, raw
// (undecoded) key and value; a piece without "=" has an empty raw value and
// `hasValue` false.
template <typename F>
void ForEachPiece(std::string_view raw, F piece) {
  // Each turn takes the bytes up to the next "&" and drops them and the "&" from `raw`; with no
  // "&" left the rest is the last piece, so "a=1&" gives only "a=1".
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c".
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      piece(part, std::string_view(), false);
    } else {
      piece(part.substr(0, eq), part.substr(eq + 1), true);
    }
  }
}

void AppendLogSafe(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Space, control bytes, DEL and all bytes 0x80-0xFF become "%" and the upper-case hex of the
    // high and low nibble: 0x20 gives "%20", 0xE4 gives "%E4"; "%" itself passes through
    // unchanged.
    if (byte <= ' ' || byte >= '\x7F') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string LogSafe(std::string_view bytes) {
  std::string out;
  AppendLogSafe(out, bytes);
  return out;
}

Target SplitTarget(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {target, std::string_view()};
  return {target.substr(0, question), target.substr(question + 1)};
}

Result<std::string> DecodeComponent(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte == '%') {
      // Fewer than two bytes after the "%" fail: in "100%" the "%" is at i=3 of 4, and 4-3=1 < 3.
      if (raw.size() - i < 3) return ServiceError{0, kMalformed};
      const int high = HexValue(static_cast<unsigned char>(raw[i + 1]));
      const int low = HexValue(static_cast<unsigned char>(raw[i + 2]));
      if (high < 0 || low < 0) return ServiceError{0, kMalformed};
      // "%E4" gives 14*16+4 = 228; i += 2 with the loop's ++i moves past both digits.
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else if (byte == '+') {
      out += ' ';
    } else {
      out += raw[i];
    }
  }
  return out;
}

Result<QueryParams> ParseQuery(std::string_view raw) {
  QueryParams params;
  bool ok = true;
  ForEachPiece(raw, [&](std::string_view key, std::string_view value, bool) {
    // ForEachPiece cannot stop early, so after the first failure the remaining pieces are passed
    // over here.
    if (!ok) return;
    Result<std::string> decodedKey = DecodeComponent(key);
    Result<std::string> decodedValue = DecodeComponent(value);
    if (!decodedKey || !decodedValue) {
      ok = false;
      return;
    }
    // Repeated keys are all kept in order, so CountParam can see them.
    params.push_back({std::move(*decodedKey), std::move(*decodedValue)});
  });
  if (!ok) return ServiceError{0, kMalformed};
  return params;
}

int CountParam(const QueryParams& params, std::string_view key) {
  return static_cast<int>(std::count_if(params.begin(), params.end(),
                                        [&](const QueryParam& p) { return p.key == key; }));
}

const std::string* FindParam(const QueryParams& params, std::string_view key) {
  for (const QueryParam& param : params) {
    if (param.key == key) return &param.value;
  }
  return nullptr;
}

bool IsUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    // The lead byte fixes the length and its payload bits; `minimum` is the smallest code point
    // that length may encode, so "\xE0\x80\x80" decodes to 0 < 0x800 and fails as overlong.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
      minimum = 0x10000;
    } else {
      return false;  // a continuation byte, C0/C1 or F5-FF in lead position
    }
    if (bytes.size() - i < static_cast<std::size_t>(length)) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // "\xED\xA0\x80" gives 0xD800, a surrogate, and "\xF4\x90\x80\x80" gives 0x110000, above the
    // range; both fail.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string RedactTarget(std::string_view target, const std::vector<std::string_view>& keys,
                         std::size_t limit, const std::vector<std::string_view>& measured) {
  const Target parts = SplitTarget(target);
  std::string out;
  AppendLogSafe(out, parts.path);
  // A "?" with nothing after it is kept, so "/a?" is logged as "/a?".
  if (parts.query.size() != 0 || target.find('?') != std::string_view::npos) {
    out += '?';
    bool first = true;
    ForEachPiece(parts.query, [&](std::string_view key, std::string_view value, bool hasValue) {
      if (!first) out += '&';
      first = false;
      AppendLogSafe(out, key);
      if (!hasValue) return;
      out += '=';
      // The key is logged as sent but matched by its decoded form, so "%74ok" is redacted like
      // "tok"; a key that fails to decode is matched as sent.
      const Result<std::string> decoded = DecodeComponent(key);
      const std::string_view name = decoded ? std::string_view(*decoded) : key;
      if (std::find(keys.begin(), keys.end(), name) != keys.end()) {
        out += "[redacted]";
      } else if (std::find(measured.begin(), measured.end(), name) != measured.end()) {
        const Result<std::string> decodedValue = DecodeComponent(value);
        out += '[' + std::to_string(decodedValue ? decodedValue->size() : value.size()) + "-bytes]";
      } else {
        AppendLogSafe(out, value);
      }
    });
  }
  // The cut is made after escaping, so `limit` counts escaped bytes, and with "..." the result can
  // be limit+3 bytes long.
  if (out.size() > limit) {
    out.resize(limit);
    out += "...";
  }
  return out;
}

}  // namespace sonavel::service
