#pragma once
// What the encoder and the decoder of an LZ block share: the flag bits, the
// item layout and the position table.
//
// The position table of a block is kept the same way by the encoder and
// the decoder so that a back-reference names a slot instead of an offset.
//
// Each of the 4096 slots is empty or holds an output position; the slot of a
// position comes from the three bytes starting there. The table is brought
// forward position by position as output is produced; positions inside a
// back-reference after its first are skipped. One table serves one block and
// lives on the stack of the call that codes it.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/packet/lz_block.h"

namespace lzblock {

inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagLongHeader = 0x02;
inline constexpr uint8_t kLevelMask = 0x0c;
inline constexpr uint8_t kLevelOne = 0x04;
inline constexpr uint8_t kFlagAlwaysSet = 0x40;

// Writes the header of a block (its form chosen by the uncompressed size)
// and gives its size.
size_t writeHeader(uint8_t* dst, bool compressed, uint32_t blockSize, uint32_t uncompressedSize);
inline size_t headerSizeFor(size_t uncompressedSize) {
  return uncompressedSize >= kLongHeaderFrom ? kLongHeaderSize : kShortHeaderSize;
}

inline constexpr uint32_t kSlotCount = 4096;
static_assert(std::has_single_bit(kSlotCount), "slotOf masks the hash with kSlotCount - 1");
inline constexpr uint32_t kItemsPerControlWord = 31;
inline constexpr uint32_t kControlWordEnd = 0x80000000u;
static_assert(kControlWordEnd == 1u << kItemsPerControlWord, "the end bit sits above the item bits");
inline constexpr uint32_t kControlWordSize = 4;
inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxShortMatch = 17;  // longest length the two-byte form carries
inline constexpr uint32_t kMaxMatch = 255;
// No back-reference starts past `size - kLastMatchStartFromEnd`, none reaches
// into the last kLiteralTailEnd bytes, and from `size - kLastMatchStartFromEnd`
// on a literal starts the tail in which every byte is a literal.
inline constexpr uint32_t kLastMatchStartFromEnd = 11;
inline constexpr uint32_t kLiteralTailEnd = 4;

inline uint32_t slotOf(const uint8_t* at) {
  const uint32_t v =
      static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16;
  return ((v >> 12) ^ v) & (kSlotCount - 1);
}

class PositionTable {
 public:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  PositionTable() { m_Slots.fill(kEmpty); }

  uint32_t at(uint32_t slot) const { return m_Slots[slot]; }

  // Stores every position from the first not yet handled up to and including
  // `last`, each in the slot of the three bytes of `data` starting there; the
  // caller guarantees those bytes exist. Nothing when `last` is behind.
  void bringUpTo(const uint8_t* data, uint32_t last) {
    for (; m_Next <= last; ++m_Next) m_Slots[slotOf(data + m_Next)] = m_Next;
  }

  // After a back-reference: the positions up to `last` count as handled
  // without being stored.
  void skipThrough(uint32_t last) { m_Next = last + 1; }

 private:
  std::array<uint32_t, kSlotCount> m_Slots;
  uint32_t m_Next = 0;  // first position not yet brought into the table
};

}  // namespace lzblock
