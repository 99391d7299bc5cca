#pragma once
// The line editor of the SSH terminal: one object per edited line, fed one
// input byte at a time; it writes the terminal's answer (echo, cursor moves,
// redraws, bells) into the caller's output window and says when the line is
// finished. It offers cursor movement by character and word, cutting into a
// yank ring and yanking back, history recall and incremental search, Tab
// completion with a paged list, bracket highlighting, and redraws for any
// screen width. Text is UTF-32 inside, UTF-8 outside. It never fails:
// impossible edits ring the bell, malformed input bytes are dropped.
//
// Threads: used by one terminal on its strand; the history is that
// terminal's.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "query/lineedit/editor_io.h"
#include "query/lineedit/key_reader.h"
#include "query/lineedit/line_history.h"
#include "query/lineedit/prompt_layout.h"
#include "query/lineedit/yank_ring.h"

namespace Linenoise {

// From the word before the cursor (UTF-8) to the texts that could replace it.
using CompletionFunction = std::function<std::vector<std::string>(const std::string& word)>;

class InputBuffer {
 public:
  static constexpr int kCapacity = 4095;
  static constexpr std::size_t kAskAbove = 100;  // more candidates: ask before listing
  enum Result : int32_t { accepted = 0, interrupted = 1, endOfInput = 2 };

  InputBuffer(std::string_view prompt, int width, int height, LineHistory& history, CompletionFunction completion);

  // Writes the prompt and starts the line (an empty line in progress joins
  // the history).
  void begin_line(IO& io);
  // True when this byte finished the line; "\r\n" is written then.
  bool feed_byte(IO& io, uint8_t byte);
  // Takes a new screen size and redraws prompt and line for it.
  bool resize(IO& io, int width, int height);

  std::string text() const;
  Result result() const { return m_Result; }
  int cursor() const { return m_Cursor; }

 private:
  enum class Mode { normal, completionWait, completionAsk, completionMore, search };

  struct Listing {
    std::vector<std::u32string> candidates;
    std::size_t rows = 0;
    std::size_t columns = 1;
    std::size_t columnWidth = 0;
    std::size_t nextRow = 0;
    std::size_t pauseRow = 0;
  };

  struct Search {
    int direction = -1;
    std::u32string text;
    PromptLayout layout;
    int historyIndex = 0;
    std::u32string line;  // the history line shown
    int matchPos = 0;
    bool again = false;
  };

  bool handleKey(IO& io, int32_t key);
  bool normalKey(IO& io, int32_t key);
  bool finish(IO& io, Result result);

  // Editing
  bool insert(IO& io, char32_t c);
  void changed() { m_History.recallMark = false; }
  void cut(int from, int to, bool forward);
  void yank(IO& io);
  void yankOlder(IO& io);
  void changeWordCase(IO& io, int mode);
  int wordStartBefore(int pos) const;
  int wordEndAfter(int pos) const;
  void historyMove(IO& io, int step);
  void historyJump(IO& io, bool first);
  void loadHistoryLine(IO& io, int index);
  void storeLineInProgress();

  // Drawing
  bool appendShown(IO& io, char32_t c);
  void refreshLine(IO& io);
  void refreshWithPrompt(IO& io, PromptLayout& layout, std::u32string_view text, int cursor);
  void writeText(IO& io, std::u32string_view text, int highlight, bool error);
  int matchingBracket(bool& error) const;

  // Completion
  bool startCompletion(IO& io);
  bool completionWaitKey(IO& io, int32_t key);
  bool completionAskKey(IO& io, int32_t key);
  bool completionMoreKey(IO& io, int32_t key);
  void listRows(IO& io, bool resumed);
  void endListing(IO& io, bool newLine);

  // Incremental search
  void startSearch(IO& io, int32_t key);
  bool searchKey(IO& io, int32_t key);
  void runSearch(IO& io);
  void leaveSearch(IO& io, bool takeLine);

  std::u32string m_Text;
  int m_Cursor = 0;
  int m_Width = 80;
  int m_Height = 24;
  bool m_Resized = false;
  Result m_Result = accepted;
  std::u32string m_PreviousSearch;
  LineHistory& m_History;
  CompletionFunction m_Completion;
  YankRing m_Yank;
  std::u32string m_PromptText;
  PromptLayout m_Prompt;
  KeyReader m_Keys;
  Mode m_Mode = Mode::normal;
  // What the last redraw of the line left on the screen: the text's length,
  // the cursor, and the text's columns (-1 when it holds a control
  // character). A character typed at its end then goes out alone instead of
  // the whole line again. A length of -1: unknown, the next change redraws.
  struct Shown {
    int length = -1;
    int cursor = -1;
    int columns = -1;
  } m_Shown;
  Listing m_Listing;
  Search m_Search;
};

}  // namespace Linenoise
