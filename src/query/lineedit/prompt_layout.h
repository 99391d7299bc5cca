#pragma once
// A prompt as the screen shows it: its text without control characters
// (line feeds and colour sequences ESC [ digits ; ... m are kept, the latter
// taking no columns), how many extra rows it takes at the screen width, the
// column where it ends, and the row the last redraw left the cursor on
// (counted from the prompt's first row).

#include <string>
#include <string_view>

namespace Linenoise {

struct PromptLayout {
  PromptLayout() = default;
  PromptLayout(std::u32string_view prompt, int screenWidth);

  std::u32string text;
  int printingChars = 0;
  int extraLines = 0;
  int lastLineStart = 0;  // index in `text` where the last row starts
  int indentation = 0;    // column where the prompt ends on its last row
  int screenWidth = 80;
  int cursorRow = 0;
};

}  // namespace Linenoise
