#pragma once
// What a command's result line says, in the form tables of refusals compare:
// the error id, or for a refusal "2568 " and the name of the permission its
// failed_permid names.

#include <cstdint>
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

}  // namespace query_answer
