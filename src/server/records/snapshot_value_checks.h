#pragma once
// The checks that make a snapshot text safe to store on every database back
// end before a deploy touches its target: bytes no database keeps (NUL,
// invalid UTF-8), escapes the text parser would silently change, and numbers
// that are not plain decimals in the range of their column.
//
// No state; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ids/result_code.h"

class ParameterParser;

// ERROR_ok, or ERROR_invalid_parameter for a NUL byte, invalid UTF-8, or a backslash that is
// not followed by one of the escape letters of the text format (a lone one
// at the end included).
ResultCode checkSnapshotBytes(std::string_view text);

// A decimal of digits only (no sign, blank or other character), at most
// `max`; none otherwise.
std::optional<uint64_t> parseStoredUnsigned(std::string_view text, uint64_t max);
// An optional "-" followed by digits, within [min, max]; none otherwise.
std::optional<int64_t> parseStoredSigned(std::string_view text, int64_t min, int64_t max);

// The first value of `name` in a record as written (escaped); none when absent.
std::optional<std::string_view> recordRawValue(ParameterParser& record, std::string_view name);
// The first value of `name` in a record, unescaped; empty when absent.
std::string recordText(ParameterParser& record, std::string_view name);

// The unsigned number `name` of a record: 0 when absent, none when present
// but not a decimal of at most `max`.
std::optional<uint64_t> recordUnsigned(ParameterParser& record, std::string_view name, uint64_t max);

// Ids and counters are stored in signed 64-bit columns.
inline constexpr uint64_t kStoredNumberMax = 0x7fffffffffffffffu;

// The unsigned number `name` of a record (0 when absent) into `value`; `error`, with a warning in the log, when it is
// present but no decimal of at most `max`.
ResultCode readRecordNumber(ParameterParser& record, std::string_view name, uint32_t error, uint64_t& value,
                            uint64_t max = kStoredNumberMax);

// ERROR_ok, or ERROR_invalid_parameter when one of the record's permission fields could not be
// stored as the reader would read it: permvalue a 32-bit signed decimal,
// permskip and permnegated 0 or 1.
ResultCode checkPermissionFields(ParameterParser& record);
