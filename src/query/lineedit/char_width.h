#pragma once
// Terminal column widths of characters, as the common public-domain wcwidth
// routine gives them: 0 for NUL and combining characters, -1 for other
// control characters, 2 for East Asian wide and full-width ones, else 1.

#include <cstddef>

namespace Linenoise {

int charWidth(char32_t c);
// The columns the text takes; its character count when it holds a control
// character (which the terminal would not show as one column each).
int textWidth(const char32_t* text, std::size_t length);
// The columns of a text without control characters; -1 when it has one.
int plainTextWidth(const char32_t* text, std::size_t length);

}  // namespace Linenoise
