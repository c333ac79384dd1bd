// The response-head reader (net/response_head.h) on any bytes a server could
// send. ToHeaderText against a model written from its rule (a byte below 0x80
// stays, a well-formed two-byte character stays, any other byte becomes "?",
// a zero byte ends the line), and ResponseHead against a model of the head
// that the last status line opens. Properties beyond the models: output is
// never longer than its line; it is well formed code page 936 (read with the
// text rules, the joined lines split back at "\r\n" into the very lines, so no
// line takes the line break after it); ToHeaderText of its own output changes
// nothing; no kept line holds "\n".
//
// Input: the bytes of a response head as they arrive, cut after every "\n"
// into the lines a transfer hands over (the last one may lack its "\n").
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/oracle.h"
#include "net/response_head.h"

namespace {

using namespace sonavel;
using namespace sonavel::fuzz;

bool Lead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool Trail(unsigned char b) { return (b >= '@' && b <= '~') || (b >= 0x80 && b <= 0xFE); }

// The rule, front to back: take a character off the front each time.
std::string ModelHeaderText(std::string_view line) {
  std::string out;
  std::string_view rest = line.substr(0, line.find('\0'));
  while (!rest.empty()) {
    const auto b = static_cast<unsigned char>(rest[0]);
    if (b < 0x80) {
      out += rest[0];
      rest.remove_prefix(1);
    } else if (rest.size() >= 2 && Lead(b) && Trail(static_cast<unsigned char>(rest[1]))) {
      out += rest.substr(0, 2);
      rest.remove_prefix(2);
    } else {
      out += '?';
      rest.remove_prefix(1);
    }
  }
  return out;
}

// Every byte of 0x80 or above pairs with the next as a well-formed character.
bool WellFormed(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) continue;
    if (i + 1 >= text.size() || !Lead(b) || !Trail(static_cast<unsigned char>(text[i + 1])))
      return false;
    ++i;
  }
  return true;
}

std::vector<std::string_view> CutAfterLineFeeds(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
    lines.push_back(bytes.substr(0, end));
    bytes.remove_prefix(end);
  }
  return lines;
}

std::string_view WithoutLineBreaks(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

void CheckLine(std::string_view raw) {
  const Text text = ToHeaderText(raw);
  FUZZ_CHECK(text == ModelHeaderText(raw));
  FUZZ_CHECK(text.size() <= raw.size());
  FUZZ_CHECK(text.find('\0') == std::string::npos);
  FUZZ_CHECK(WellFormed(text));
  FUZZ_CHECK(ToHeaderText(text) == text);
}

void CheckHead(const std::vector<std::string_view>& raw) {
  ResponseHead head;
  for (std::string_view line : raw) head.Take(line);

  // The model: only what follows the last status line counts.
  std::vector<std::string> wantLines;
  bool wantComplete = false;
  for (std::string_view line : raw) {
    const std::string_view bare = WithoutLineBreaks(line);
    if (bare.substr(0, 5) == "HTTP/") {
      wantLines.clear();
      wantComplete = false;
    } else if (bare.empty()) {
      wantComplete = true;
    } else {
      wantLines.push_back(ModelHeaderText(bare));
    }
  }
  FUZZ_CHECK(head.lines == wantLines);
  FUZZ_CHECK(head.complete == wantComplete);

  bool anyEmpty = false;
  for (const Text& line : head.lines) {
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(WellFormed(line));
    anyEmpty = anyEmpty || line.empty();
  }
  const Text joined = head.Joined();
  FUZZ_CHECK(WellFormed(joined));
  // Read character by character, the lines come apart where they were joined.
  if (!anyEmpty) FUZZ_CHECK(ModelSplit(joined, "\r\n") == head.lines);
  head.Clear();
  FUZZ_CHECK(head.lines.empty() && !head.complete && head.Joined().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string bytes = in.Rest();
  const std::vector<std::string_view> lines = CutAfterLineFeeds(bytes);
  CheckLine(bytes);
  for (std::string_view line : lines) CheckLine(WithoutLineBreaks(line));
  CheckHead(lines);
  return 0;
}
