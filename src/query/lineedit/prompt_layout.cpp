/*
 * Walks the prompt once, copying what the screen shows while counting columns, rows and printing
 * characters, so that all the layout's figures come from the same pass.
 */
#include "query/lineedit/prompt_layout.h"

namespace Linenoise {

PromptLayout::PromptLayout(std::u32string_view prompt, int width) : screenWidth(width) {
  int column = 0;
  int lastLinePrinting = 0;
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    const char32_t c = prompt[i];
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (c == '\n' || !control) {
      text.push_back(c);
      ++printingChars;
      if (c == '\n' || ++column >= screenWidth) {
        column = 0;
        ++extraLines;
        lastLinePrinting = printingChars;
        lastLineStart = static_cast<int>(text.size());
      }
    } else if (c == 0x1B && i + 1 < prompt.size() && prompt[i + 1] == '[') {
      // A colour sequence stays but takes no columns; anything else of its
      // kind is dropped.
      std::size_t end = i + 2;
      while (end < prompt.size() && (prompt[end] == ';' || (prompt[end] >= '0' && prompt[end] <= '9'))) ++end;
      if (end < prompt.size() && prompt[end] == 'm') {
        text.append(prompt.substr(i, end + 1 - i));
        i = end;
      }
    }
  }
  // Characters printed since the last row began: at width 4, "abcdef" wraps after d with 4 printed
  // and ends at 6, so the column is 2 on extra row 1.
  indentation = printingChars - lastLinePrinting;
  cursorRow = extraLines;
}

}  // namespace Linenoise
