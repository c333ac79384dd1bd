// The search of text/rules.cpp as it was before it became linear, kept word
// for word as a reference: candidates by their first byte (or, without case
// folding, their first two bytes), each compared in full. Its results are
// the rule's; its time grows with the text's length times the needle's when
// many candidates nearly match. The tests, the text_rules fuzz target and
// bench_text compare the real FindText with it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sonavel::quadratic {

constexpr std::uint8_t Fold(std::uint8_t byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<std::uint8_t>(byte + ('a' - 'A')) : byte;
}

constexpr bool IsLeadByte(std::uint8_t byte) { return byte >= 0x80; }

inline bool MatchesAt(std::string_view text, std::size_t pos, std::string_view needle,
                      bool ignoreCase) {
  if (needle.size() > text.size() - pos) return false;
  if (needle.empty()) return true;
  if (!ignoreCase) return std::memcmp(text.data() + pos, needle.data(), needle.size()) == 0;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (Fold(static_cast<std::uint8_t>(text[pos + i])) !=
        Fold(static_cast<std::uint8_t>(needle[i])))
      return false;
  }
  return true;
}

inline bool BeginsCharacter(const std::uint8_t* p, std::size_t from, std::size_t h) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::size_t i = h;
  while (i - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i - 8, 8);
    if ((word & kHigh) != kHigh) break;
    i -= 8;
  }
  while (i > from && IsLeadByte(p[i - 1])) --i;
  return ((h - i) & 1) == 0;
}

inline std::size_t NextCandidate(const std::uint8_t* p, std::size_t pos, std::size_t last,
                                 std::uint8_t first, bool ignoreCase) {
  if (!ignoreCase || first < 'a' || first > 'z') {
    const void* hit = std::memchr(p + pos, first, last - pos + 1);
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
  }
  for (; pos <= last; ++pos) {
    if (Fold(p[pos]) == first) return pos;
  }
  return std::string_view::npos;
}

// 0-based position of `needle` (not empty) at or after the character
// boundary `from`, or npos.
inline std::size_t FindFrom(std::string_view text, std::string_view needle, std::size_t from,
                            bool ignoreCase) {
  if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t last = text.size() - needle.size();
  const auto byte = static_cast<std::uint8_t>(needle[0]);
  const std::uint8_t first = ignoreCase ? Fold(byte) : byte;
  std::size_t anchor = from;
  std::size_t pos = from;
#if defined(__SSE2__)
  if (!ignoreCase && needle.size() >= 2) {
    const __m128i first16 = _mm_set1_epi8(static_cast<char>(needle[0]));
    const __m128i second16 = _mm_set1_epi8(static_cast<char>(needle[1]));
    const auto pairs = [&](std::size_t at) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
      return static_cast<std::uint32_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(a, first16), _mm_cmpeq_epi8(b, second16)))));
    };
    while (pos <= last && last - pos >= 31) {
      std::uint32_t mask = pairs(pos) | pairs(pos + 16) << 16;
      for (; mask != 0; mask &= mask - 1) {
        const std::size_t hit = pos + static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(p + hit + 2, needle.data() + 2, needle.size() - 2) != 0) continue;
        if (BeginsCharacter(p, anchor, hit)) return hit;
        anchor = hit + 1;
      }
      pos += 32;
    }
  }
#endif
  while (pos <= last) {
    const std::size_t hit = NextCandidate(p, pos, last, first, ignoreCase);
    if (hit == std::string_view::npos) break;
    pos = hit + 1;
    if (needle.size() > 1) {
      const auto second = static_cast<std::uint8_t>(needle[1]);
      if (ignoreCase ? Fold(p[hit + 1]) != Fold(second) : p[hit + 1] != second) continue;
    }
    if (!MatchesAt(text, hit, needle, ignoreCase)) continue;
    if (BeginsCharacter(p, anchor, hit)) return hit;
    anchor = hit + 1;
  }
  return std::string_view::npos;
}

// FindText's interface: 1-based `start` (0 and below mean 1), -1 for none,
// an empty needle found at 1 whenever a byte lies at or after `start`.
inline std::int32_t FindText(std::string_view text, std::string_view needle, std::int32_t start = 1,
                             bool ignoreCase = false) {
  if (start < 1) start = 1;
  const auto from = static_cast<std::size_t>(start) - 1;
  if (from >= text.size()) return -1;
  if (needle.empty()) return 1;
  const std::size_t pos = FindFrom(text, needle, from, ignoreCase);
  return pos == std::string_view::npos ? -1 : static_cast<std::int32_t>(pos + 1);
}

}  // namespace sonavel::quadratic
