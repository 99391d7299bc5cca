#pragma once
// Reads a command's parameters in order with one shared cursor and keeps the
// first failure: a required parameter that is missing gives ERROR_parameter_not_found, a number
// that does not convert ERROR_convert_error. Once a read failed, later reads return nothing
// (or their fallback) and the failure stays. One reader per handler call, on
// its thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"

class ParameterReader {
 public:
  explicit ParameterReader(ParameterParser& command) : m_command(command) {}

  ResultCode error() const { return m_error; }
  bool has(std::string_view name) const { return m_command.hasParameter(name); }

  // Required parameters.
  std::string text(std::string_view name) {
    return read([&] { return m_command.getString(name, m_cursor); });
  }
  uint16_t u16(std::string_view name) {
    return read([&] { return m_command.getUInt16(name, m_cursor); });
  }
  uint32_t u32(std::string_view name) {
    return read([&] { return m_command.getUInt32(name, m_cursor); });
  }
  uint64_t u64(std::string_view name) {
    return read([&] { return m_command.getUInt64(name, m_cursor); });
  }
  int32_t i32(std::string_view name) {
    return read([&] { return m_command.getInt32(name, m_cursor); });
  }
  bool flag(std::string_view name) {
    return read([&] { return m_command.getBool(name, m_cursor); });
  }

  // Optional parameters: the fallback when absent; a present value that does
  // not convert still fails.
  std::string text(std::string_view name, std::string fallback) { return has(name) ? text(name) : std::move(fallback); }
  uint64_t u64(std::string_view name, uint64_t fallback) { return has(name) ? u64(name) : fallback; }
  // Nothing when the parameter is absent (or an earlier read failed).
  template <typename T>
  std::optional<T> optional(std::string_view name, T (ParameterReader::*get)(std::string_view)) {
    if (m_error != ERROR_ok || !has(name)) return std::nullopt;
    return (this->*get)(name);
  }

 private:
  template <typename Get>
  auto read(Get get) -> decltype(get()) {
    if (m_error != ERROR_ok) return {};
    auto value = get();
    m_error = m_command.getError();
    m_command.clearError();
    if (m_error != ERROR_ok) return {};
    return value;
  }

  ParameterParser& m_command;
  uint32_t m_cursor = 0;
  ResultCode m_error = ERROR_ok;
};
