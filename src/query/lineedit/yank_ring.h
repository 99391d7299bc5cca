#pragma once
// The texts cut from a line (at most kMaxTexts), newest first, for ^Y and
// Meta+y. Consecutive cuts join into one text in the order they stood.

#include <string>
#include <vector>

namespace Linenoise {

class YankRing {
 public:
  static constexpr std::size_t kMaxTexts = 10;
  enum Action { other = 0, cut = 1, yank = 2 };

  void addCut(const std::u32string& text, bool forward);
  // The text the next yank inserts; null when the ring is empty.
  const std::u32string* current() const;
  // Steps to the next older text (wrapping to the newest).
  const std::u32string* older();

  Action lastAction = other;
  std::size_t lastYankLength = 0;

 private:
  std::vector<std::u32string> m_Texts;  // newest first
  std::size_t m_Index = 0;
};

}  // namespace Linenoise
