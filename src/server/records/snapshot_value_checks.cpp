/*
 * Checks a snapshot's text and the numbers in its records before they are used. checkSnapshotBytes
 * scans the whole text; the other functions work on one parsed record or one value. The numeric
 * checks take a field's raw text from recordRawValue and hand it to the decimal parsers, so an
 * escape or a blank in a number is an error. An absent field is no error: it reads as 0 or empty,
 * or its check is skipped.
 */
#include "server/records/snapshot_value_checks.h"

#include <limits>
#include <string>

#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "common/text/utf8.h"
#include "log/log.h"

namespace {

// Letters the text format writes after a backslash (see the command escape).
bool isEscapeLetter(char c) {
  switch (c) {
    case '\\':
    case '/':
    case 's':
    case 'p':
    case 'a':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
    case 'v':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string_view> recordRawValue(ParameterParser& record, std::string_view name) {
  for (uint32_t i = 0; i < record.getParamCount(); ++i) {
    if (record.getNameAt(i) == name) return record.getRawValueAt(i);
  }
  return std::nullopt;
}

std::string recordText(ParameterParser& record, std::string_view name) {
  if (!record.hasParameter(name)) return {};
  uint32_t cursor = 0;
  std::string value = record.getString(name, cursor);
  record.clearError();
  return value;
}

ResultCode checkSnapshotBytes(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return ERROR_invalid_parameter;
  if (!strings::is_valid_utf8(text.data(), text.size())) return ERROR_invalid_parameter;
  // Steps over both characters of an escape, so the second backslash of an escaped backslash does
  // not start a new one. The size test comes first and keeps text[at + 1] in range.
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 2)) {
    if (at + 1 == text.size() || !isEscapeLetter(text[at + 1])) return ERROR_invalid_parameter;
  }
  return ERROR_ok;
}

std::optional<uint64_t> parseStoredUnsigned(std::string_view text, uint64_t max) {
  // 20 digits are enough for the largest 64-bit value; leading zeros count towards that length.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication. With max 2147483647 and value 214748364, a 7 passes
    // (2147483640 / 10 = 214748364) and an 8 fails (2147483639 / 10 = 214748363).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int64_t> parseStoredSigned(std::string_view text, int64_t min, int64_t max) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Negating min itself would overflow for the lowest int64_t, so 1 is added before and again
  // after: -2147483648 gives 2147483647 + 1 = 2147483648.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  const std::optional<uint64_t> magnitude = parseStoredUnsigned(text, limit);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<int64_t>(*magnitude);
  // "-0" ends here, as the unsigned *magnitude - 1 below would wrap.
  if (*magnitude == 0) return 0;
  return -static_cast<int64_t>(*magnitude - 1) - 1;
}

std::optional<uint64_t> recordUnsigned(ParameterParser& record, std::string_view name, uint64_t max) {
  const std::optional<std::string_view> raw = recordRawValue(record, name);
  // Only an absent field reads as 0; one that is present but empty is refused by the parser.
  if (!raw) return 0;
  return parseStoredUnsigned(*raw, max);
}

ResultCode readRecordNumber(ParameterParser& record, std::string_view name, uint32_t error, uint64_t& value,
                            uint64_t max) {
  const std::optional<uint64_t> number = recordUnsigned(record, name, max);
  if (!number) {
    logMessage("Invalid number found for " + std::string(name), LOG_WARNING, "ServerParser", 0);
    return error;
  }
  value = *number;
  return ERROR_ok;
}

ResultCode checkPermissionFields(ParameterParser& record) {
  if (const auto value = recordRawValue(record, "permvalue")) {
    if (!parseStoredSigned(*value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()))
      return ERROR_invalid_parameter;
  }
  for (const char* flag : {"permskip", "permnegated"}) {
    // Compares the raw text, so "01" or "true" is refused as well.
    if (const auto value = recordRawValue(record, flag); value && *value != "0" && *value != "1")
      return ERROR_invalid_parameter;
  }
  return ERROR_ok;
}
