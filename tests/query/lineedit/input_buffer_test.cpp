// The line editor fed byte by byte, checked against the exact bytes it
// answers with.
#include "query/lineedit/input_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "query/lineedit/line_history.h"

using Linenoise::InputBuffer;
using Linenoise::IO;
using Linenoise::LineHistory;

namespace {

// Drives an InputBuffer and collects what it writes. The buffer works on this object's history and
// its completion callback captures this, so an Editor must stay where it was built.
class Editor {
 public:
  explicit Editor(std::string prompt = "> ", int width = 80, int height = 24, std::vector<std::string> candidates = {})
      : m_Candidates(std::move(candidates)), m_Buffer(prompt, width, height, history, [this](const std::string& word) {
          std::vector<std::string> found;
          // Only candidates longer than the word count, so a name typed in full is not offered as
          // its own completion.
          for (const std::string& c : m_Candidates)
            if (c.size() > word.size() && c.compare(0, word.size(), word) == 0) found.push_back(c);
          return found;
        }) {
    IO io(m_Out, sizeof m_Out);
    m_Buffer.begin_line(io);
    // Keeps what begin_line wrote, which is the prompt. Later calls return their output instead,
    // so output() does not change after this.
    m_Last.assign(m_Out, io.written);
  }

  // Feeds the bytes; returns what the editor wrote for them.
  std::string feed(const std::string& bytes) {
    std::string written;
    for (const char byte : bytes) {
      // Each byte gets a fresh IO over the same array, so the 8192 bytes bound the answer to one
      // byte and not to the whole feed.
      IO io(m_Out, sizeof m_Out);
      // feed_byte has to stand left of the ||. The other way round, the bytes after a finished
      // line would not be fed at all.
      finished = m_Buffer.feed_byte(io, static_cast<uint8_t>(byte)) || finished;
      written.append(m_Out, io.written);
    }
    return written;
  }
  std::string resize(int width, int height) {
    IO io(m_Out, sizeof m_Out);
    m_Buffer.resize(io, width, height);
    return std::string(m_Out, io.written);
  }
  std::string output() const { return m_Last; }
  std::string text() const { return m_Buffer.text(); }
  int cursor() const { return m_Buffer.cursor(); }
  InputBuffer::Result result() const { return m_Buffer.result(); }

  LineHistory history;
  bool finished = false;

 private:
  std::vector<std::string> m_Candidates;
  InputBuffer m_Buffer;
  char m_Out[8192];
  std::string m_Last;
};

const std::string ESC = "\033";

}  // namespace

TEST(LineEditor, WritesThePromptAndEchoesTypedText) {
  Editor editor("serveradmin> ");
  EXPECT_EQ(editor.output(), "serveradmin> ");
  EXPECT_EQ(editor.feed("use 1"), "use 1");
  // The prompt takes 13 columns, so the text starts at column 14 and the cursor ends at 14 + 5 =
  // 19. Enter redraws the line before it moves to the next row.
  EXPECT_EQ(editor.feed("\r"), ESC + "[14G" + ESC + "[J" + "use 1" + ESC + "[19G\r\n");
  EXPECT_TRUE(editor.finished);
  EXPECT_EQ(editor.text(), "use 1");
  EXPECT_EQ(editor.result(), InputBuffer::accepted);
}

TEST(LineEditor, TheCharacterAfterTheLastCellRingsAndChangesNothing) {
  Editor editor;
  editor.feed(std::string(4095, 'a'));
  // 4095 characters fill the line; the next one is answered with the bell alone and is not stored.
  EXPECT_EQ(editor.feed("b"), "\a");
  EXPECT_EQ(editor.text(), std::string(4095, 'a'));
}

