#pragma once
// What a command's result line says, in the form tables of refusals compare:
// the error id, or for a refusal "2568 " and the name of the permission its
// failed_permid names; and the marks such tables write in their commands for
// what a run makes (ids, names), filled in.

#include <cstdint>
#include <map>
#include <string>

#include "query_answer.h"
#include "common/ids/permission_ids.h"

namespace query_answer {

inline std::string outcomeOf(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  if (at == std::string::npos) return "no answer: " + answer;
  const std::string line = answer.substr(at, answer.find_first_of("\n\r", at) - at);
  const std::string id = fieldOf(line, "id");
  if (id != "2568") return id;
  const std::string failed = fieldOf(line, "failed_permid");
  if (failed == "<none>") return "2568 without failed_permid";
  const auto permission = static_cast<uint32_t>(std::stoul(failed));
  return permission == 0 ? "2568 naming 0" : "2568 " + getPermissionName(permission);
}

// `text` with every mark (a key of `fills`, such as "{CID}") replaced by its
// value wherever it stands.
inline std::string fillMarks(std::string text, const std::map<std::string, std::string>& fills) {
  for (const auto& [mark, value] : fills) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace query_answer
