/*
 * Hashes a buffer to 32 bits in stages: whole four-byte blocks are mixed into h1, then the one to
 * three bytes left over, then the length, and a final mix spreads the bits. Blocks are assembled
 * byte by byte, so neither host byte order nor buffer alignment affects the result.
 */
#include "common/crypt/murmur_hash3.h"

namespace {
constexpr uint32_t kServerSeed = 42;

constexpr uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Each step is reversible (xor-shift, odd multiplier), so different inputs never merge here.
constexpr uint32_t finalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

uint32_t loadLittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

uint32_t murmurHash3_x86_32(const void* data, int32_t length, uint32_t seed) {
  constexpr uint32_t c1 = 0xcc9e2d51U;
  constexpr uint32_t c2 = 0x1b873593U;
  // A negative length would walk memory before the buffer; treat it as empty.
  const uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const uint32_t blockCount = len / 4;

  uint32_t h1 = seed;
  for (uint32_t i = 0; i < blockCount; ++i) {
    uint32_t k1 = loadLittleEndian32(bytes + 4 * i);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 13);
    h1 = h1 * 5 + 0xe6546b64U;
  }

  const unsigned char* tail = bytes + 4 * blockCount;
  uint32_t k1 = 0;
  // With len 7, blockCount is 1 and tail starts at byte 4; case 3 takes byte 6 and falls through
  // to bytes 5 and 4.
  switch (len & 3) {
    case 3:
      k1 ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= tail[0];
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
  }

  h1 ^= len;
  return finalMix(h1);
}

void murmurHash3(const void* data, int32_t length, uint32_t* out) {
  *out = murmurHash3_x86_32(data, length, kServerSeed);
}