TEST(LineEditor, KeySequencesOfCommonTerminals) {
  struct Case {
    const char* name;
    std::string typed;
    std::string keys;
    std::string text;
    int cursor;
  };
  // The cursor counts characters, not bytes: the three bytes of the utf-8 row are two characters,
  // and one step left from the end gives 1. In the ctrl-k row the cursor goes to 4, "def" is cut,
  // the cursor goes to 0 and the yank leaves it at 3. In the last row the "z" that breaks the
  // sequence is still typed; only the lead byte is lost.
  const std::vector<Case> cases{
      {"ctrl+right moves a word right", "abc def", ESC + "[H" + ESC + "[1;5C", "abc def", 3},
      {"meta+left moves a word left", "abc def", ESC + "[1;3D", "abc def", 4},
      {"ss3 ctrl+left", "abc def", ESC + "Od", "abc def", 4},
      {"ss3 left moves a character left", "abcd", ESC + "OD", "abcd", 3},
      {"0x7f deletes backward", "abcd", ESC + "[D\x7f", "abd", 2},
      {"delete deletes forward", "abcd", ESC + "[D" + ESC + "[D" + ESC + "[3~", "abd", 2},
      {"home and end", "abcd", ESC + "[1~x" + ESC + "[4~y", "xabcdy", 6},
      {"ctrl-t swaps the last two", "ab", "\x14", "ba", 2},
      {"meta-c capitalises", "hello world", "\x01" + ESC + "c", "Hello world", 5},
      {"meta-u upper-cases", "hello world", "\x01" + ESC + "f" + ESC + "u", "hello WORLD", 11},
      {"meta-backspace cuts a word back", "abc def", ESC + "\x7f", "abc ", 4},
      {"meta-d cuts a word forward", "abc def", "\x01" + ESC + "d", " def", 0},
      {"ctrl-k then ctrl-y", "abc def", ESC + "b\x0b\x01\x19", "defabc ", 3},
      {"utf-8 is one character", "\xc3\xa4x", ESC + "[D", "\xc3\xa4x", 1},
      {"a broken utf-8 sequence is dropped", "a\xc3z", "", "az", 2},
  };
  for (const Case& c : cases) {
    Editor editor;
    editor.feed(c.typed);
    editor.feed(c.keys);
    EXPECT_EQ(editor.text(), c.text) << c.name;
    EXPECT_EQ(editor.cursor(), c.cursor) << c.name;
  }
}

TEST(LineEditor, AnUnknownSequenceRingsAtItsByteAndTheRestIsTyped) {
  Editor editor;
  editor.feed(ESC + "[");
  // The editor gives up at the first byte that no known sequence continues with. ESC, [ and 2 are
  // used up by then, and the ~ that follows is ordinary text.
  EXPECT_NE(editor.feed("2").find('\a'), std::string::npos);
  EXPECT_EQ(editor.feed("~"), "~");
  EXPECT_EQ(editor.text(), "~");
}

TEST(LineEditor, TwoCutsInARowYankBackAsOneText) {
  Editor editor;
  editor.feed("aaa bbb");
  // The first Ctrl-W cuts "bbb" and the second "aaa ". The second is put in front of the first, so
  // one yank gives "aaa bbb" in the order it was typed.
  editor.feed("\x17\x17");
  EXPECT_EQ(editor.text(), "");
  editor.feed("x\x19");
  EXPECT_EQ(editor.text(), "xaaa bbb");
  // Meta+y right after a yank with one text in the ring puts the same back.
  editor.feed(ESC + "y");
  EXPECT_EQ(editor.text(), "xaaa bbb");
  EXPECT_EQ(editor.feed(ESC + "y").find('\a'), std::string::npos);
  // The "z" comes between the yank and Meta+y, so there is no fresh yank to replace and the bell
  // rings.
  EXPECT_EQ(editor.feed("z" + ESC + "y"), "z\a");
}

TEST(LineEditor, RedrawOfAWrappedLineStartsAfterThePromptAndKeepsItsRow) {
  // 40 columns, a prompt of 30, a line of 15: the text wraps after 10.
  const std::string line = "abcdefghijklmno";
  Editor editor(std::string(28, 'p') + "> ", 40);
  // Set by hand because the constructor has already begun the line. The last entry stands for the
  // line in progress, and position 1 points at it.
  editor.history.lines = {line, ""};
  editor.history.position = 1;
  // Ten characters fit beside the prompt and five go to the second row, which leaves the cursor in
  // column 6 there.
  EXPECT_EQ(editor.feed(ESC + "[A"), ESC + "[31G" + ESC + "[J" + line + ESC + "[6G");
  // The cursor was left one row below the prompt: the next redraw goes up.
  EXPECT_EQ(editor.feed("\x01"), ESC + "[1A" + ESC + "[31G" + ESC + "[J" + line + ESC + "[1A" + ESC + "[31G");
}

TEST(LineEditor, ALineEndingAtTheRightEdgeMovesToTheNextRow) {
  Editor editor(std::string(30, 'p'), 40);
  editor.feed(std::string(9, 'a'));
  // Typed at the end: the character, then down to the next row's start.
  EXPECT_EQ(editor.feed("a"), "a\n" + ESC + "[1G");
  // A redraw with the cursor at the end ends the same way.
  EXPECT_TRUE(editor.feed("\x02\x06").ends_with(std::string(10, 'a') + "\n" + ESC + "[1G"));
}

