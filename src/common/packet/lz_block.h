#pragma once
// The level-1 LZ block that long command packets are compressed into.
//
// A block is self-contained: the position table both sides keep starts empty
// for every block, so no block refers into an earlier one. The functions keep
// their state on the stack and need no lock.
//
// Block layout: one flag byte (bit 0 compressed, bit 1 long header, bits 2-3
// level = 1, bit 6 always set), then the block size (header included) and
// the uncompressed size, as single bytes in the 3-byte short header (inputs
// under 216 bytes) or as 32-bit little-endian numbers in the 9-byte long one.
// A compressed body is a run of literal bytes and back-references into the
// output, introduced by 32-bit control words (lz_block_table.h holds the
// table the back-references name).

#include <cstddef>
#include <cstdint>

namespace lzblock {

inline constexpr size_t kShortHeaderSize = 3;
inline constexpr size_t kLongHeaderSize = 9;
// Room a destination buffer needs beyond the input size: the encoder never
// writes more than a stored block (the long header and the data).
inline constexpr size_t kOverhead = kLongHeaderSize;
// Inputs from this size on get the long header.
inline constexpr size_t kLongHeaderFrom = 216;
// Largest input a block can carry: its block size still fits 32 bits.
inline constexpr size_t kMaxInputSize = UINT32_MAX - kLongHeaderSize;

struct BlockHeader {
  bool compressed = false;
  uint32_t headerSize = 0;  // 3 or 9
  uint32_t blockSize = 0;   // header included
  uint32_t uncompressedSize = 0;
};

// Reads the header of a block of `available` bytes; false when even the
// header does not fit or the flags name another level than 1.
bool readHeader(const uint8_t* block, size_t available, BlockHeader& out);

// Compresses `size` bytes (1 .. kMaxInputSize) into `dst`, which must hold
// size + kOverhead bytes. Data that does not get smaller is stored (bit 0
// clear). Gives the block size, 0 for a size out of range.
size_t compress(const uint8_t* src, size_t size, uint8_t* dst);

// Decodes a block of `blockLength` bytes into `dst` (room for `dstCapacity`
// bytes). Gives the uncompressed size, or 0 when the block is refused: its
// sizes disagree with `blockLength` or `dstCapacity`, its body ends early,
// or a back-reference names an empty slot, carries a length below 3 or would
// write past the announced size. Never reads or writes outside the buffers.
size_t decompress(const uint8_t* block, size_t blockLength, uint8_t* dst, size_t dstCapacity);

}  // namespace lzblock
