/*
 * Collects cut texts newest first and steps through them by index; whether a cut joins the one
 * before depends on lastAction, which callers set.
 */
#include "query/lineedit/yank_ring.h"

namespace Linenoise {

void YankRing::addCut(const std::u32string& text, bool forward) {
  if (text.empty()) return;
  if (lastAction == cut && !m_Texts.empty()) {
    m_Texts.front() = forward ? m_Texts.front() + text : text + m_Texts.front();
  } else {
    if (m_Texts.size() == kMaxTexts) m_Texts.pop_back();
    m_Texts.insert(m_Texts.begin(), text);
  }
  m_Index = 0;
}

const std::u32string* YankRing::current() const { return m_Texts.empty() ? nullptr : &m_Texts[m_Index]; }

const std::u32string* YankRing::older() {
  if (m_Texts.empty()) return nullptr;
  // With 3 texts the index goes 0, 1, 2, 0.
  m_Index = (m_Index + 1) % m_Texts.size();
  return &m_Texts[m_Index];
}

}  // namespace Linenoise