namespace {

// The screen of a terminal emulator, as far as the editor drives one:
// printable characters with the right margin's pending wrap, line feed,
// carriage return, cursor up, column, erase below, home, clear, colours.
class Screen {
 public:
  Screen(int width, int height) : m_Width(width), m_Rows(static_cast<std::size_t>(height), std::string()) {}

  void play(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        std::size_t end = i + 2;
        while (end < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[end])) || bytes[end] == ';')) ++end;
        // Without digits n is 0, which escape() takes as 1 where a count or column is needed. With
        // several numbers atoi reads the first, so "1;31" gives 1.
        const int n = end > i + 2 ? std::atoi(bytes.substr(i + 2, end - i - 2).c_str()) : 0;
        // If the bytes end inside a sequence, this reads the string's terminating null, which
        // matches no case in escape().
        escape(bytes[end], n);
        // Leaves i on the final byte; the loop's own step then moves past it.
        i = end;
      } else if (c == '\n') {
        // A line feed keeps the column and cancels a pending wrap. After a character in the last
        // cell it therefore moves down one row, not two.
        m_PendingWrap = false;
        down();
      } else if (c == '\r') {
        m_PendingWrap = false;
        m_X = 0;
      } else if (c != '\a') {
        put(c);
      }
    }
  }
  // Joins the rows and the cursor position into one string, so a single comparison covers both.
  std::string text() const {
    std::string all;
    for (const std::string& row : m_Rows) all += row + "|";
    return all + " at " + std::to_string(m_X) + "," + std::to_string(m_Y);
  }

 private:
  void escape(char final, int n) {
    // Every sequence cancels the pending wrap, even one that moves nothing.
    m_PendingWrap = false;
    switch (final) {
      case 'A':
        m_Y = std::max(0, m_Y - std::max(n, 1));
        break;
      case 'G':
        // Columns on the wire count from 1 and m_X counts from 0, so "[14G" sets 13.
        m_X = std::max(n, 1) - 1;
        break;
      case 'J':
        // Cuts the row from the cursor's own cell onward and then empties the rows below; what
        // stands left of the cursor stays.
        m_Rows[static_cast<std::size_t>(m_Y)].resize(static_cast<std::size_t>(m_X));
        for (std::size_t y = static_cast<std::size_t>(m_Y) + 1; y < m_Rows.size(); ++y) m_Rows[y].clear();
        break;
      case 'H':
        m_X = m_Y = 0;
        break;
      default:
        break;  // colours take no room
    }
  }
  void put(char c) {
    // The wrap happens only when another character arrives. At width 17 the 17th character goes to
    // cell 16 and the cursor stays there; the 18th starts the next row.
    if (m_PendingWrap) {
      m_PendingWrap = false;
      m_X = 0;
      down();
    }
    std::string& row = m_Rows[static_cast<std::size_t>(m_Y)];
    // Fills a gap left by a cursor move with blanks, so that the cell exists before it is written.
    if (row.size() <= static_cast<std::size_t>(m_X)) row.resize(static_cast<std::size_t>(m_X) + 1, ' ');
    row[static_cast<std::size_t>(m_X)] = c;
    if (m_X + 1 == m_Width) {
      m_PendingWrap = true;
    } else {
      ++m_X;
    }
  }
  void down() {
    if (m_Y + 1 < static_cast<int>(m_Rows.size())) {
      ++m_Y;
    } else {
      // At the bottom the screen scrolls: the top row is dropped, an empty one is added and m_Y
      // stays on the last row.
      m_Rows.erase(m_Rows.begin());
      m_Rows.emplace_back();
    }
  }

  int m_Width;
  std::vector<std::string> m_Rows;
  int m_X = 0;
  int m_Y = 0;
  bool m_PendingWrap = false;
};

}  // namespace

