#pragma once
// The one reader of ServerQuery answers and notifications in end-to-end
// tests: the result line, the data before it, the records of a list and the
// fields of a record, as written (escaped) or unescaped. A field that is
// missing reads "<none>", so a test that prints it shows what was there.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/text/parameter_parser.h"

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

// The first line of an answer (its data line when it has one).
inline std::string firstLine(const std::string& answer) {
  const size_t end = answer.find("\n\r");
  return end == std::string::npos ? answer : answer.substr(0, end);
}

// The first value of `name=` in an answer or a notification as written,
// still escaped (up to the next blank, "|" or line end); "<none>" when absent.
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

// The first value of `name` in a command or notification line as the server
// reads parameters: unescaped, "" for a bare name; "<none>" when absent.
inline std::string unescapedFieldOf(const std::string& line, const std::string& name) {
  ParameterParser parameters;
  parameters.parseString(line);
  return parameters.hasParameter(name) ? parameters.getStringOnce(name) : std::string("<none>");
}

// Every value of `name=` in an answer as written, in order.
inline std::vector<std::string> fieldsOf(const std::string& text, const std::string& name) {
  std::vector<std::string> values;
  const std::regex pattern("(^|[ |])" + name + "=([^ |\n\r]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    values.push_back((*it)[2]);
  return values;
}

// The records of a list: the pieces between "|" and line ends (an empty list
// is one empty record).
inline std::vector<std::string> recordsOf(const std::string& list) {
  std::vector<std::string> records;
  for (size_t begin = 0; begin <= list.size();) {
    const size_t end = std::min(list.find_first_of("|\n\r", begin), list.size());
    records.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return records;
}

// The record of a list whose first field is `key`=`id`; "" when none is.
inline std::string recordOf(const std::string& list, const std::string& key, const std::string& id) {
  const std::string head = key + "=" + id + " ";
  for (const std::string& record : recordsOf(list))
    if (record.rfind(head, 0) == 0) return record;
  return "";
}

// The names of the words of one record or line, in order (a command word and
// bare names included).
inline std::vector<std::string> namesOf(const std::string& record) {
  std::vector<std::string> names;
  size_t begin = record.find_first_not_of(' ');
  while (begin != std::string::npos) {
    const size_t end = record.find(' ', begin);
    const std::string word = record.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    names.push_back(word.substr(0, word.find('=')));
    begin = end == std::string::npos ? end : record.find_first_not_of(' ', end);
  }
  return names;
}

}  // namespace query_answer
