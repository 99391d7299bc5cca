// Encoding of an LZ block. At each position the encoder looks into the slot
// of the next three bytes, as the decoder will find it when it reads the
// item, and takes the longest run that position offers (greedy, one
// candidate); otherwise the byte goes out as a literal. The table is kept
// exactly as the decoder keeps it. When the compressed body would not come
// out smaller than the data, the data is stored instead.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/packet/lz_block.h"
#include "common/packet/lz_block_format.h"

namespace lzblock {

namespace {

// Number of equal bytes at `a` and `b`, up to `limit`.
uint32_t commonLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t length = 0;
  if constexpr (std::endian::native == std::endian::little) {
    while (length + 8 <= limit) {
      uint64_t x, y;
      std::memcpy(&x, a + length, 8);
      std::memcpy(&y, b + length, 8);
      if (x != y) return length + static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
      length += 8;
    }
  }
  while (length < limit && a[length] == b[length]) ++length;
  return length;
}

void writeLittle32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes items and their control words into a body of bounded size.
class BodyWriter {
 public:
  // Most bytes one item adds: a three-byte reference and the control word
  // that may follow it.
  static constexpr size_t kMostPerItem = 3 + kControlWordSize;

  BodyWriter(uint8_t* at, size_t capacity)
      : m_Begin(at), m_Control(at), m_At(at + kControlWordSize), m_End(at + capacity) {}

  // False when the next item might not fit.
  bool roomForItem() const { return static_cast<size_t>(m_End - m_At) >= kMostPerItem; }

  void literal(uint8_t value) {
    *m_At++ = value;
    endItem(false);
  }

  void reference(uint32_t slot, uint32_t length) {
    if (length <= kMaxShortMatch) {
      put16(slot << 4 | (length - 2));
    } else {
      put16(slot << 4);
      *m_At++ = static_cast<uint8_t>(length);
    }
    endItem(true);
  }

  // Closes the last control word; gives the body size.
  size_t finish() {
    writeLittle32(m_Control, m_Word | kControlWordEnd);
    return static_cast<size_t>(m_At - m_Begin);
  }

 private:
  void put16(uint32_t value) {
    m_At[0] = static_cast<uint8_t>(value);
    m_At[1] = static_cast<uint8_t>(value >> 8);
    m_At += 2;
  }

  void endItem(bool reference) {
    if (reference) m_Word |= 1u << m_Items;
    if (++m_Items < kItemsPerControlWord) return;
    // A full word is followed by the next one, whether or not items follow.
    writeLittle32(m_Control, m_Word | kControlWordEnd);
    m_Control = m_At;
    m_At += kControlWordSize;
    m_Word = 0;
    m_Items = 0;
  }

  uint8_t* const m_Begin;
  uint8_t* m_Control;  // where the current control word goes
  uint8_t* m_At;
  uint8_t* const m_End;
  uint32_t m_Word = 0;
  uint32_t m_Items = 0;
};

// Gives the body size, or 0 when the body would not be smaller than `size`.
size_t encodeBody(const uint8_t* src, uint32_t size, uint8_t* body) {
  if (size <= kLastMatchStartFromEnd + 1) return 0;  // all literals: never smaller
  BodyWriter out(body, size);
  PositionTable table;
  const uint32_t tailFrom = size - kLastMatchStartFromEnd;
  uint32_t at = 0;
  while (at < tailFrom) {
    if (!out.roomForItem()) return 0;
    const uint32_t slot = slotOf(src + at);
    const uint32_t from = table.at(slot);
    uint32_t length = 0;
    if (from != PositionTable::kEmpty) {
      const uint32_t longest = std::min(kMaxMatch, size - kLiteralTailEnd - at);
      length = commonLength(src + from, src + at, longest);
    }
    if (length >= kMinMatch) {
      out.reference(slot, length);
      table.bringUpTo(src, at);
      at += length;
      table.skipThrough(at - 1);
    } else {
      out.literal(src[at++]);
      if (at >= 3) table.bringUpTo(src, at - 3);
    }
  }
  for (; at < size; ++at) {
    if (!out.roomForItem()) return 0;
    out.literal(src[at]);
  }
  const size_t bodySize = out.finish();
  return bodySize < size ? bodySize : 0;
}

}  // namespace

size_t compress(const uint8_t* src, size_t size, uint8_t* dst) {
  if (size == 0 || size > kMaxInputSize) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  const size_t headerSize = headerSizeFor(n);
  // The body gets the room of the stored data: a body that needs more is
  // given up for the stored form.
  const size_t bodySize = encodeBody(src, n, dst + headerSize);
  if (bodySize != 0) {
    writeHeader(dst, true, static_cast<uint32_t>(headerSize + bodySize), n);
    return headerSize + bodySize;
  }
  writeHeader(dst, false, static_cast<uint32_t>(headerSize + n), n);
  std::memcpy(dst + headerSize, src, n);
  return headerSize + n;
}

}  // namespace lzblock
