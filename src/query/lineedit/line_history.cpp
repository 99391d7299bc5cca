/*
 * Keeps past lines oldest first, moves a repeated line to the end instead of storing it twice, and
 * shifts the remembered index whenever an erase moves the lines it counts.
 */
#include "query/lineedit/line_history.h"

#include <algorithm>

namespace Linenoise {

void LineHistory::add(std::string line) {
  std::replace(line.begin(), line.end(), '\n', ' ');
  const auto equal = std::find(lines.begin(), lines.end(), line);
  if (equal != lines.end()) {
    const int at = static_cast<int>(equal - lines.begin());
    lines.erase(equal);
    // The remembered line moves with its text.
    if (remembered == at) {
      // After the erase, size() is the index push_back will give the line: with 5 lines and
      // remembered 1, it becomes 4.
      remembered = static_cast<int>(lines.size());
    } else if (remembered > at) {
      --remembered;
    }
  } else if (lines.size() >= kMaxLines) {
    lines.erase(lines.begin());
    if (remembered != kNone) --remembered;
  }
  lines.push_back(std::move(line));
}

void LineHistory::removeLast() {
  if (!lines.empty()) lines.pop_back();
  if (position >= static_cast<int>(lines.size())) position = std::max(0, static_cast<int>(lines.size()) - 1);
}

}  // namespace Linenoise
