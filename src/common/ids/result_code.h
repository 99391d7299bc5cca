#pragma once
// The result of an operation that can fail: one of the shared error codes of
// error_codes.h, ERROR_ok for success. The type is [[nodiscard]], so a caller
// that drops a result gets a compiler warning (an error in CI): every result
// is either acted on, passed up, or dropped on purpose with ignore() and a
// comment saying why.
//
// A bare uint32_t code becomes a result implicitly, but a result becomes a
// bare code only through code(): codes travel as bare numbers where they are
// data (a record's field, a packet, a plug-in's answer), and everywhere else a
// result stays typed, so it cannot be dropped or mixed with another number
// unnoticed. Every function that can fail returns a ResultCode. The plug-ins,
// which link nothing of the server, keep bare codes and mark their helpers
// [[nodiscard]] instead.
//
// As a std::error_code it carries the "kl3server" category, whose messages
// are the texts of the closing "error" line.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <system_error>

#include "common/ids/error_codes.h"

class [[nodiscard]] ResultCode {
 public:
  constexpr ResultCode() noexcept = default;
  constexpr ResultCode(ErrorCode code) noexcept : m_code(code) {}  // NOLINT: a code is a result
  constexpr ResultCode(uint32_t code) noexcept : m_code(code) {}   // NOLINT: from a bare code

  // The bare code, for where a code is data (a record, the wire, a plug-in).
  constexpr uint32_t code() const noexcept { return m_code; }
  constexpr bool ok() const noexcept { return m_code == ERROR_ok; }
  constexpr bool failed() const noexcept { return m_code != ERROR_ok; }
  // Compares with another result or an ERROR_ constant.
  friend constexpr bool operator==(ResultCode a, ResultCode b) noexcept { return a.m_code == b.m_code; }

  // The text of the closing "error" line ("invalid group ID").
  const char* message() const noexcept { return getErrorMessageText(m_code); }
  std::error_code errorCode() const noexcept;

  // Drops the result on purpose; the call site says why in a comment.
  constexpr void ignore() const noexcept {}

 private:
  uint32_t m_code = ERROR_ok;
};

// The closing line's text of a result, as for a bare code.
inline const char* getErrorMessageText(ResultCode result) { return result.message(); }
inline std::string getErrorMessage(ResultCode result) { return getErrorMessage(result.code()); }

// Test output shows a result as its number and text ("1536 (invalid quote)").
void PrintTo(const ResultCode& result, std::ostream* out);

// "kl3server": the shared error codes as a std::error_category.
const std::error_category& serverErrorCategory() noexcept;
