#pragma once
// The lines of a start-parameter ini file: one name=value setting a line;
// blank lines and lines that begin with ';' or '#' are kept as they are.
// Blanks and tabs around the name, around '=' and at the line's ends are
// not part of the name or the value; a CR before the line end is dropped.
// A line without '=' is its own name and value (which no bool, number or
// port takes, so it is refused where a value is checked).
//
// Threads: plain functions on their arguments.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct IniLine {
  std::string text;      // the line as it stands, without its line end
  size_t number = 0;     // from 1
  bool setting = false;  // false: empty or a comment
  std::string name;
  std::string value;
};

std::vector<IniLine> splitIniLines(std::string_view content);

// Whether `value` reads back as itself from a name=value line (no line end,
// no blank or tab at either end).
bool isIniWritableValue(std::string_view value);
