// The Variables operations that speak the query text format: a set as
// name=value pairs, and a set changed from a parsed parameter line. They live
// beside the parser and the builder they use.

#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/parameter_parser.h"
#include "common/variables/variables.h"
#include "log/log.h"

std::string Variables::toParameterString(uint32_t mask, bool onlyChanged) const {
  CommandBuilder builder;
  appendParameters(builder, mask, onlyChanged);
  return builder.str();
}

void Variables::appendParameters(CommandBuilder& builder, uint32_t mask, bool onlyChanged) const {
  std::string scratch;
  for (uint64_t i = 0; i < m_Values.size(); ++i) {
    if ((flagsOf(i) & mask) == 0 || (onlyChanged && !changedAt(i))) continue;
    builder.addKeyValue(m_Prototype.getName(i), getVariableAsStringView(i, scratch), true);
  }
}

ResultCode Variables::setFromParameters(ParameterParser& parser, uint32_t mask) {
  for (uint32_t i = 0; i < parser.getParamCount(); ++i) {
    const int64_t found = m_Prototype.findIndex(parser.getNameAt(i));
    if (found < 0) continue;  // command words, options and foreign names
    const uint64_t index = static_cast<uint64_t>(found);
    checkIsValidItem(index);
    // Earlier parameters stay applied: callers edit a scratch set.
    if ((flagsOf(index) & mask) == 0) return ERROR_invalid_parameter;
    parser.clearError();
    const std::string_view raw = parser.getRawValueAt(i);
    const std::string value = raw.empty() ? std::string() : unescapeCommandString(raw);
    const ResultCode result = setVariableAsString(index, value);
    if (result != ERROR_ok) return result;
  }
  return ERROR_ok;
}

ResultCode Variables::setFromParameterString(std::string_view text) {
  // The parser reads a length of 0 as "measure up to the NUL".
  if (text.empty()) return ERROR_ok;
  ParameterParser parser;
  parser.parse(text.data(), text.size());
  return setFromParameters(parser, 0xffff);
}

std::string getChangedVariablesString(const Variables& original, const Variables& updated, uint32_t mask) {
  KL3_ASSERT(&original.m_Prototype == &updated.m_Prototype, "Variables", "");
  CommandBuilder builder;
  std::string scratch;
  for (uint64_t i = 0; i < original.m_Values.size(); ++i) {
    updated.checkIsValidItem(i);
    if (!updated.changedAt(i) || (original.flagsOf(i) & mask) == 0 ||
        !valuesDiffer(original.typeOf(i), original.m_Values[i], updated.m_Values[i]))
      continue;
    builder.addKeyValue(original.m_Prototype.getName(i), updated.getVariableAsStringView(i, scratch), true);
  }
  return builder.str();
}
