#pragma once
// Reading the repeated parameter of a multi-record client command: one
// value per "|"-separated record, all read before anything is done, so a
// bad later record leaves everything as it was.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class ParameterParser;

// 1538 for a command without records; a record without the parameter gives
// 1539, one whose value does not convert 1540. Client id 0 is kept only
// with `keepZero`.
uint32_t readClientIds(const ParameterParser& command, std::string_view name, bool keepZero,
                       std::vector<uint16_t>& ids);
uint32_t readDatabaseIds(const ParameterParser& command, std::string_view name, std::vector<uint64_t>& ids);
uint32_t readTexts(const ParameterParser& command, std::string_view name, std::vector<std::string>& texts);
