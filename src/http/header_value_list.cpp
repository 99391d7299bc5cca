/*
 * Splits a comma-separated header value into tokens once, in the constructor; lookups then search
 * the stored tokens by name. A syntax error sets a flag but keeps the tokens found before it.
 */
#include "http/header_value_list.h"

#include <charconv>

namespace http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

HeaderValueList::HeaderValueList(std::string_view value) {
  size_t i = 0;
  const size_t n = value.size();
  bool first = true;
  while (true) {
    while (i < n && isBlank(value[i])) ++i;
    const size_t start = i;
    while (i < n && !isBlank(value[i]) && value[i] != ',') {
      // A quoted part is skipped whole, so x="a,b" stays one token, quotes included.
      if (value[i] == '"') {
        ++i;
        while (i < n && value[i] != '"') i += value[i] == '\\' && i + 1 < n ? 2 : 1;
        if (i >= n) {
          m_broken = true;  // the quote was never closed
          return;
        }
      }
      ++i;
    }
    const std::string_view token = value.substr(start, i - start);
    // The first token may be empty, so an empty value is valid, while "a," is broken.
    if (token.empty() && !first) m_broken = true;
    if (!token.empty()) m_tokens.emplace_back(token);
    first = false;
    while (i < n && isBlank(value[i])) ++i;
    if (i >= n) return;
    if (value[i] != ',') {
      m_broken = true;
      return;
    }
    ++i;
  }
}

std::string HeaderValueList::parameter(std::string_view name) const {
  for (const std::string& token : m_tokens) {
    // The size test comes first because it keeps token[name.size()] in range.
    if (token.size() <= name.size() || token[name.size()] != '=') continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lower(token[k]) == lower(name[k]);
    if (same) return token.substr(name.size() + 1);
  }
  return {};
}

std::optional<int64_t> HeaderValueList::intParameter(std::string_view name) const {
  const std::string text = parameter(name);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A missing parameter, no leading number or an overflow gives nullopt; trailing text is ignored,
  // so 60s reads as 60.
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace http
