/*
 * Turns terminal input bytes into key codes, one byte per call, by walking a small state machine.
 * High bytes gather until they decode as one UTF-8 character, and that character then goes to the
 * table selected by the bytes before it. The current table, the pending bytes and the modifiers
 * live in the object between calls, so a sequence may arrive split at any point. The output key
 * holds a result only when the call returns true.
 */
#include "query/lineedit/key_reader.h"

#include <string_view>

#include "query/lineedit/utf.h"

namespace Linenoise {

namespace {
// A to D end a cursor-key sequence alike, whichever introducer and
// modifiers came before them; 0 for any other character.
int32_t arrowKey(char32_t c) {
  switch (c) {
    case 'A':
      return Key::kUp;
    case 'B':
      return Key::kDown;
    case 'C':
      return Key::kRight;
    case 'D':
      return Key::kLeft;
    default:
      return 0;
  }
}
}  // namespace

void KeyReader::reset() {
  m_Table = Table::first;
  m_PendingCount = 0;
  m_Modifiers = 0;
  m_TildeKey = 0;
}

// Modifiers gathered along the sequence are merged here and then cleared, so they apply to one key
// only. An unknown key is reported bare, without them.
bool KeyReader::finish(int32_t code, int32_t& key) {
  key = code | m_Modifiers;
  if (code == Key::kUnknown) key = Key::kUnknown;
  m_Table = Table::first;
  m_Modifiers = 0;
  // Ctrl with a letter is that letter's control key.
  if ((key & Key::kCtrl) && !(key & Key::kSpecial)) {
    const int32_t base = key & ~(Key::kCtrl | Key::kMeta);
    if ((base >= 'a' && base <= 'z') || (base >= 'A' && base <= 'Z')) key = (key & Key::kMeta) | (base & 0x1F);
  }
  return true;
}

// An unrecognised sequence still counts as a completed key: the bell rings, and the caller
// receives kUnknown and true.
bool KeyReader::unknown(IO& io, int32_t& key) {
  io.write("\a");
  m_Modifiers = 0;
  return finish(Key::kUnknown, key);
}

// DEL (0x7F) and backspace (8) both come out as 8, so callers need to handle one code.
bool KeyReader::firstTable(char32_t c, int32_t& key) {
  if (c == 0x1B) {
    m_Table = Table::escape;
    return false;
  }
  return finish(c == 0x7F ? 8 : static_cast<int32_t>(c), key);
}

bool KeyReader::feed(uint8_t byte, IO& io, int32_t& key) {
  char32_t c = byte;
  if (byte < 0x80) {
    m_PendingCount = 0;  // an unfinished UTF-8 sequence is dropped
  } else {
    // A UTF-8 character has at most four bytes, so a fifth high byte clears the buffer and is
    // dropped with it.
    if (m_PendingCount == 4) {
      m_PendingCount = 0;
      return false;
    }
    m_Pending[m_PendingCount++] = byte;
    std::size_t used = 0;
    const std::string_view pending(reinterpret_cast<const char*>(m_Pending), static_cast<std::size_t>(m_PendingCount));
    // For C3 A9, the first byte returns here with the table unchanged; the second completes
    // U+00E9.
    if (decodeUtf8(pending, c, used) != Utf8Result::ok || used != pending.size()) return false;
    m_PendingCount = 0;
  }

  switch (m_Table) {
    case Table::first:
      return firstTable(c, key);
    case Table::escape:
      if (c == '[') {
        m_Table = Table::csi;
        return false;
      }
      if (c == 'O') {
        m_Table = Table::ss3;
        return false;
      }
      m_Modifiers |= Key::kMeta;
      // A repeated ESC stays in this table with Meta set, so ESC ESC [ A gives Meta with Up.
      if (c == 0x1B) return false;
      m_Table = Table::first;
      return firstTable(c, key);
    case Table::csi:
      if (const int32_t arrow = arrowKey(c)) return finish(arrow, key);
      switch (c) {
        case 'H':
          return finish(Key::kHome, key);
        case 'F':
          return finish(Key::kEnd, key);
        case '1':
          m_Table = Table::csi1;
          return false;
        case '3':
          m_TildeKey = Key::kDelete;
          break;
        case '4':
          m_TildeKey = Key::kEnd;
          break;
        case '5':
          m_TildeKey = Key::kPageUp;
          break;
        case '6':
          m_TildeKey = Key::kPageDown;
          break;
        case '7':
          m_TildeKey = Key::kHome;
          break;
        case '8':
          m_TildeKey = Key::kEnd;
          break;
        default:
          return unknown(io, key);
      }
      // The key chosen above waits in m_TildeKey and is delivered only if the next character is
      // '~'.
      m_Table = Table::csiTilde;
      return false;
    case Table::csiTilde:
      return c == '~' ? finish(m_TildeKey, key) : unknown(io, key);
    case Table::csi1:
      if (c == '~') return finish(Key::kHome, key);
      if (c == ';') {
        m_Table = Table::csi1Semicolon;
        return false;
      }
      return unknown(io, key);
    case Table::csi1Semicolon:
      if (c == '3' || c == '5') {
        // In ESC [ 1 ; 5 C, the 5 sets Ctrl here and the final C yields Ctrl with Right; a 3 would
        // give Meta.
        m_Modifiers |= c == '3' ? Key::kMeta : Key::kCtrl;
        m_Table = Table::csi1Modifier;
        return false;
      }
      return unknown(io, key);
    case Table::csi1Modifier:
      if (const int32_t arrow = arrowKey(c)) return finish(arrow, key);
      return unknown(io, key);
    case Table::ss3:
      if (const int32_t arrow = arrowKey(c)) return finish(arrow, key);
      switch (c) {
        case 'H':
          return finish(Key::kHome, key);
        case 'F':
          return finish(Key::kEnd, key);
        // After ESC O, lower-case a to d are the arrows with Ctrl already held.
        case 'a':
          return finish(Key::kCtrl | Key::kUp, key);
        case 'b':
          return finish(Key::kCtrl | Key::kDown, key);
        case 'c':
          return finish(Key::kCtrl | Key::kRight, key);
        case 'd':
          return finish(Key::kCtrl | Key::kLeft, key);
        default:
          return unknown(io, key);
      }
  }
  return false;
}

}  // namespace Linenoise