TEST(LineEditor, TypingAtTheEndOfALongLineSendsOnlyTheNewCharacters) {
  // Widths where the prompt ends mid-row and where the text meets the right
  // edge exactly; the screen after typing must be the one a full redraw of
  // the line shows (^A then ^E redraws it twice, ending where typing ended).
  for (const int width : {17, 20, 80}) {
    SCOPED_TRACE(width);
    // 200 rows hold the longest case without scrolling: 13 + 3000 characters at width 17 take 178
    // rows.
    Editor editor("serveradmin> ", width, 200);
    Screen screen(width, 200);
    screen.play(editor.output());
    std::string typed;
    for (int i = 0; i < 3000; ++i) typed += static_cast<char>('a' + i % 26);
    const std::string answer = editor.feed(typed);
    screen.play(answer);
    // About one byte per character, not the line again per character.
    EXPECT_LT(answer.size(), typed.size() + 10 * (typed.size() / static_cast<std::size_t>(width) + 1));
    const std::string typedScreen = screen.text();
    screen.play(editor.feed("\x01\x05"));
    EXPECT_EQ(screen.text(), typedScreen);
    EXPECT_EQ(editor.text(), typed);
  }
}

TEST(LineEditor, AWideCharacterAtTheEdgeOrATextWithControlsIsRedrawn) {
  // One column left and a two-column character: redrawn, not appended.
  Editor wide("> ", 10);
  // Prompt and digits use 2 + 7 = 9 of the 10 columns.
  wide.feed("1234567");
  // The first two bytes tell the cases apart: a redraw begins with a cursor sequence, an appended
  // character with itself.
  EXPECT_EQ(wide.feed("\xe4\xb8\x80").substr(0, 2), ESC + "[");
  // A recalled line holding a control character is counted by characters:
  // typing after it redraws.
  Editor recalled("> ", 80);
  recalled.history.lines = {std::string("a\x01b"), ""};
  recalled.history.position = 1;
  recalled.feed(ESC + "[A");
  EXPECT_EQ(recalled.feed("c").substr(0, 2), ESC + "[");
}

TEST(LineEditor, MatchingBracketsAreHighlighted) {
  Editor editor;
  editor.feed("(a[b)c]");
  // Cursor on the "(": its ")" is found, with an unbalanced "[" between.
  const std::string drawn = editor.feed("\x01");
  // The match is drawn in 1;31 because of the open "[" between the pair; a balanced pair gets
  // 1;34, as below.
  EXPECT_NE(drawn.find("(a[b" + ESC + "[1;31m)" + ESC + "[0mc]"), std::string::npos) << drawn;
  const std::string balanced = Editor().feed("{x}\x02\x02\x02");
  EXPECT_NE(balanced.find(ESC + "[1;34m}" + ESC + "[0m"), std::string::npos) << balanced;
}

TEST(LineEditor, EnterCtrlCAndCtrlDFinishTheLine) {
  Editor enter;
  enter.feed("abc\n");
  EXPECT_TRUE(enter.finished);
  EXPECT_EQ(enter.text(), "abc");

  Editor interrupted;
  interrupted.feed("ab");
  // The line is redrawn from column 3, after the two columns of the prompt, and ^C is written at
  // its end. The text is then emptied, so a caller has to look at result() to tell this from an
  // empty line.
  EXPECT_EQ(interrupted.feed("\x03"), ESC + "[3G" + ESC + "[J" + "ab" + ESC + "[5G^C\r\n");
  EXPECT_EQ(interrupted.result(), InputBuffer::interrupted);
  EXPECT_EQ(interrupted.text(), "");

  Editor ended;
  EXPECT_EQ(ended.feed("\x04"), "\r\n");
  EXPECT_EQ(ended.result(), InputBuffer::endOfInput);

  Editor notEmpty;
  // Ctrl-D ends the input only on an empty line. Here the cursor stands behind "ab" with nothing
  // to delete, so the line stays as it is.
  notEmpty.feed("ab\x04");
  EXPECT_FALSE(notEmpty.finished);
  EXPECT_EQ(notEmpty.text(), "ab");
  // Every finished line leaves the history as it found it.
  EXPECT_TRUE(enter.history.lines.empty());
  EXPECT_TRUE(interrupted.history.lines.empty());
}

