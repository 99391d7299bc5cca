#pragma once
// Splitting a script text into its statements at ";" outside single quotes.
// Kept to the database layer until the shared string helpers are in.

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint64_t kScriptEnd = UINT64_MAX;

// The next statement from position on, ";" included; the position moves past
// it, or to kScriptEnd after the last one. A script of several statements that
// ends in ";" yields a last, empty statement. An unclosed quote is fatal
// ("Invalid SQL string detected: " + script).
std::string nextScriptStatement(std::string_view script, uint64_t& position);
