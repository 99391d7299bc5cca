#pragma once
// The records of one line of the query text format, as a command handler
// walks them (the copies share the parsed line).

#include <string>

#include "common/text/parameter_parser.h"

inline ParameterRecordList parameterRecordsOf(const std::string& text) {
  ParameterParser line;
  line.parseString(text);
  ParameterRecordList records;
  records.assign(line);
  return records;
}
