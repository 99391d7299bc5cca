#pragma once
// Small text helpers on UTF-8 byte strings: quoting for log lines, trimming,
// splitting and joining lists, collapsing doubled quotes of stored fields,
// cutting SQL scripts into statements and reading the build number of a
// client version. None keeps state; all may run on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text between two single quotes; nothing inside is escaped.
std::string quoteString(std::string_view text);

// Collapses every doubled single quote of `field` into one. Returns `field`
// itself when it holds none; otherwise writes into `scratch` (at least
// field.size() bytes) and returns a view of it.
std::string_view unescapeSqlQuotes(std::string_view field, char* scratch);

// `text` without its leading and trailing bytes from `trimChars`.
std::string_view trimView(std::string_view text, std::string_view trimChars);
std::string trimString(std::string_view text, std::string_view trimChars);

// Pieces between `delimiter` bytes (empty ones kept), each trimmed of bytes
// from `trim_chars`. The delimiter must not be in `trim_chars` (a CRITICAL
// assertion otherwise). An empty text gives no pieces.
std::vector<std::string> splitAndTrim(std::string_view text, char delimiter, std::string_view trim_chars);

std::string joinStrings(const std::vector<std::string>& items, std::string_view separator);

// ASCII 'A'-'Z' to 'a'-'z'; every other byte is kept.
std::string toLowerString(std::string_view text);

// Position value meaning "no statement left".
inline constexpr uint64_t kNoSqlStatement = ~uint64_t{0};

// The next statement of a script that may hold several, separated by ';'
// outside single quotes. Start with position 0 and call until the position
// is kNoSqlStatement; each statement keeps its ';'. A script of several
// statements that ends in ';' yields a last, empty statement. An unclosed
// quote is CRITICAL: the script file is broken.
std::string nextSqlStatement(const std::string& script, uint64_t& position);

// The build number of a client version text such as "3.0.13 [Build:
// 1500000000]": the digits between the last blank and the closing "M]" or
// "]". 0 when there is none or it is not a number.
uint64_t getBuildFromVersion(std::string_view version);
