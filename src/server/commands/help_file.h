#pragma once
// The ServerQuery help texts: one file per topic under the help directory.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/ids/result_code.h"

// A topic names a file directly inside the help directory: not empty, no
// "/", "\" or NUL.
bool isValidHelpTopic(std::string_view topic);

// The file `directory` + `topic` + ".txt" with every line followed by "\n\r"
// (one more "\n\r" when the file ends with a line feed); lines of any length
// are kept whole. 0, or ERROR_invalid_parameter when the file can't be read.
ResultCode readHelpText(const std::string& directory, std::string_view topic, std::string& text);
