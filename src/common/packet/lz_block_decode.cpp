// Decoding of an LZ block. The decoder keeps the position table exactly as
// the encoder did, so every back-reference finds its source in the slot it
// names; anything a hostile block can say (an empty slot, a length that runs
// past the announced size, a body cut short or too long) ends in a refusal
// before a byte is read or written outside the buffers.
#include <cstring>

#include "common/packet/lz_block.h"
#include "common/packet/lz_block_format.h"

namespace lzblock {

namespace {

class BodyReader {
 public:
  BodyReader(const uint8_t* at, size_t size) : m_At(at), m_End(at + size) {}

  size_t left() const { return static_cast<size_t>(m_End - m_At); }
  // The callers check left() first.
  uint8_t byte() { return *m_At++; }
  uint32_t little16() {
    const uint32_t value = static_cast<uint32_t>(m_At[0]) | static_cast<uint32_t>(m_At[1]) << 8;
    m_At += 2;
    return value;
  }
  uint32_t little32() {
    const uint32_t value = little16();
    return value | little16() << 16;
  }

 private:
  const uint8_t* m_At;
  const uint8_t* const m_End;
};

// Hands out the control bit of each item, reading a new control word every
// kItemsPerControlWord items. Bit 31 of a word only closes it and is ignored.
class ControlBits {
 public:
  explicit ControlBits(BodyReader& body) : m_Body(body) {}

  // False when the body ends where a control word is due.
  bool next(bool& reference) {
    if (m_Left == 0) {
      if (m_Body.left() < kControlWordSize) return false;
      m_Word = m_Body.little32();
      m_Left = kItemsPerControlWord;
    }
    reference = (m_Word & 1) != 0;
    m_Word >>= 1;
    --m_Left;
    return true;
  }

  // True when the items of the current word are used up, so that a writer
  // has already put the next word after the last item.
  bool wordUsedUp() const { return m_Left == 0; }

 private:
  BodyReader& m_Body;
  uint32_t m_Word = 0;
  uint32_t m_Left = 0;
};

// Copies `length` bytes from position `from` to `to` of `out`, one byte at a
// time where the two overlap so that a short source repeats as a run.
void copyWithin(uint8_t* out, uint32_t from, uint32_t to, uint32_t length) {
  if (to - from >= length) {
    std::memcpy(out + to, out + from, length);
    return;
  }
  for (uint32_t i = 0; i < length; ++i) out[to + i] = out[from + i];
}

bool decodeBody(BodyReader& body, uint8_t* out, uint32_t size) {
  PositionTable table;
  ControlBits control(body);
  const uint32_t tailFrom = size > kLastMatchStartFromEnd ? size - kLastMatchStartFromEnd : 0;
  uint32_t done = 0;
  bool reference = false;

  // Until the tail: literals and back-references, the table brought along.
  while (true) {
    if (done == size) return true;
    if (!control.next(reference)) return false;
    if (!reference) {
      if (done >= tailFrom) break;
      if (body.left() < 1) return false;
      out[done++] = body.byte();
      if (done >= 3) table.bringUpTo(out, done - 3);
      continue;
    }
    if (body.left() < 2) return false;
    const uint32_t code = body.little16();
    const uint32_t from = table.at(code >> 4);
    uint32_t length = code & 0x0f;
    if (length == 0) {
      if (body.left() < 1) return false;
      length = body.byte();
      if (length < kMinMatch) return false;
    } else {
      length += 2;
    }
    // A filled slot always holds a position before `done`.
    if (from == PositionTable::kEmpty || length > size - done) return false;
    copyWithin(out, from, done, length);
    table.bringUpTo(out, done);
    done += length;
    table.skipThrough(done - 1);
  }

  // The tail: every remaining byte is a literal whatever its control bit
  // says; the bit of the first one has been taken already.
  while (true) {
    if (body.left() < 1) return false;
    out[done++] = body.byte();
    if (done == size) return true;
    if (!control.next(reference)) return false;
  }
}

}  // namespace

size_t decompress(const uint8_t* block, size_t blockLength, uint8_t* dst, size_t dstCapacity) {
  BlockHeader header;
  if (!readHeader(block, blockLength, header) || header.blockSize != blockLength) return 0;
  const uint32_t size = header.uncompressedSize;
  if (size == 0 || size > dstCapacity) return 0;
  BodyReader body(block + header.headerSize, blockLength - header.headerSize);
  if (!header.compressed) {
    if (body.left() != size) return 0;
    std::memcpy(dst, block + header.headerSize, size);
    return size;
  }
  return decodeBody(body, dst, size) ? size : 0;
}

}  // namespace lzblock
