#pragma once
// Checks and cuts of texts that clients display: names, topics, reasons,
// messages. All take UTF-8 under the strict sequence rules (no overlong
// forms, nothing above U+10FFFF); only checkDisplayText also refuses encoded
// surrogates. The in-place functions allocate nothing. Thread-safe.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"

// The first `count` code points. Malformed UTF-8 logs a warning and gives
// the first `count` bytes instead.
std::string utf8Substr(const std::string& text, uint64_t count);

// Which of the layout characters checkDisplayText removes as well. The
// defaults fit a text shown on one line (names, reasons, topics): both go.
struct DisplayTextRules {
  bool stripNewlines = true;  // LF and CR
  bool stripTabs = true;      // TAB
};

// Removes, in place, characters that must not be displayed: C0 controls
// (TAB, LF and CR only as `rules` say), DEL, C1 controls, direction marks
// and embeddings, specials U+FFF9..U+FFFF and everything above U+FFFF except
// the flag, pictograph, emoticon, transport and supplemental symbol blocks.
// Stops at malformed UTF-8 with ERROR_invalid_parameter, leaving the rest as
// it was.
ResultCode checkDisplayText(std::string& text, DisplayTextRules rules = {});

// Removes leading and trailing blanks in place, the blank-looking characters
// of other scripts included. Malformed UTF-8 gives ERROR_invalid_parameter;
// leading blanks before it are already gone, trailing ones are kept.
ResultCode trimDisplayText(std::string& text);
