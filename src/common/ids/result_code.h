#pragma once
// The result of an operation that can fail: one of the shared error codes of
// error_codes.h, ERROR_ok for success. The type is [[nodiscard]], so a caller
// that drops a result gets a compiler warning (an error in CI): every result
// is either acted on, passed up, or dropped on purpose with ignore() and a
// comment saying why.
//
// It converts to and from the plain uint32_t codes in both directions: codes
// travel as bare numbers where they are data (a record's field, a packet, a
// plug-in's answer), and every function that can fail returns a ResultCode.
// The plug-ins, which link nothing of the server, keep bare codes and mark
// their helpers [[nodiscard]] instead.
//
// As a std::error_code it carries the "kl3server" category, whose messages
// are the texts of the closing "error" line.

#include <cstdint>
#include <string>
#include <system_error>

#include "common/ids/error_codes.h"

class [[nodiscard]] ResultCode {
 public:
  constexpr ResultCode() noexcept = default;
  constexpr ResultCode(ErrorCode code) noexcept : m_code(code) {}  // NOLINT: a code is a result
  constexpr ResultCode(uint32_t code) noexcept : m_code(code) {}   // NOLINT: from a bare code

  constexpr uint32_t code() const noexcept { return m_code; }
  constexpr bool ok() const noexcept { return m_code == ERROR_ok; }
  constexpr bool failed() const noexcept { return m_code != ERROR_ok; }
  // A bare code for the callers that still keep one (and for comparisons
  // with the ERROR_ constants).
  constexpr operator uint32_t() const noexcept { return m_code; }  // NOLINT

  // The text of the closing "error" line ("invalid group ID").
  const char* message() const noexcept { return getErrorMessageText(m_code); }
  std::error_code errorCode() const noexcept;

  // Drops the result on purpose; the call site says why in a comment.
  constexpr void ignore() const noexcept {}

 private:
  uint32_t m_code = ERROR_ok;
};

// "kl3server": the shared error codes as a std::error_category.
const std::error_category& serverErrorCategory() noexcept;
