#pragma once
// The permission-hint flags last sent to one client, per client id or per
// channel id; 0 stands for "nothing sent", and setting 0 forgets the id.
//
// A client is told the hints of every client it sees, so with n clients in
// view there are n entries per client. Nearly all of them hold the same
// value (what this client may do to an ordinary client), so that common
// value is kept once with a bitmap of the ids holding it: one bit per id.
// The bitmap is a sorted list of 64-id blocks, as ids are handed out in
// sequence and cluster. Ids with another value are kept in a sorted list of
// their own; when that list outgrows the ids holding the common value (and
// has doubled since the last look), the most frequent value becomes the
// common one.
//
// Threads: none of its own; the owner's lock (the virtual server's) guards it.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <typename Id>
class SentHintFlags {
 public:
  // The flags last sent for `id`, 0 when none were.
  uint32_t get(Id id) const;
  // Records `flags` as sent for `id`; 0 forgets it.
  void set(Id id, uint32_t flags);
  void erase(Id id) { set(id, 0); }
  void clear();
  bool empty() const { return m_commonCount == 0 && m_others.empty(); }
  // Ids with a value other than 0.
  size_t size() const { return m_commonCount + m_others.size(); }
  // Calls `visit(id, flags)` for each id with a value, the common ones first.
  template <typename Visit>
  void forEach(Visit visit) const {
    for (const Block& block : m_blocks) {
      for (uint64_t bits = block.bits; bits != 0; bits &= bits - 1)
        visit(static_cast<Id>(block.first + static_cast<Id>(__builtin_ctzll(bits))), m_common);
    }
    for (const auto& [id, flags] : m_others) visit(id, flags);
  }

 private:
  struct Block {
    Id first;       // a multiple of 64
    uint64_t bits;  // bit i: id first + i holds the common value; never 0
  };
  using Other = std::pair<Id, uint32_t>;

  bool hasCommon(Id id) const;
  // True when the bit was set.
  bool clearCommon(Id id);
  void addCommon(Id id);
  // True when `id` had its own value.
  bool eraseOther(Id id);
  void addOther(Id id, uint32_t flags);
  // Makes the most frequent value the common one.
  void rebalance();

  uint32_t m_common = 0;        // 0 while no id holds it
  uint32_t m_commonCount = 0;   // ids holding m_common
  uint32_t m_rebalanceAt = 0;   // size of m_others that calls for the next look
  std::vector<Block> m_blocks;  // sorted by first
  std::vector<Other> m_others;  // sorted by id; values other than 0 and m_common
};

extern template class SentHintFlags<uint16_t>;
extern template class SentHintFlags<uint64_t>;
