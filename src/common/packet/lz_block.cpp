// Header of an LZ block: the flag byte and the two sizes, one byte each in
// the short form, 32-bit little-endian in the long one.
#include "common/packet/lz_block.h"

#include "common/packet/lz_block_format.h"

namespace lzblock {

namespace {
// Assembled byte by byte, so `at` needs no alignment and the host's byte order does not matter:
// the bytes 2C 01 00 00 give 300.
uint32_t readLittle32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

void writeLittle32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
}  // namespace

// Checks each length before the bytes it covers are read, and leaves `out` untouched on false. The
// sizes are passed on as announced; decompress compares them with the real block and buffer
// lengths.
bool readHeader(const uint8_t* block, size_t available, BlockHeader& out) {
  if (available < 1) return false;
  const uint8_t flags = block[0];
  if ((flags & kLevelMask) != kLevelOne) return false;
  const bool longHeader = (flags & kFlagLongHeader) != 0;
  const size_t headerSize = longHeader ? kLongHeaderSize : kShortHeaderSize;
  if (available < headerSize) return false;
  out.compressed = (flags & kFlagCompressed) != 0;
  out.headerSize = static_cast<uint32_t>(headerSize);
  if (longHeader) {
    out.blockSize = readLittle32(block + 1);
    out.uncompressedSize = readLittle32(block + 5);
  } else {
    out.blockSize = block[1];
    out.uncompressedSize = block[2];
  }
  return true;
}

// Takes the form from the uncompressed size alone, as headerSizeFor does, so the body already
// placed behind the header lines up. A compressed block of 300 bytes gets the flag byte 0x47 and
// the long header.
size_t writeHeader(uint8_t* dst, bool compressed, uint32_t blockSize, uint32_t uncompressedSize) {
  const bool longHeader = uncompressedSize >= kLongHeaderFrom;
  dst[0] = static_cast<uint8_t>(kLevelOne | kFlagAlwaysSet | (compressed ? kFlagCompressed : 0) |
                                (longHeader ? kFlagLongHeader : 0));
  if (!longHeader) {
    // One byte is enough: the short form carries at most 215 bytes of data, so even a stored block
    // is no larger than 218.
    dst[1] = static_cast<uint8_t>(blockSize);
    dst[2] = static_cast<uint8_t>(uncompressedSize);
    return kShortHeaderSize;
  }
  writeLittle32(dst + 1, blockSize);
  writeLittle32(dst + 5, uncompressedSize);
  return kLongHeaderSize;
}

}  // namespace lzblock
