#pragma once
// The command history of one terminal session, shared by all its lines: at
// most kMaxLines UTF-8 lines (the line being edited included), the current
// position, the position remembered after a recalled line was accepted (-2
// for none), and the recall mark (the text came from the history and has
// not been changed since).
//
// Threads: owned by one terminal and used on its strand.

#include <string>
#include <vector>

namespace Linenoise {

class LineHistory {
 public:
  static constexpr std::size_t kMaxLines = 100;
  static constexpr int kNone = -2;

  // Line feeds become blanks; an equal line moves to the newest place;
  // otherwise a full history drops its oldest line first.
  void add(std::string line);
  void removeLast();

  std::vector<std::string> lines;
  int position = 0;
  int remembered = kNone;
  bool recallMark = false;
};

}  // namespace Linenoise
