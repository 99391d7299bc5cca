#pragma once
// QuickLZ level 1 block codec (format 1.5, no streaming buffer), the
// compression of long command packets.
//
// A block is self-contained: the hash state is reset for every block, so no
// block refers into an earlier one. Each thread keeps its own compression and
// decompression state (thread_local), so the functions need no lock.
//
// Block layout: one flag byte (bit 0 compressed, bit 1 long header, bits 2-3
// level = 1, bit 6 always set), then the block size (header included) and
// the uncompressed size, as single bytes in the 3-byte short header (inputs
// under 216 bytes) or as 32-bit little-endian numbers in the 9-byte long one.

#include <cstddef>
#include <cstdint>

namespace quicklz {

// Room a destination buffer needs beyond the input size.
inline constexpr size_t kOverhead = 400;
// Inputs from this size on get the long header.
inline constexpr size_t kLongHeaderFrom = 216;

struct BlockHeader {
  bool compressed = false;
  uint32_t headerSize = 0;        // 3 or 9
  uint32_t blockSize = 0;         // header included
  uint32_t uncompressedSize = 0;
};

// Reads the header of a block of `available` bytes; false when even the
// header does not fit.
bool readHeader(const uint8_t* block, size_t available, BlockHeader& out);

// Compresses `size` bytes (1 .. 2^32-401) into `dst`, which must hold
// size + kOverhead bytes. Incompressible data is stored (bit 0 clear).
// Gives the block size, 0 for a size out of range.
size_t compress(const uint8_t* src, size_t size, uint8_t* dst);

// Decodes a block of `blockLength` bytes into `dst` (room for `dstCapacity`
// bytes). Gives the uncompressed size, or 0 when the block is rejected: its
// sizes disagree with `blockLength` or `dstCapacity`, decoding would read past
// the block or write past the announced size, or a copy refers before the
// start of the output.
size_t decompress(const uint8_t* block, size_t blockLength, uint8_t* dst, size_t dstCapacity);

}  // namespace quicklz
