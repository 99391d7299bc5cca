#pragma once
// Readers of ServerQuery answers and notifications in end-to-end tests.

#include <string>

namespace query_answer {

// The result line of an answer ("error id=... msg=...").
inline std::string resultLine(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  return at == std::string::npos ? answer : answer.substr(at);
}

// The data before the result line, without its line end.
inline std::string dataOf(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  if (at == std::string::npos || at < 2) return "";
  return answer.substr(0, at - 2);
}

// The first value of `name=` in an answer or a notification (up to the
// next blank, "|" or line end); "<none>" when absent.
inline std::string fieldOf(const std::string& text, const std::string& name) {
  size_t at = 0;
  while ((at = text.find(name + "=", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '|') {
      const size_t begin = at + name.size() + 1;
      return text.substr(begin, text.find_first_of(" |\n\r", begin) - begin);
    }
    at += name.size();
  }
  return "<none>";
}

}  // namespace query_answer
