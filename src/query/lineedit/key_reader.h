#pragma once
// Turns input bytes into keys: UTF-8 characters, control keys, and the
// escape sequences of common terminal emulators (arrows, Home, End, Delete,
// Page up/down, with Ctrl or Meta).
//
// Threads: one reader per edited line, used by one caller at a time.

#include <cstdint>

#include "query/lineedit/editor_io.h"

namespace Linenoise {

// A character is its code point; control keys are 1..31; special keys and
// modifiers are the bits below. -1 is an unknown sequence, 0 the resize
// signal.
namespace Key {
constexpr int32_t kSpecial = 0x10000000;
constexpr int32_t kUp = kSpecial | 0x200000;
constexpr int32_t kDown = kSpecial | 0x400000;
constexpr int32_t kRight = kSpecial | 0x600000;
constexpr int32_t kLeft = kSpecial | 0x800000;
constexpr int32_t kHome = kSpecial | 0xA00000;
constexpr int32_t kEnd = kSpecial | 0xC00000;
constexpr int32_t kDelete = kSpecial | 0xE00000;
constexpr int32_t kPageUp = kSpecial | 0x1000000;
constexpr int32_t kPageDown = kSpecial | 0x1200000;
constexpr int32_t kCtrl = 0x20000000;
constexpr int32_t kMeta = 0x40000000;
constexpr int32_t kUnknown = -1;
constexpr int32_t kResize = 0;
constexpr int32_t control(char letter) { return letter & 0x1F; }
}  // namespace Key

class KeyReader {
 public:
  // True when `byte` finished a key (put in `key`). An unknown sequence
  // finishes key -1 and writes a bell.
  bool feed(uint8_t byte, IO& io, int32_t& key);
  void reset();

 private:
  enum class Table { first, escape, csi, csi1, csi1Semicolon, csi1Modifier, csiTilde, ss3 };

  bool finish(int32_t code, int32_t& key);
  bool unknown(IO& io, int32_t& key);
  bool firstTable(char32_t c, int32_t& key);

  Table m_Table = Table::first;
  uint8_t m_Pending[4]{};
  int m_PendingCount = 0;
  int32_t m_Modifiers = 0;
  int32_t m_TildeKey = 0;  // the key a "~" finishes in csiTilde
};

}  // namespace Linenoise
