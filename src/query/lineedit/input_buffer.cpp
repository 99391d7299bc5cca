/*
 * Edits one input line of a terminal and writes the terminal's answer to each byte into the
 * caller's IO window. begin_line comes first: it draws the prompt and adds a history entry for the
 * line in progress, which finish takes out again. feed_byte then turns bytes into keys, and
 * handleKey passes each to the handler of m_Mode: normal editing, a completion list or an
 * incremental search. Handlers change m_Text and m_Cursor and redraw, relying on
 * m_Prompt.cursorRow to know how far up the last redraw began. A true return means the line is
 * finished.
 */
#include "query/lineedit/input_buffer.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>

#include "query/lineedit/char_width.h"
#include "query/lineedit/utf.h"

namespace Linenoise {

namespace {

// Letters and digits of any script count as word letters.
bool isWordLetter(char32_t c) {
  // Made once, on the first call, and kept; where the system has no such locale, only ASCII
  // letters and digits count.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  const auto low = static_cast<wint_t>(c & 0xFFFF);
  if (utf8 == static_cast<locale_t>(nullptr)) return low < 0x80 && std::isalnum(static_cast<int>(low));
  return iswalnum_l(low, utf8) != 0;
}

// The gap from 0x7F to 0x9F leaves out delete and the C1 control characters; codes from
// Key::kSpecial on are not taken as text.
bool isPrintable(int32_t key) { return (key >= 0x20 && key <= 0x7E) || (key >= 0xA0 && key < Key::kSpecial); }

std::string format(const char* pattern, int value) {
  // The longest pattern used here, the completion question, takes 48 characters with a ten-digit
  // number, so nothing is cut.
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Where `count` columns end when they start at column x of a screen `width`
// wide; a position exactly at the right edge is column 0 of the next row.
void screenPosition(int x, int width, int count, int& xOut, int& yOut) {
  xOut = x;
  yOut = 0;
  int y = 0;
  while (count > 0) {
    // From column 10 of 80, 75 columns fill the row with 70 and leave 5, which gives column 5 of
    // row 1. Exactly 70 end at column 80, which the last check turns into column 0 of row 1.
    const int thisRow = x + count < width ? count : width - x;
    xOut = x + thisRow;
    yOut = y;
    count -= thisRow;
    x = 0;
    ++y;
  }
  if (xOut == width) {
    xOut = 0;
    ++yOut;
  }
}

const std::u32string kReverseSearch = U"(reverse-i-search)`";
const std::u32string kForwardSearch = U"(i-search)`";
const std::u32string kSearchEnd = U"': ";
// A completion word ends at any of these: with the cursor after "sid=12", only "12" is completed.
const std::u32string kBreakCharacters = U" =+-/\\*?\"'`&<>;|@{([])}";

}  // namespace

// A size of zero or less falls back to 80 by 24. m_PromptText keeps the prompt as it was given,
// since each change of width lays it out anew.
InputBuffer::InputBuffer(std::string_view prompt, int width, int height, LineHistory& history,
                         CompletionFunction completion)
    : m_Width(width > 0 ? width : 80),
      m_Height(height > 0 ? height : 24),
      m_History(history),
      m_Completion(std::move(completion)),
      m_PromptText(utf8ToUtf32(prompt)),
      m_Prompt(m_PromptText, m_Width) {}

std::string InputBuffer::text() const { return utf32ToUtf8(m_Text); }

void InputBuffer::begin_line(IO& io) {
  io.write(utf32ToUtf8(m_Prompt.text));
  // The screen holds the prompt and no text yet, so the first character typed can already go
  // through appendShown.
  m_Shown = {0, 0, 0};
  m_Mode = Mode::normal;
  m_Keys.reset();
  // The empty entry stands for the line in progress. storeLineInProgress fills it when the user
  // moves off to older entries, so that the way back down finds the typed text again.
  m_History.add(std::string());
  m_History.position = static_cast<int>(m_History.lines.size()) - 1;
  m_History.recallMark = false;
}

bool InputBuffer::feed_byte(IO& io, uint8_t byte) {
  int32_t key = 0;
  if (!m_Keys.feed(byte, io, key)) return false;
  return handleKey(io, key);
}

bool InputBuffer::resize(IO& io, int width, int height) {
  m_Width = width > 0 ? width : 80;
  m_Height = height > 0 ? height : 24;
  m_Resized = true;
  if (m_Mode == Mode::normal) return handleKey(io, Key::kResize);
  // Inside a search or a completion list the new width counts from the next
  // redraw on.
  m_Resized = false;
  // The row tells where the cursor stands on the screen now, which a new layout does not change;
  // the next redraw moves up by it.
  const int row = m_Prompt.cursorRow;
  m_Prompt = PromptLayout(m_PromptText, m_Width);
  m_Prompt.cursorRow = row;
  if (m_Mode == Mode::search) {
    const int searchRow = m_Search.layout.cursorRow;
    m_Search.layout =
        PromptLayout((m_Search.direction < 0 ? kReverseSearch : kForwardSearch) + m_Search.text + kSearchEnd, m_Width);
    m_Search.layout.cursorRow = searchRow;
    refreshWithPrompt(io, m_Search.layout, m_Search.line, m_Search.matchPos);
  }
  return false;
}

bool InputBuffer::handleKey(IO& io, int32_t key) {
  switch (m_Mode) {
    case Mode::normal:
      return normalKey(io, key);
    case Mode::completionWait:
      return completionWaitKey(io, key);
    case Mode::completionAsk:
      return completionAskKey(io, key);
    case Mode::completionMore:
      return completionMoreKey(io, key);
    case Mode::search:
      return searchKey(io, key);
  }
  return false;
}

bool InputBuffer::finish(IO& io, Result result) {
  m_History.removeLast();  // the line in progress
  m_Result = result;
  io.write("\r\n");
  return true;
}

// --- normal editing --------------------------------------------------------

bool InputBuffer::normalKey(IO& io, int32_t key) {
  // Each key counts as `other` until its case says otherwise. The cuts and Meta-Y put `previous`
  // back first, because their work in the yank ring depends on the key before them.
  const YankRing::Action previous = m_Yank.lastAction;
  m_Yank.lastAction = YankRing::other;
  const int length = static_cast<int>(m_Text.size());
  if (isPrintable(key)) return insert(io, static_cast<char32_t>(key));
  switch (key) {
    case Key::control('A'):
    case Key::kHome:
      m_Cursor = 0;
      refreshLine(io);
      return false;
    case Key::control('E'):
    case Key::kEnd:
      m_Cursor = length;
      refreshLine(io);
      return false;
    case Key::control('B'):
    case Key::kLeft:
      if (m_Cursor > 0) {
        --m_Cursor;
        refreshLine(io);
      }
      return false;
    case Key::control('F'):
    case Key::kRight:
      if (m_Cursor < length) {
        ++m_Cursor;
        refreshLine(io);
      }
      return false;
    case Key::kMeta | 'b':
    case Key::kMeta | 'B':
    case Key::kCtrl | Key::kLeft:
    case Key::kMeta | Key::kLeft:
      m_Cursor = wordStartBefore(m_Cursor);
      refreshLine(io);
      return false;
    case Key::kMeta | 'f':
    case Key::kMeta | 'F':
    case Key::kCtrl | Key::kRight:
    case Key::kMeta | Key::kRight:
      m_Cursor = wordEndAfter(m_Cursor);
      refreshLine(io);
      return false;
    case Key::control('H'):
      if (m_Cursor > 0) {
        changed();
        m_Text.erase(static_cast<std::size_t>(--m_Cursor), 1);
        refreshLine(io);
      }
      return false;
    case Key::control('D'):
      // On an empty line Control-D ends the input; on any other it deletes the character under the
      // cursor, as Delete does.
      if (length == 0) return finish(io, endOfInput);
      [[fallthrough]];
    case Key::kDelete:
      if (m_Cursor < length) {
        changed();
        m_Text.erase(static_cast<std::size_t>(m_Cursor), 1);
        refreshLine(io);
      }
      return false;
    case Key::control('K'):
      m_Yank.lastAction = previous;
      cut(m_Cursor, length, true);
      refreshLine(io);
      return false;
    case Key::control('U'):
      m_Yank.lastAction = previous;
      cut(0, m_Cursor, false);
      refreshLine(io);
      return false;
    case Key::control('W'): {
      // Words end only at blanks here, while Meta-Backspace stops at any character that is no
      // letter or digit. After "a b=c" this cuts "b=c", the other just "c". Blanks right before
      // the cursor go with the word.
      int start = m_Cursor;
      while (start > 0 && m_Text[static_cast<std::size_t>(start - 1)] == U' ') --start;
      while (start > 0 && m_Text[static_cast<std::size_t>(start - 1)] != U' ') --start;
      m_Yank.lastAction = previous;
      cut(start, m_Cursor, false);
      refreshLine(io);
      return false;
    }
    case Key::kMeta | 8:
      m_Yank.lastAction = previous;
      cut(wordStartBefore(m_Cursor), m_Cursor, false);
      refreshLine(io);
      return false;
    case Key::kMeta | 'd':
    case Key::kMeta | 'D':
      m_Yank.lastAction = previous;
      cut(m_Cursor, wordEndAfter(m_Cursor), true);
      refreshLine(io);
      return false;
    case Key::control('Y'):
      yank(io);
      return false;
    case Key::kMeta | 'y':
    case Key::kMeta | 'Y':
      m_Yank.lastAction = previous;
      yankOlder(io);
      return false;
    case Key::kMeta | 'c':
    case Key::kMeta | 'C':
      changeWordCase(io, 0);
      return false;
    case Key::kMeta | 'u':
    case Key::kMeta | 'U':
      changeWordCase(io, 1);
      return false;
    case Key::kMeta | 'l':
    case Key::kMeta | 'L':
      changeWordCase(io, 2);
      return false;
    case Key::control('T'):
      if (m_Cursor > 0 && length >= 2) {
        changed();
        // At the end of the line the two characters before the cursor change places, elsewhere the
        // one before it and the one under it, and the cursor steps on. "abc" with the cursor at 1
        // becomes "bac" with it at 2; at 3 it becomes "acb".
        const std::size_t left = static_cast<std::size_t>(m_Cursor == length ? m_Cursor - 2 : m_Cursor - 1);
        std::swap(m_Text[left], m_Text[left + 1]);
        if (m_Cursor != length) ++m_Cursor;
        refreshLine(io);
      }
      return false;
    case Key::control('P'):
    case Key::kUp:
      historyMove(io, -1);
      return false;
    case Key::control('N'):
    case Key::kDown:
      historyMove(io, 1);
      return false;
    case Key::kMeta | '<':
    case Key::kPageUp:
      historyJump(io, true);
      return false;
    case Key::kMeta | '>':
    case Key::kPageDown:
      historyJump(io, false);
      return false;
    case Key::control('R'):
    case Key::control('S'):
      startSearch(io, key);
      return false;
    case Key::control('I'):
      if (!m_Completion) {
        io.write("\a");
        return false;
      }
      return startCompletion(io);
    case Key::control('L'):
      io.write("\033[H\033[2J");
      io.write(utf32ToUtf8(m_Prompt.text));
      // After the clear the cursor stands on the prompt's last row, whatever row it had before;
      // with the old value refreshLine would move up too far and draw over the prompt.
      m_Prompt.cursorRow = m_Prompt.extraLines;
      refreshLine(io);
      return false;
    case Key::control('C'):
      // With the cursor at the end, "^C" and the line break come after the whole text and not in
      // its middle.
      m_Cursor = length;
      refreshLine(io);
      io.write("^C");
      // An interrupted line leaves no text behind for text() to return.
      m_Text.clear();
      m_Cursor = 0;
      return finish(io, interrupted);
    case Key::control('J'):
    case Key::control('M'):
      m_Cursor = length;
      refreshLine(io);
      // A line accepted straight from the history leaves its index, so that Down in the next line
      // goes on with the entry after it.
      m_History.remembered = m_History.recallMark ? m_History.position : LineHistory::kNone;
      return finish(io, accepted);
    case Key::kResize:
      if (m_Resized) {
        m_Resized = false;
        // Up from the cursor's row to the prompt, then everything again at
        // the new width.
        const int row = m_Prompt.cursorRow;
        m_Prompt = PromptLayout(m_PromptText, m_Width);
        m_Prompt.cursorRow = row;
        refreshWithPrompt(io, m_Prompt, m_Text, m_Cursor);
        return false;
      }
      refreshLine(io);
      return false;
    case Key::kUnknown:
      refreshLine(io);
      return false;
    default:
      io.write("\a");
      return false;
  }
}

bool InputBuffer::insert(IO& io, char32_t c) {
  // The limit counts characters, not UTF-8 bytes.
  if (static_cast<int>(m_Text.size()) >= kCapacity) {
    io.write("\a");
    return false;
  }
  changed();
  m_Text.insert(static_cast<std::size_t>(m_Cursor), 1, c);
  ++m_Cursor;
  // At the end of the line appendShown writes just the new character; in its middle, or where
  // appendShown declines, the whole line is drawn again.
  if (m_Cursor != static_cast<int>(m_Text.size()) || !appendShown(io, c)) refreshLine(io);
  return false;
}

// Moves the characters from `from` up to, but not including, `to` into the yank ring and leaves
// the cursor at `from`. `forward` is true when they lay after the cursor.
void InputBuffer::cut(int from, int to, bool forward) {
  if (to <= from) {
    // An empty range changes no text, yet the key still counts as a cut for the one that follows.
    m_Yank.lastAction = YankRing::cut;
    return;
  }
  changed();
  const auto start = static_cast<std::size_t>(from);
  const auto count = static_cast<std::size_t>(to - from);
  m_Yank.addCut(m_Text.substr(start, count), forward);
  m_Yank.lastAction = YankRing::cut;
  m_Text.erase(start, count);
  m_Cursor = from;
}

void InputBuffer::yank(IO& io) {
  const std::u32string* text = m_Yank.current();
  if (text == nullptr) {
    io.write("\a");
    return;
  }
  changed();
  // m_Text is held to kCapacity wherever it grows, so the subtraction cannot wrap. A longer text
  // is cut to the room left, and the bell tells of it.
  const std::size_t room = static_cast<std::size_t>(kCapacity) - m_Text.size();
  const std::size_t count = std::min(text->size(), room);
  m_Text.insert(static_cast<std::size_t>(m_Cursor), *text, 0, count);
  m_Cursor += static_cast<int>(count);
  m_Yank.lastAction = YankRing::yank;
  // The length really inserted is kept, not that of the ring's text, because yankOlder erases this
  // many characters before the cursor.
  m_Yank.lastYankLength = count;
  refreshLine(io);
  if (count < text->size()) io.write("\a");
}

void InputBuffer::yankOlder(IO& io) {
  if (m_Yank.lastAction != YankRing::yank) {
    m_Yank.lastAction = YankRing::other;
    io.write("\a");
    return;
  }
  const std::u32string* text = m_Yank.older();
  changed();
  const std::size_t last = m_Yank.lastYankLength;
  // The yank left the cursor right behind its text. With the cursor at 9 and a last length of 4,
  // characters 5 to 8 go and the older text starts at 5.
  const auto start = static_cast<std::size_t>(m_Cursor) - last;
  m_Text.erase(start, last);
  const std::size_t room = static_cast<std::size_t>(kCapacity) - m_Text.size();
  const std::size_t count = std::min(text->size(), room);
  m_Text.insert(start, *text, 0, count);
  m_Cursor = static_cast<int>(start + count);
  // lastAction is still `yank`, so another Meta-Y right after this one replaces the text just put
  // in.
  m_Yank.lastYankLength = count;
  refreshLine(io);
  if (count < text->size()) io.write("\a");
}

// Changes the word at or after the cursor and leaves the cursor behind it. Mode 0 capitalizes
// ("fOO" becomes "Foo"), 1 makes upper case and 2 lower case. Letters of other scripts belong to
// the word but keep their case, as only A to Z are changed.
void InputBuffer::changeWordCase(IO& io, int mode) {
  const int length = static_cast<int>(m_Text.size());
  if (m_Cursor >= length) return;
  changed();
  while (m_Cursor < length && !isWordLetter(m_Text[static_cast<std::size_t>(m_Cursor)])) ++m_Cursor;
  bool first = true;
  while (m_Cursor < length && isWordLetter(m_Text[static_cast<std::size_t>(m_Cursor)])) {
    char32_t& c = m_Text[static_cast<std::size_t>(m_Cursor)];
    const bool upper = mode == 1 || (mode == 0 && first);
    if (upper && c >= U'a' && c <= U'z') c -= U'a' - U'A';
    if (!upper && c >= U'A' && c <= U'Z') c += U'a' - U'A';
    first = false;
    ++m_Cursor;
  }
  refreshLine(io);
}

// Passes what is no word letter first and then the word itself: from the end of "foo bar  " it
// goes back to 7 and then to 4, the start of "bar".
int InputBuffer::wordStartBefore(int pos) const {
  while (pos > 0 && !isWordLetter(m_Text[static_cast<std::size_t>(pos - 1)])) --pos;
  while (pos > 0 && isWordLetter(m_Text[static_cast<std::size_t>(pos - 1)])) --pos;
  return pos;
}

int InputBuffer::wordEndAfter(int pos) const {
  const int length = static_cast<int>(m_Text.size());
  while (pos < length && !isWordLetter(m_Text[static_cast<std::size_t>(pos)])) ++pos;
  while (pos < length && isWordLetter(m_Text[static_cast<std::size_t>(pos)])) ++pos;
  return pos;
}

void InputBuffer::storeLineInProgress() {
  const int last = static_cast<int>(m_History.lines.size()) - 1;
  // Only the last entry belongs to the line in progress. Edits made to a recalled older entry are
  // not written back, so the history keeps what was entered.
  if (last >= 0 && m_History.position == last) m_History.lines[static_cast<std::size_t>(last)] = text();
}

void InputBuffer::loadHistoryLine(IO& io, int index) {
  m_History.position = index;
  m_Text = utf8ToUtf32(m_History.lines[static_cast<std::size_t>(index)]);
  // A history entry may be longer than the editor takes; the later room calculations need the
  // limit kept here too.
  if (m_Text.size() > static_cast<std::size_t>(kCapacity)) m_Text.resize(kCapacity);
  m_Cursor = static_cast<int>(m_Text.size());
  m_History.recallMark = true;
  refreshLine(io);
}

void InputBuffer::historyMove(IO& io, int step) {
  const int count = static_cast<int>(m_History.lines.size());
  // The line in progress is an entry itself, so with fewer than two there is nothing to recall.
  if (count < 2) return;
  storeLineInProgress();
  int next = m_History.position + step;
  // Down goes on from the line accepted last: with 3 remembered, entry 4 comes next. Either
  // direction uses the memory up, so it serves the first move only.
  if (step > 0 && m_History.remembered != LineHistory::kNone) next = m_History.remembered + 1;
  m_History.remembered = LineHistory::kNone;
  // Past either end the position is held at the edge and the shown line stays as it is.
  if (next < 0) {
    m_History.position = 0;
    return;
  }
  if (next >= count) {
    m_History.position = count - 1;
    return;
  }
  loadHistoryLine(io, next);
}

void InputBuffer::historyJump(IO& io, bool first) {
  const int count = static_cast<int>(m_History.lines.size());
  if (count < 2) return;
  storeLineInProgress();
  loadHistoryLine(io, first ? 0 : count - 1);
}

// --- drawing ---------------------------------------------------------------

int InputBuffer::matchingBracket(bool& error) const {
  const int length = static_cast<int>(m_Text.size());
  if (m_Cursor >= length) return -1;
  static const std::u32string opening = U"([{";
  static const std::u32string closing = U")]}";
  const char32_t at = m_Text[static_cast<std::size_t>(m_Cursor)];
  int direction = 0;
  std::size_t kind = opening.find(at);
  if (kind != std::u32string::npos) {
    direction = 1;
  } else if ((kind = closing.find(at)) != std::u32string::npos) {
    direction = -1;
  } else {
    return -1;
  }
  // Closing brackets count down and opening ones up, in both directions, and the match is where
  // the cursor's own kind reaches 0. In "(a[b)" with the cursor at 0 the count starts at 1, the
  // "[" raises unmatchedOther to 1, and the ")" at 4 brings the count to 0: a match, but with
  // `error` set.
  int unmatched = direction;
  int unmatchedOther = 0;
  for (int i = m_Cursor + direction; i >= 0 && i < length; i += direction) {
    const char32_t c = m_Text[static_cast<std::size_t>(i)];
    if (closing.find(c) != std::u32string::npos) {
      if (closing.find(c) == kind) {
        --unmatched;
      } else {
        --unmatchedOther;
      }
    } else if (opening.find(c) != std::u32string::npos) {
      if (opening.find(c) == kind) {
        ++unmatched;
      } else {
        ++unmatchedOther;
      }
    }
    if (unmatched == 0) {
      error = unmatchedOther != 0;
      return i;
    }
  }
  return -1;
}

void InputBuffer::writeText(IO& io, std::u32string_view text, int highlight, bool error) {
  if (highlight < 0) {
    io.write(utf32ToUtf8(text));
    return;
  }
  const auto at = static_cast<std::size_t>(highlight);
  io.write(utf32ToUtf8(text.substr(0, at)));
  // Red marks a pair with unbalanced brackets of another kind inside, blue a proper one. The
  // colour sequences take no columns, so the callers compute positions from the text alone.
  io.write(error ? "\033[1;31m" : "\033[1;34m");
  io.write(utf32ToUtf8(text.substr(at, 1)));
  io.write("\033[0m");
  io.write(utf32ToUtf8(text.substr(at + 1)));
}

bool InputBuffer::appendShown(IO& io, char32_t c) {
  // The text before `c` must be the one on the screen, with the cursor at
  // its end and nothing highlighted (a cursor at the end is on no bracket).
  const int length = static_cast<int>(m_Text.size());
  const int w = charWidth(c);
  // Combining and control characters are left to a full redraw, as is a line whose shown width is
  // unknown (negative columns).
  if (w < 1 || m_Shown.length != length - 1 || m_Shown.cursor != length - 1 || m_Shown.columns < 0) return false;
  const int width = m_Prompt.screenWidth;
  int xBefore = 0;
  int yBefore = 0;
  int xAfter = 0;
  int yAfter = 0;
  screenPosition(m_Prompt.indentation, width, m_Shown.columns, xBefore, yBefore);
  screenPosition(m_Prompt.indentation, width, m_Shown.columns + w, xAfter, yAfter);
  // On a screen 80 wide, a character one column wide at column 79 fills the row and ends at column
  // 0 of the next. One of two columns at 79 is computed to end at column 1 of the next row, fits
  // neither case and leads to a redraw.
  const bool sameRow = yAfter == yBefore && xAfter == xBefore + w;
  // Filling the row's last column: on to the next row as a redraw would.
  const bool fillsRow = yAfter == yBefore + 1 && xAfter == 0 && xBefore + w == width;
  if (!sameRow && !fillsRow) return false;  // a wide character split at the edge
  std::string bytes;
  appendUtf8(bytes, c);
  io.write(bytes);
  // Terminals commonly hold the cursor at the right edge until another character comes; the line
  // feed moves it to the row that cursorRow is about to name.
  if (fillsRow) io.write("\n\033[1G");
  m_Prompt.cursorRow = m_Prompt.extraLines + yAfter;
  m_Shown = {length, length, m_Shown.columns + w};
  return true;
}

void InputBuffer::refreshLine(IO& io) {
  bool error = false;
  const int highlight = matchingBracket(error);
  int xEnd = 0;
  int yEnd = 0;
  int xCursor = 0;
  int yCursor = 0;
  const int width = m_Prompt.screenWidth;
  const int plainColumns = plainTextWidth(m_Text.data(), m_Text.size());
  // With a control character in the text its width is unknown, and the character count stands in.
  // m_Shown still gets the -1, so appendShown declines until a redraw knows the width.
  const int columns = plainColumns < 0 ? static_cast<int>(m_Text.size()) : plainColumns;
  screenPosition(m_Prompt.indentation, width, columns, xEnd, yEnd);
  screenPosition(m_Prompt.indentation, width, textWidth(m_Text.data(), static_cast<std::size_t>(m_Cursor)), xCursor,
                 yCursor);
  // Moves up to the prompt's last row only, so the prompt rows above stay untouched. The check is
  // needed because terminals take a count of 0 as 1.
  if (m_Prompt.cursorRow > m_Prompt.extraLines) io.write(format("\033[%dA", m_Prompt.cursorRow - m_Prompt.extraLines));
  io.write(format("\033[%dG", m_Prompt.indentation + 1));
  // Erases to the end of the screen, so that no rows remain of a longer text shown before.
  io.write("\033[J");
  writeText(io, m_Text, highlight, error);
  if (xEnd == 0 && yEnd > 0) io.write("\n");
  // Writing the text left the cursor on its last row; with the end on row 2 and the cursor's place
  // on row 0, it goes up two.
  if (yEnd > yCursor) io.write(format("\033[%dA", yEnd - yCursor));
  io.write(format("\033[%dG", xCursor + 1));
  m_Prompt.cursorRow = m_Prompt.extraLines + yCursor;
  m_Shown = {static_cast<int>(m_Text.size()), m_Cursor, plainColumns};
}

// Draws the prompt as well as the text, from the layout's first row on. The layout is taken by
// reference because its cursorRow must tell the next redraw how far up to begin.
void InputBuffer::refreshWithPrompt(IO& io, PromptLayout& layout, std::u32string_view text, int cursor) {
  m_Shown = Shown{};  // a search line or another layout: the next change redraws
  int xEnd = 0;
  int yEnd = 0;
  int xCursor = 0;
  int yCursor = 0;
  const int width = layout.screenWidth;
  screenPosition(layout.indentation, width, textWidth(text.data(), text.size()), xEnd, yEnd);
  screenPosition(layout.indentation, width, textWidth(text.data(), static_cast<std::size_t>(cursor)), xCursor, yCursor);
  if (layout.cursorRow > 0) io.write(format("\033[%dA", layout.cursorRow));
  io.write("\033[1G\033[J");
  io.write(utf32ToUtf8(layout.text));
  io.write(utf32ToUtf8(text));
  if (xEnd == 0 && yEnd > 0) io.write("\n");
  if (yEnd > yCursor) io.write(format("\033[%dA", yEnd - yCursor));
  io.write(format("\033[%dG", xCursor + 1));
  layout.cursorRow = layout.extraLines + yCursor;
}

// --- completion ------------------------------------------------------------

bool InputBuffer::startCompletion(IO& io) {
  int start = m_Cursor;
  while (start > 0 && kBreakCharacters.find(m_Text[static_cast<std::size_t>(start - 1)]) == std::u32string::npos)
    --start;
  const std::u32string word =
      m_Text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(m_Cursor - start));
  std::vector<std::u32string> candidates;
  for (const std::string& candidate : m_Completion(utf32ToUtf8(word))) candidates.push_back(utf8ToUtf32(candidate));
  if (candidates.empty()) {
    io.write("\a");
    return false;
  }
  // A single candidate is put in whole; several are narrowed to their common beginning.
  // "clientlist" and "clientinfo" leave "client".
  std::u32string common = candidates.front();
  if (candidates.size() > 1) {
    io.write("\a");
    for (const std::u32string& candidate : candidates) {
      std::size_t same = 0;
      while (same < common.size() && same < candidate.size() && common[same] == candidate[same]) ++same;
      common.resize(same);
    }
  }
  if (common.size() > word.size()) {
    changed();
    // The word is replaced, not added to, so its own characters count as room.
    const std::size_t room = static_cast<std::size_t>(kCapacity) - (m_Text.size() - word.size());
    const bool cutShort = common.size() > room;
    if (cutShort) common.resize(room);
    m_Text.replace(static_cast<std::size_t>(start), word.size(), common);
    m_Cursor = start + static_cast<int>(common.size());
    refreshLine(io);
    if (cutShort) io.write("\a");
    return false;
  }
  // Nothing more can be filled in. The candidates are kept, and a Tab as the very next key lists
  // them.
  m_Listing = Listing{};
  m_Listing.candidates = std::move(candidates);
  m_Mode = Mode::completionWait;
  return false;
}

bool InputBuffer::completionWaitKey(IO& io, int32_t key) {
  m_Mode = Mode::normal;
  m_Keys.reset();
  // Any key but Tab is handled as if no completion were waiting.
  if (key != Key::control('I')) return normalKey(io, key);
  Listing& list = m_Listing;
  std::size_t longest = 0;
  for (const std::u32string& candidate : list.candidates) longest = std::max(longest, candidate.size());
  // Two blanks part the columns. With a longest candidate of 18 and a width of 80, columns are 20
  // wide and 4 fit, so 10 candidates take (10 + 3) / 4 = 3 rows. A candidate wider than the screen
  // still gets one column.
  list.columnWidth = longest + 2;
  list.columns = std::max<std::size_t>(1, static_cast<std::size_t>(m_Width) / list.columnWidth);
  list.rows = (list.candidates.size() + list.columns - 1) / list.columns;
  // One row of the screen is left for the "--More--" line.
  list.pauseRow = static_cast<std::size_t>(m_Height - 1);
  list.nextRow = 0;
  // Drawn with the cursor at the end, so that the list starts below the line's last row; the true
  // position is put back for the redraw after the list.
  const int savedCursor = m_Cursor;
  m_Cursor = static_cast<int>(m_Text.size());
  refreshLine(io);
  m_Cursor = savedCursor;
  if (list.candidates.size() > kAskAbove) {
    io.write(format("\r\nDisplay all %u possibilities? (y or n)", static_cast<int>(list.candidates.size())));
    m_Mode = Mode::completionAsk;
    return false;
  }
  listRows(io, false);
  return false;
}

bool InputBuffer::completionAskKey(IO& io, int32_t key) {
  // Other keys are ignored, and the question keeps waiting.
  if (key == 'y' || key == 'Y') {
    m_Mode = Mode::normal;
    listRows(io, false);
  } else if (key == 'n' || key == 'N') {
    endListing(io, true);
  } else if (key == Key::control('C')) {
    io.write("^C");
    endListing(io, true);
  }
  return false;
}

void InputBuffer::listRows(IO& io, bool resumed) {
  Listing& list = m_Listing;
  m_Mode = Mode::normal;
  // nextRow lives in m_Listing, so after a pause the loop goes on with the row it stopped at.
  for (; list.nextRow < list.rows; ++list.nextRow) {
    const std::size_t row = list.nextRow;
    if (row == list.pauseRow && !resumed) {
      io.write("\r\n--More--");
      m_Mode = Mode::completionMore;
      return;
    }
    if (!resumed) io.write("\r\n");
    resumed = false;  // a resumed row takes the place of the --More-- line
    for (std::size_t column = 0; column < list.columns; ++column) {
      // Candidates run down the columns. With 10 in 3 rows, row 0 shows 0, 3, 6 and 9, and row 1
      // shows 1, 4 and 7, since there is no 10.
      const std::size_t index = column * list.rows + row;
      if (index >= list.candidates.size()) continue;
      const std::u32string& candidate = list.candidates[index];
      io.write(utf32ToUtf8(candidate));
      // Padding is written only when a candidate follows in the row, so rows do not end in blanks.
      if ((column + 1) * list.rows + row < list.candidates.size()) {
        io.write(std::string(list.columnWidth - candidate.size(), ' '));
      }
    }
  }
  endListing(io, true);
}

bool InputBuffer::completionMoreKey(IO& io, int32_t key) {
  Listing& list = m_Listing;
  switch (key) {
    case ' ':
    case 'y':
    case 'Y':
      io.write("\r        \r");
      // Space goes on by a screenful, Enter by a single row. The eight blanks before have wiped
      // out "--More--".
      list.pauseRow += static_cast<std::size_t>(m_Height - 1);
      break;
    case Key::control('J'):
    case Key::control('M'):
      io.write("\r        \r");
      ++list.pauseRow;
      break;
    case 'n':
    case 'N':
    case 'q':
    case 'Q':
      io.write("\r        \r");
      endListing(io, false);
      return false;
    case Key::control('C'):
      io.write("^C");
      endListing(io, true);
      return false;
    default:
      io.write("\a");
      return false;
  }
  listRows(io, true);
  return false;
}

// Draws prompt and line again below the list. newLine is false where the wiped "--More--" line can
// take the prompt.
void InputBuffer::endListing(IO& io, bool newLine) {
  m_Mode = Mode::normal;
  m_Keys.reset();
  m_Listing = Listing{};
  if (newLine) io.write("\r\n");
  io.write(utf32ToUtf8(m_Prompt.text));
  // A prompt that fills its last row exactly has its text start on the next one, so the cursor is
  // moved there.
  if (m_Prompt.indentation == 0 && m_Prompt.extraLines > 0) io.write("\r\n");
  m_Prompt.cursorRow = m_Prompt.extraLines;
  refreshLine(io);
}

// --- incremental search ----------------------------------------------------

void InputBuffer::startSearch(IO& io, int32_t key) {
  // The typed line must be in the history before the search, which reads its lines from there.
  storeLineInProgress();
  Search& search = m_Search;
  search = Search{};
  search.direction = key == Key::control('R') ? -1 : 1;
  search.historyIndex = m_History.position;
  search.line = m_Text;
  search.matchPos = m_Cursor;
  // Erase the shown line; the search prompt takes the prompt's last row.
  const std::u32string text = std::move(m_Text);
  const int cursor = m_Cursor;
  m_Text.clear();
  m_Cursor = 0;
  refreshLine(io);
  // m_Text and m_Cursor stay as they were during the whole search, so leaving it without taking
  // the match brings the old line back.
  m_Text = text;
  m_Cursor = cursor;
  m_Mode = Mode::search;
  search.layout = PromptLayout((search.direction < 0 ? kReverseSearch : kForwardSearch) + kSearchEnd, m_Width);
  // The cursor is on the prompt's last row, which is the first row of the search layout.
  search.layout.cursorRow = 0;
  refreshWithPrompt(io, search.layout, search.line, search.matchPos);
}

bool InputBuffer::searchKey(IO& io, int32_t key) {
  Search& search = m_Search;
  switch (key) {
    case Key::control('A'):
    case Key::kHome:
    case Key::control('B'):
    case Key::kLeft:
    case Key::kMeta | 'b':
    case Key::kMeta | 'B':
    case Key::kCtrl | Key::kLeft:
    case Key::kMeta | Key::kLeft:
    case Key::control('D'):
    case Key::kMeta | 'd':
    case Key::kMeta | 'D':
    case Key::control('E'):
    case Key::kEnd:
    case Key::control('F'):
    case Key::kRight:
    case Key::kMeta | 'f':
    case Key::kMeta | 'F':
    case Key::kCtrl | Key::kRight:
    case Key::kMeta | Key::kRight:
    case Key::kMeta | 8:
    case Key::control('J'):
    case Key::control('K'):
    case Key::control('M'):
    case Key::control('N'):
    case Key::control('P'):
    case Key::kDown:
    case Key::kUp:
    case Key::control('T'):
    case Key::control('U'):
    case Key::control('W'):
    case Key::kMeta | 'y':
    case Key::kMeta | 'Y':
    case Key::kDelete:
    case Key::kMeta | '<':
    case Key::kPageUp:
    case Key::kMeta | '>':
    case Key::kPageDown:
      // Moving and editing keys take the found line over first and then act on it, so Enter
      // accepts it at once.
      leaveSearch(io, true);
      return normalKey(io, key);
    case Key::control('C'):
    case Key::control('G'):
      leaveSearch(io, false);
      return false;
    case Key::control('L'):
      leaveSearch(io, false);
      return normalKey(io, key);
    case Key::control('R'):
    case Key::control('S'): {
      // With nothing typed yet, the text of the last search is used again.
      if (search.text.empty()) search.text = m_PreviousSearch;
      const int direction = key == Key::control('R') ? -1 : 1;
      // Turning round keeps `again` unset, so the current match is found once more; the same
      // direction goes on to the next one.
      if (direction != search.direction) {
        search.direction = direction;
      } else {
        search.again = true;
      }
      break;
    }
    case Key::control('H'):
      if (search.text.empty()) {
        io.write("\a");
      } else {
        search.text.pop_back();
      }
      break;
    case Key::control('Y'):
      break;
    default:
      if (isPrintable(key)) {
        search.text.push_back(static_cast<char32_t>(key));
      } else {
        io.write("\a");
      }
      break;
  }
  runSearch(io);
  return false;
}

void InputBuffer::runSearch(IO& io) {
  Search& search = m_Search;
  const int lineCount = static_cast<int>(m_History.lines.size());
  if (!search.text.empty() && lineCount > 0) {
    int index = search.historyIndex;
    std::u32string line = utf8ToUtf32(m_History.lines[static_cast<std::size_t>(index)]);
    // Searching back for "a" in "banana" from a match at 5, `again` starts at 4 and finds the one
    // at 3. Without the step the same match would come up for ever.
    int pos = search.matchPos + (search.again ? search.direction : 0);
    const auto matchesAt = [&](int at) {
      return at >= 0 && static_cast<std::size_t>(at) + search.text.size() <= line.size() &&
             line.compare(static_cast<std::size_t>(at), search.text.size(), search.text) == 0;
    };
    for (;;) {
      bool found = false;
      while (search.direction > 0 ? pos < static_cast<int>(line.size()) : pos >= 0) {
        if (matchesAt(pos)) {
          found = true;
          break;
        }
        pos += search.direction;
      }
      if (found) {
        // Only a hit is recorded. A search that runs out of lines rings the bell and leaves the
        // last match shown.
        search.historyIndex = index;
        search.line = line;
        search.matchPos = pos;
        break;
      }
      if (search.direction > 0 ? index < lineCount - 1 : index > 0) {
        index += search.direction;
        line = utf8ToUtf32(m_History.lines[static_cast<std::size_t>(index)]);
        // Going back, a line is tried from the last place the text could fit: 6 for a line of 10
        // and a text of 4. A line shorter than the text gives a negative start and is passed over.
        pos = search.direction > 0 ? 0 : static_cast<int>(line.size()) - static_cast<int>(search.text.size());
      } else {
        io.write("\a");
        break;
      }
    }
  }
  search.again = false;
  // The new layout replaces the old one, but the cursor is still on the row the last drawing left
  // it on.
  const int row = search.layout.cursorRow;
  search.layout =
      PromptLayout((search.direction < 0 ? kReverseSearch : kForwardSearch) + search.text + kSearchEnd, m_Width);
  search.layout.cursorRow = row;
  refreshWithPrompt(io, search.layout, search.line, search.matchPos);
}

void InputBuffer::leaveSearch(IO& io, bool takeLine) {
  Search& search = m_Search;
  m_Mode = Mode::normal;
  m_Keys.reset();
  if (takeLine) {
    // History lines can exceed kCapacity; after the cut the match may lie beyond the end, so the
    // cursor is held to the text.
    m_Text = search.line.size() > static_cast<std::size_t>(kCapacity) ? search.line.substr(0, kCapacity) : search.line;
    m_Cursor = std::min(search.matchPos, static_cast<int>(m_Text.size()));
    if (m_Cursor < 0) m_Cursor = 0;
    // Up and Down go on from the entry found.
    m_History.position = search.historyIndex;
    m_History.recallMark = true;
  }
  m_PreviousSearch = search.text;
  // The prompt's last row comes back in place of the search prompt.
  PromptLayout lastRow(std::u32string_view(m_Prompt.text).substr(static_cast<std::size_t>(m_Prompt.lastLineStart)),
                       m_Width);
  lastRow.cursorRow = search.layout.cursorRow;
  refreshWithPrompt(io, lastRow, m_Text, m_Cursor);
  // lastRow counts from the prompt's last row, m_Prompt from its first. With 2 rows above and the
  // cursor on row 1 of lastRow, the result is 3.
  m_Prompt.cursorRow = m_Prompt.extraLines + lastRow.cursorRow;
}

}  // namespace Linenoise
