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
// A refusal for lack of a permission (refusal(), refusalOf()) carries the
// permission it lacked, named where the check refused, so the closing line
// can report it (failed_permid) whatever was asked after the check. A result
// marked answered() tells the dispatcher that the command's closing line has
// been, or will be, sent by the command itself (quit, a ServerQuery file
// transfer once its file is open, a rename refusal that names the ban).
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

  // ERROR_insufficient_client_permissions naming the permission it lacked.
  static constexpr ResultCode refusal(uint32_t permissionId) noexcept {
    ResultCode result(ERROR_insufficient_client_permissions);
    result.m_refusedPermission = permissionId;
    return result;
  }

  // The bare code, for where a code is data (a record, the wire, a plug-in).
  constexpr uint32_t code() const noexcept { return m_code; }
  constexpr bool ok() const noexcept { return m_code == ERROR_ok; }
  constexpr bool failed() const noexcept { return m_code != ERROR_ok; }
  // The permission a refusal names; 0 for every other result, and for a
  // refusal made from a bare code.
  constexpr uint32_t refusedPermission() const noexcept { return m_refusedPermission; }
  // `result`, whose closing line the command sends itself.
  static constexpr ResultCode answered(ResultCode result) noexcept {
    result.m_answered = true;
    return result;
  }
  constexpr bool isAnswered() const noexcept { return m_answered; }
  // Compares with another result or an ERROR_ constant (the code only).
  friend constexpr bool operator==(ResultCode a, ResultCode b) noexcept { return a.m_code == b.m_code; }

  // The text of the closing "error" line ("invalid group ID").
  const char* message() const noexcept { return getErrorMessageText(m_code); }
  std::error_code errorCode() const noexcept;

  // Drops the result on purpose; the call site says why in a comment.
  constexpr void ignore() const noexcept {}

 private:
  uint32_t m_code = ERROR_ok;
  uint32_t m_refusedPermission = 0;
  bool m_answered = false;
};

// The closing line's text of a result, as for a bare code.
inline const char* getErrorMessageText(ResultCode result) { return result.message(); }
inline std::string getErrorMessage(ResultCode result) { return getErrorMessage(result.code()); }

// Test output shows a result as its number and text ("1536 (invalid quote)").
void PrintTo(const ResultCode& result, std::ostream* out);

// "kl3server": the shared error codes as a std::error_category.
const std::error_category& serverErrorCategory() noexcept;
