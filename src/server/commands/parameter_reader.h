#pragma once
// Reads a command's parameters in order and keeps the first failure: a
// required parameter that is missing gives 1539, a number that does not
// convert 1540. Once a read failed, later reads return their fallback and
// the failure stays.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"

class ParameterReader {
 public:
  explicit ParameterReader(ParameterParser& command) : m_Command(command) {}

  // Required parameters.
  std::string text(std::string_view name) {
    std::string value = m_Command.getString(name, m_Cursor);
    note();
    return value;
  }
  uint64_t u64(std::string_view name) { return number(name, &ParameterParser::getUInt64); }
  uint16_t u16(std::string_view name) { return number(name, &ParameterParser::getUInt16); }
  int32_t i32(std::string_view name) { return number(name, &ParameterParser::getInt32); }

  // Optional parameters: the fallback when absent; a present number that
  // does not convert still fails.
  std::string text(std::string_view name, std::string fallback) {
    return m_Command.hasParameter(name) ? text(name) : fallback;
  }
  uint64_t u64(std::string_view name, uint64_t fallback) {
    return m_Command.hasParameter(name) ? u64(name) : fallback;
  }

  bool has(std::string_view name) const { return m_Command.hasParameter(name); }
  uint32_t error() const { return m_Error; }

 private:
  template <typename T>
  T number(std::string_view name, T (ParameterParser::*get)(std::string_view, uint32_t&)) {
    const T value = (m_Command.*get)(name, m_Cursor);
    note();
    return m_Error == ERROR_ok ? value : T{};
  }
  void note() {
    if (m_Error == ERROR_ok) m_Error = m_Command.getError();
    m_Command.clearError();
  }

  ParameterParser& m_Command;
  uint32_t m_Cursor = 0;
  uint32_t m_Error = ERROR_ok;
};
