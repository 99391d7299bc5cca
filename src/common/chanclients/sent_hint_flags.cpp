// Sent permission-hint flags; see sent_hint_flags.h.

#include "common/chanclients/sent_hint_flags.h"

#include <algorithm>
#include <map>

namespace {

// Ids are grouped in blocks of 64 named by their lowest id: 130 belongs to block 128.
template <typename Id>
Id blockOf(Id id) {
  return static_cast<Id>(id & ~Id{63});
}

// The id's place in its block: 130 gives bit 2. The shifted 1 must be 64 bits wide, as the shift
// goes up to 63.
template <typename Id>
uint64_t bitOf(Id id) {
  return uint64_t{1} << (id & Id{63});
}

}  // namespace

// 0 means the id has no entry, since set never stores a 0.
template <typename Id>
uint32_t SentHintFlags<Id>::get(Id id) const {
  if (hasCommon(id)) return m_common;
  const auto it = std::lower_bound(m_others.begin(), m_others.end(), id,
                                   [](const Other& other, Id key) { return other.first < key; });
  return it != m_others.end() && it->first == id ? it->second : 0;
}

// First takes the id out of wherever it is, so it is never both in a block and in m_others; flags
// of 0 stop there. From empty, set(5, 3) makes 3 the common value and set(6, 1) goes to m_others.
// Then set(5, 1) leaves 3 without a holder, so 1 becomes common, 6 moves over and 5 joins it.
template <typename Id>
void SentHintFlags<Id>::set(Id id, uint32_t flags) {
  if (!clearCommon(id)) eraseOther(id);
  if (flags == 0) return;
  if (m_commonCount == 0 && flags != m_common) {
    // No id holds the old common value any more: this one takes its place,
    // with the ids that already hold it.
    m_common = flags;
    // The predicate moves matching ids over while dropping them. This works because addCommon does
    // not touch m_others.
    const auto kept = std::remove_if(m_others.begin(), m_others.end(), [this](const Other& other) {
      if (other.second != m_common) return false;
      addCommon(other.first);
      return true;
    });
    m_others.erase(kept, m_others.end());
  }
  if (flags == m_common) {
    addCommon(id);
    return;
  }
  addOther(id, flags);
  // The list has at least doubled since the last look, so the cost of a look
  // spreads over the entries added meanwhile.
  if (m_others.size() > m_commonCount + 16 && m_others.size() >= m_rebalanceAt) rebalance();
}

// Swapping with an empty vector gives the memory back, which vector::clear would not.
template <typename Id>
void SentHintFlags<Id>::clear() {
  m_common = 0;
  m_commonCount = 0;
  m_rebalanceAt = 0;
  std::vector<Block>().swap(m_blocks);
  std::vector<Other>().swap(m_others);
}

template <typename Id>
bool SentHintFlags<Id>::hasCommon(Id id) const {
  const Id first = blockOf(id);
  const auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), first,
                                   [](const Block& block, Id key) { return block.first < key; });
  return it != m_blocks.end() && it->first == first && (it->bits & bitOf(id)) != 0;
}

// m_common keeps its value when the last holder goes; set sees from the zero count that it may be
// replaced.
template <typename Id>
bool SentHintFlags<Id>::clearCommon(Id id) {
  const Id first = blockOf(id);
  const auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), first,
                                   [](const Block& block, Id key) { return block.first < key; });
  if (it == m_blocks.end() || it->first != first || (it->bits & bitOf(id)) == 0) return false;
  it->bits &= ~bitOf(id);
  if (it->bits == 0) m_blocks.erase(it);
  if (--m_commonCount == 0) std::vector<Block>().swap(m_blocks);
  return true;
}

// The id must not be in a block yet, or m_commonCount would count it twice.
template <typename Id>
void SentHintFlags<Id>::addCommon(Id id) {
  const Id first = blockOf(id);
  auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), first,
                             [](const Block& block, Id key) { return block.first < key; });
  if (it == m_blocks.end() || it->first != first) it = m_blocks.insert(it, Block{first, 0});
  it->bits |= bitOf(id);
  ++m_commonCount;
}

template <typename Id>
bool SentHintFlags<Id>::eraseOther(Id id) {
  const auto it = std::lower_bound(m_others.begin(), m_others.end(), id,
                                   [](const Other& other, Id key) { return other.first < key; });
  if (it == m_others.end() || it->first != id) return false;
  m_others.erase(it);
  if (m_others.empty()) std::vector<Other>().swap(m_others);
  return true;
}

// The id must be absent from m_others, or it would be listed twice.
template <typename Id>
void SentHintFlags<Id>::addOther(Id id, uint32_t flags) {
  const auto it = std::lower_bound(m_others.begin(), m_others.end(), id,
                                   [](const Other& other, Id key) { return other.first < key; });
  m_others.insert(it, Other{id, flags});
}

// Makes the most frequent value in m_others the common one if it has more holders than the present
// one. With 10 ids at the common value 1 and 27 others, 20 of them at 2, the value 2 wins:
// m_others shrinks to 10 + 7 = 17 entries, and the next look waits for 34. m_others must not be
// empty, as `most` is dereferenced.
template <typename Id>
void SentHintFlags<Id>::rebalance() {
  std::map<uint32_t, size_t> counts;
  for (const Other& other : m_others) ++counts[other.second];
  const auto most =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most->second <= m_commonCount) {
    m_rebalanceAt = static_cast<uint32_t>(2 * m_others.size());
    return;
  }
  std::vector<Other> all;
  all.reserve(size());
  forEach([&all](Id id, uint32_t flags) { all.emplace_back(id, flags); });
  const uint32_t common = most->first;
  clear();
  m_common = common;
  // Sorted by id, so m_others can be filled with push_back and still suit the binary searches.
  std::sort(all.begin(), all.end());
  for (const Other& entry : all) {
    if (entry.second == m_common) {
      addCommon(entry.first);
    } else {
      m_others.push_back(entry);  // still in id order
    }
  }
  m_others.shrink_to_fit();
  m_rebalanceAt = static_cast<uint32_t>(2 * m_others.size());
}

// The template bodies are in this source file, so each id type in use needs its own instantiation
// here.
template class SentHintFlags<uint16_t>;
template class SentHintFlags<uint64_t>;