TEST(LineEditor, UpRecallsThePreviousLineAndDownComesBack) {
  LineHistory history;
  history.lines = {"serverlist", "use 1"};
  char out[8192];
  InputBuffer buffer("> ", 80, 24, history, {});
  IO begin(out, sizeof out);
  buffer.begin_line(begin);
  // begin_line has appended a third entry for the line in progress. It is gone again once the line
  // is finished, as the last check shows.
  ASSERT_EQ(history.lines.size(), 3u);
  auto feed = [&](const std::string& bytes) {
    bool done = false;
    for (char b : bytes) {
      IO io(out, sizeof out);
      done = buffer.feed_byte(io, static_cast<uint8_t>(b)) || done;
    }
    return done;
  };
  feed("ver");
  feed(ESC + "[A");
  EXPECT_EQ(buffer.text(), "use 1");
  // The first Up reaches "serverlist", the oldest entry, and the second has nowhere to go and
  // stays there.
  feed(ESC + "[A" + ESC + "[A");
  EXPECT_EQ(buffer.text(), "serverlist");
  feed(ESC + "[B" + ESC + "[B");
  EXPECT_EQ(buffer.text(), "ver");  // the line in progress was kept
  // Ctrl-P recalls like Up and Enter accepts the recalled text.
  feed("\x10\r");
  EXPECT_EQ(buffer.text(), "use 1");
  // 1 is the index of "use 1", the entry that was accepted. The list itself gains nothing from
  // accepting a line.
  EXPECT_EQ(history.remembered, 1);
  EXPECT_EQ(history.lines, (std::vector<std::string>{"serverlist", "use 1"}));
}

TEST(LineEditor, CtrlRSearchesTheHistoryBackward) {
  LineHistory history;
  history.lines = {"serverlist", "use 1", "version"};
  char out[8192];
  InputBuffer buffer("> ", 80, 24, history, {});
  IO begin(out, sizeof out);
  buffer.begin_line(begin);
  std::string written;
  auto feed = [&](const std::string& bytes) {
    bool done = false;
    for (char b : bytes) {
      IO io(out, sizeof out);
      done = buffer.feed_byte(io, static_cast<uint8_t>(b)) || done;
      written.append(out, io.written);
    }
    return done;
  };
  // The search takes the newest entry that contains the text anywhere: "s" is found in "version".
  // "se" is not in it, so the next byte moves on to "use 1", and "ser" leaves only "serverlist".
  feed("\x12s");
  EXPECT_NE(written.find(ESC + "[1G" + ESC + "[J(reverse-i-search)`s': version"), std::string::npos) << written;
  feed("e");
  EXPECT_NE(written.find("(reverse-i-search)`se': use 1"), std::string::npos);
  feed("r");
  EXPECT_NE(written.find("(reverse-i-search)`ser': serverlist"), std::string::npos);
  // Cleared so that the check below sees only what Enter writes.
  written.clear();
  EXPECT_TRUE(feed("\r"));
  EXPECT_EQ(buffer.text(), "serverlist");
  // The search prompt stood in place of the normal one, so Enter redraws from column 1, prompt
  // included.
  EXPECT_NE(written.find(ESC + "[1G" + ESC + "[J> serverlist"), std::string::npos) << written;
}

TEST(LineEditor, CtrlGLeavesTheSearchWithTheLineAsItWas) {
  LineHistory history;
  history.lines = {"serverlist"};
  char out[8192];
  InputBuffer buffer("> ", 80, 24, history, {});
  IO begin(out, sizeof out);
  buffer.begin_line(begin);
  // The search has already found "serverlist" when Ctrl-G arrives, yet the text typed before it
  // comes back.
  for (char b : std::string("ab\x12ser\x07")) {
    IO io(out, sizeof out);
    buffer.feed_byte(io, static_cast<uint8_t>(b));
  }
  EXPECT_EQ(buffer.text(), "ab");
}

TEST(LineEditor, TabCompletesListsAndStartsOver) {
  const std::vector<std::string> names{"instanceedit", "instanceinfo", "serverlist", "serverstart", "serverstop"};
  {
    Editor editor("> ", 80, 24, names);
    editor.feed("serverli");
    // A single match is filled in without a bell. The cursor ends at 3 + 10 = 13.
    EXPECT_EQ(editor.feed("\t"), ESC + "[3G" + ESC + "[J" + "serverlist" + ESC + "[13G");
    EXPECT_EQ(editor.text(), "serverlist");
  }
  {
    Editor editor("> ", 80, 24, names);
    const std::string out = editor.feed("instan\t");
    // Two names match, so the text grows to their common beginning "instance" and the bell tells
    // that the choice is still open.
    EXPECT_EQ(out.substr(0, 7), "instan\a");
    EXPECT_EQ(editor.text(), "instance");
  }
  {
    Editor editor("> ", 80, 24, names);
    EXPECT_EQ(editor.feed("serverst\t"), "serverst\a");
    EXPECT_EQ(editor.text(), "serverst");
    // The first Tab could add nothing and rang; the second lists the matches, then writes the
    // prompt and the line again below them.
    EXPECT_EQ(editor.feed("\t"), ESC + "[3G" + ESC + "[J" + "serverst" + ESC + "[11G" + "\r\nserverstart  serverstop" +
                                     "\r\n> " + ESC + "[3G" + ESC + "[J" + "serverst" + ESC + "[11G");
    EXPECT_EQ(editor.feed("\t"), "\a");  // a third Tab starts over
  }
  {
    Editor editor("> ", 80, 24, names);
    EXPECT_EQ(editor.feed("x\t"), "x\a");
    editor.feed("\x7fserverst\ta");
    EXPECT_EQ(editor.text(), "serversta");  // a key other than Tab is typed
  }
}

