/*
 * Cuts ini text into numbered lines and tests whether a value would survive that cutting. Both
 * sides share trimmed(), so they agree on which edge characters are lost.
 */
#include "common/variables/ini_lines.h"

namespace {
constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}
}  // namespace

std::vector<IniLine> splitIniLines(std::string_view content) {
  std::vector<IniLine> lines;
  size_t start = 0;
  // A final line end adds no empty line: "a=1\n" gives one entry, and empty content gives none.
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view text = content.substr(start, end - start);
    start = end + 1;
    // A CR LF pair is one line end; stray CRs before it go too.
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);

    IniLine line;
    line.text = std::string(text);
    line.number = lines.size() + 1;
    const std::string_view body = trimmed(text);
    if (!body.empty() && body.front() != ';' && body.front() != '#') {
      line.setting = true;
      // The first '=' divides, so "a = b=c" gives name "a" and value "b=c".
      const size_t equals = body.find('=');
      if (equals == std::string_view::npos) {
        line.name = std::string(body);
        line.value = line.name;
      } else {
        line.name = std::string(trimmed(body.substr(0, equals)));
        line.value = std::string(trimmed(body.substr(equals + 1)));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool isIniWritableValue(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return false;
  // Equal sizes mean nothing was trimmed; a value of blanks alone trims to 0 and is refused.
  return value.empty() || trimmed(value).size() == value.size();
}