TEST(LineEditor, ALongListPausesAtMore) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("name" + std::to_string(10 + i));
  // A name of six characters and the two blanks between columns need 8 of the 10 columns, so a
  // second name does not fit beside it. One of the five rows is left for --More--.
  Editor editor("> ", 10, 5, names);  // one column, four rows per page
  editor.feed("n\t\t");               // extends to the common "name1", then waits
  // The third Tab lists: the first extends the text and the second finds nothing to add.
  const std::string first = editor.feed("\t");
  EXPECT_NE(first.find("\r\nname10\r\nname11\r\nname12\r\nname13\r\n--More--"), std::string::npos) << first;
  EXPECT_EQ(editor.feed("x"), "\a");
  // Eight blanks between two carriage returns wipe "--More--" before the list goes on in the same
  // row. The 16 bytes are 1 + 8 + 1 + 6.
  EXPECT_EQ(editor.feed("\r").substr(0, 16), "\r        \rname14");
  const std::string stop = editor.feed("q");
  EXPECT_EQ(stop.substr(0, 10), "\r        \r");
  EXPECT_NE(stop.find("> "), std::string::npos);
  // The Enter above was taken by the pager and did not accept the line.
  EXPECT_FALSE(editor.finished);
}

TEST(LineEditor, ManyCandidatesAskFirst) {
  std::vector<std::string> names;
  for (int i = 0; i < 101; ++i) names.push_back("c" + std::to_string(1000 + i));
  // 200 rows leave room for all 101 names, so the question comes from their number and not from
  // paging.
  Editor editor("> ", 80, 200, names);
  editor.feed("c\t\t");
  EXPECT_NE(editor.feed("\t").find("\r\nDisplay all 101 possibilities? (y or n)"), std::string::npos);
  // A key that is neither answer is ignored without a bell, unlike at --More--.
  EXPECT_EQ(editor.feed("x"), "");
  const std::string no = editor.feed("n");
  EXPECT_EQ(no.substr(0, 4), "\r\n> ");
}

TEST(LineEditor, ResizeRedrawsPromptAndLineForTheNewWidth) {
  Editor editor("abc> ", 80);
  editor.feed("hello");
  // Both widths hold the line in one row, so no step up is needed. Five columns of prompt and five
  // of text put the cursor at 11.
  EXPECT_EQ(editor.resize(40, 24), ESC + "[1G" + ESC + "[J" + "abc> hello" + ESC + "[11G");
  Editor narrow("abc> ", 8);
  narrow.feed("hello");
  // At 8 columns the line took a second row; the redraw starts from there.
  EXPECT_EQ(narrow.resize(80, 24), ESC + "[1A" + ESC + "[1G" + ESC + "[J" + "abc> hello" + ESC + "[11G");
}

TEST(LineHistoryTest, AddKeepsOneEntryPerLineAndAtMostAHundred) {
  LineHistory history;
  history.add("a");
  history.add("b");
  // Adding a line that is already there moves it to the end instead of storing it twice.
  history.add("a");
  EXPECT_EQ(history.lines, (std::vector<std::string>{"b", "a"}));
  // The newline becomes a blank, so an entry stays a single line.
  history.add("multi\nline");
  EXPECT_EQ(history.lines.back(), "multi line");
  LineHistory full;
  for (int i = 0; i < 101; ++i) full.add("line" + std::to_string(i));
  ASSERT_EQ(full.lines.size(), 100u);
  // 101 different lines go in, so exactly the oldest, "line0", is dropped.
  EXPECT_EQ(full.lines.front(), "line1");
  EXPECT_EQ(full.lines.back(), "line100");
}
