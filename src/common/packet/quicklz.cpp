/*
 * Packs a byte block into literals and back-references, and unpacks it again. compress has
 * compressCore produce the body and then writes the header, or stores the input unchanged when the
 * core gives 0; decompress checks the header before decompressCore runs. A match names a 12-bit
 * hash instead of a distance, and the decoder rebuilds the hash table from its own output, so a
 * change to which positions one core hashes for matches needs the matching change in the other.
 */
#include "common/packet/quicklz.h"

#include <array>
#include <cstring>

namespace quicklz {
namespace {

constexpr uint32_t kHashValues = 4096;
constexpr size_t kMinOffset = 2;
constexpr size_t kUnconditionalMatchLen = 6;
constexpr size_t kUncompressedEnd = 4;
constexpr size_t kControlWordLength = 4;
constexpr uint8_t kLevelBits = 1 << 2;
constexpr uint8_t kAlwaysSet = 1 << 6;

// Positions are stored plus one so that 0 means "no entry".
struct CompressState {
  struct Entry {
    uint32_t position;
    uint32_t cache;  // the three bytes last seen at that hash
  };
  std::array<Entry, kHashValues> hash;
};

struct DecompressState {
  std::array<uint32_t, kHashValues> position;
};

thread_local CompressState t_compress;
thread_local DecompressState t_decompress;

inline uint32_t read3(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }
inline uint32_t read4(const uint8_t* p) { return read3(p) | (uint32_t{p[3]} << 24); }
inline void write4(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Folds 24 bits into 12 by xoring the halves: the bytes 61 62 63 (hex) read as 0x636261, and 0x636
// ^ 0x261 gives slot 0x457.
inline uint32_t hashOf(uint32_t three) { return ((three >> 12) ^ three) & (kHashValues - 1); }

// True when p[1..n] all equal p[0].
inline bool sameRun(const uint8_t* p, size_t n) {
  while (n > 0 && p[n] == p[0]) --n;
  return n == 0;
}

// Gives the size of the compressed body, or 0 when it would not pay.
size_t compressCore(const uint8_t* source, size_t size, uint8_t* destination, CompressState& state) {
  const size_t last = size - 1;
  const uint8_t* src = source;
  uint8_t* controlWord = destination;
  uint8_t* dst = destination + kControlWordLength;
  // The top bit is a marker that moves down one place per token. After 31 tokens it reaches bit 0
  // and the word is full; the final shift then puts the first token's flag in bit 0, and bit 31 is
  // set as the marker that tells the decoder where the word ends.
  uint32_t control = 1u << 31;
  size_t literals = 0;
  // Matches may start only this far from the end, so a block always ends in literals.
  const bool anyMatchRoom = size > kUnconditionalMatchLen + kUncompressedEnd;
  const size_t lastMatchStart = anyMatchRoom ? last - kUnconditionalMatchLen - kUncompressedEnd : 0;

  while (anyMatchRoom && static_cast<size_t>(src - source) <= lastMatchStart) {
    if ((control & 1) == 1) {
      const size_t done = static_cast<size_t>(src - source);
      // Past the halfway point the attempt is dropped unless it has saved about 1/32: with 640 of
      // 1000 bytes read, more than 620 bytes of output gives up.
      if (done > (size >> 1) && static_cast<size_t>(dst - destination) > done - (done >> 5)) return 0;
      write4(controlWord, (control >> 1) | (1u << 31));
      controlWord = dst;
      dst += kControlWordLength;
      control = 1u << 31;
    }
    const uint32_t fetch = read3(src);
    const uint32_t hash = hashOf(fetch);
    // The old slot must be compared and read before it is overwritten, otherwise the position
    // would match itself.
    const bool sameThree = state.hash[hash].cache == fetch;
    state.hash[hash].cache = fetch;
    const uint32_t stored = state.hash[hash].position;
    const size_t here = static_cast<size_t>(src - source);
    state.hash[hash].position = static_cast<uint32_t>(here + 1);

    const uint8_t* o = stored != 0 ? source + (stored - 1) : nullptr;
    // After literals the decoder has hashed only up to three bytes behind its output, so it cannot
    // look up a distance of 1 or 2. Distance 1 is still taken inside seven equal bytes after three
    // literals: the decoder then finds the position three back, which yields the same bytes.
    const bool usable = o != nullptr && sameThree &&
                        (static_cast<size_t>(src - o) > kMinOffset ||
                         (src == o + 1 && literals >= 3 && here > 3 && sameRun(src - 3, 6)));
    if (usable) {
      control = (control >> 1) | (1u << 31);
      const uint32_t token = hash << 4;
      if (o[3] != src[3]) {
        const uint32_t v = token | 1;  // three bytes
        dst[0] = static_cast<uint8_t>(v);
        dst[1] = static_cast<uint8_t>(v >> 8);
        src += 3;
        dst += 2;
      } else {
        const uint8_t* start = src;
        src += 4;
        if (o[src - start] == *src) {
          ++src;
          if (o[src - start] == *src) {
            // src is five past the match start here. The cap leaves four bytes for literals: with
            // size 100 and a match from 50, q is 99 - 4 - 50 + 1 = 46, so the match ends before
            // 96.
            const size_t q = last - kUncompressedEnd - static_cast<size_t>((src - 5) - source) + 1;
            const size_t remaining = q > 255 ? 255 : q;
            ++src;
            while (o[src - start] == *src && static_cast<size_t>(src - start) < remaining) ++src;
          }
        }
        const size_t matchLength = static_cast<size_t>(src - start);
        // Lengths up to 17 fit the low four bits as length minus 2 (17 gives 15); from 18 on those
        // bits stay 0 and a third byte holds the length.
        if (matchLength < 18) {
          const uint32_t v = token | static_cast<uint32_t>(matchLength - 2);
          dst[0] = static_cast<uint8_t>(v);
          dst[1] = static_cast<uint8_t>(v >> 8);
          dst += 2;
        } else {
          dst[0] = static_cast<uint8_t>(token);
          dst[1] = static_cast<uint8_t>(token >> 8);
          dst[2] = static_cast<uint8_t>(matchLength);
          dst += 3;
        }
      }
      literals = 0;
    } else {
      ++literals;
      *dst++ = *src++;
      control >>= 1;
    }
  }
  while (static_cast<size_t>(src - source) <= last) {
    if ((control & 1) == 1) {
      write4(controlWord, (control >> 1) | (1u << 31));
      controlWord = dst;
      dst += kControlWordLength;
      control = 1u << 31;
    }
    const size_t here = static_cast<size_t>(src - source);
    if (last >= 3 && here <= last - 3) {
      const uint32_t fetch = read3(src);
      const uint32_t hash = hashOf(fetch);
      state.hash[hash].position = static_cast<uint32_t>(here + 1);
      state.hash[hash].cache = fetch;
    }
    *dst++ = *src++;
    control >>= 1;
  }
  while ((control & 1) != 1) control >>= 1;
  // A partly filled word has been slid down to the layout of a full one, with 0 for the flags that
  // have no token.
  write4(controlWord, (control >> 1) | (1u << 31));
  const size_t produced = static_cast<size_t>(dst - destination);
  // A one-byte input makes 4 + 1 = 5 bytes and gets four zeros, because the decoder wants four
  // readable bytes after the control word.
  if (produced >= 9) return produced;
  std::memset(dst, 0, 9 - produced);  // bodies are at least 9 bytes long
  return 9;
}

size_t decompressCore(const uint8_t* body, size_t bodyLength, uint8_t* out, size_t size, DecompressState& state) {
  const uint8_t* src = body;
  const uint8_t* const sourceEnd = body + bodyLength;  // one past the last byte
  uint8_t* dst = out;
  const size_t lastOut = size - 1;
  // Literal runs are copied four at a time while this far from the end.
  const size_t lastMatchStart =
      size > kUnconditionalMatchLen + kUncompressedEnd ? lastOut - kUnconditionalMatchLen - kUncompressedEnd : 0;
  size_t lastHashed = 0;  // positions below this are hashed
  uint32_t control = 1;

  auto hashUpTo = [&](size_t upTo) {  // hash positions [lastHashed, upTo]
    for (; lastHashed <= upTo; ++lastHashed) {
      state.position[hashOf(read3(out + lastHashed))] = static_cast<uint32_t>(lastHashed + 1);
    }
  };

  for (;;) {
    if (control == 1) {
      if (sourceEnd - src < static_cast<ptrdiff_t>(kControlWordLength)) return 0;
      control = read4(src);
      src += kControlWordLength;
    }
    if (sourceEnd - src < 4) return 0;
    const size_t here = static_cast<size_t>(dst - out);

    if ((control & 1) == 1) {
      control >>= 1;
      const uint32_t fetch = read4(src);
      const uint32_t hash = (fetch >> 4) & 0xfff;
      size_t matchLength;
      if ((fetch & 0xf) != 0) {
        matchLength = (fetch & 0xf) + 2;
        src += 2;
      } else {
        matchLength = src[2];
        src += 3;
      }
      const uint32_t stored = state.position[hash];
      // here is tested before 3 is taken from it, since the unsigned difference would wrap. A
      // source must start at least three bytes back.
      if (stored == 0 || here < kMinOffset + 1 || stored - 1 > here - kMinOffset - 1) return 0;
      if (here + kUncompressedEnd > size || matchLength > size - here - kUncompressedEnd) return 0;
      const uint8_t* from = out + (stored - 1);
      for (size_t i = 0; i < matchLength; ++i) dst[i] = from[i];  // forward: the source may overlap
      dst += matchLength;
      if (matchLength > 0) {
        // Runs after the copy, because the hash at here covers bytes the match has just written.
        hashUpTo(here);
        lastHashed = here + matchLength;  // positions inside the match are not hashed
      }
    } else if (here < lastMatchStart) {
      static constexpr uint32_t kLiteralRun[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};
      // Counts the zero flags at the bottom of the word, at most four: 0b1000 gives 3, 0b0000
      // gives 4. A match flag or the marker ends the run, so it never crosses into the next word.
      const uint32_t n = kLiteralRun[control & 0xf];
      std::memcpy(dst, src, n);
      control >>= n;
      dst += n;
      src += n;
      // Only positions whose three bytes are all written can be hashed: with 10 bytes out,
      // position 7 is the last.
      if (dst - out >= 3) hashUpTo(static_cast<size_t>(dst - out) - 3);
    } else {
      // The tail is all literals.
      while (static_cast<size_t>(dst - out) <= lastOut) {
        // Control words in the tail are skipped unread; the fresh marker counts off the next 31
        // literals.
        if (control == 1) {
          src += kControlWordLength;
          control = 1u << 31;
        }
        if (src >= sourceEnd) return 0;
        *dst++ = *src++;
        control >>= 1;
      }
      return size;
    }
  }
}

}  // namespace

bool readHeader(const uint8_t* block, size_t available, BlockHeader& out) {
  if (available < 1) return false;
  const bool longHeader = (block[0] & 2) != 0;
  out.headerSize = longHeader ? 9 : 3;
  if (available < out.headerSize) return false;
  out.compressed = (block[0] & 1) != 0;
  if (longHeader) {
    out.blockSize = read4(block + 1);
    out.uncompressedSize = read4(block + 5);
  } else {
    out.blockSize = block[1];
    out.uncompressedSize = block[2];
  }
  return true;
}

size_t compress(const uint8_t* src, size_t size, uint8_t* dst) {
  if (size == 0 || size > 0xffffffffull - kOverhead) return 0;
  // A short block's total fits its one-byte field: 215 literals need seven control words, so it is
  // at most 3 + 28 + 215 = 246.
  const size_t base = size < kLongHeaderFrom ? 3 : 9;
  CompressState& state = t_compress;
  // Clearing the positions is enough: a leftover cache value cannot produce a match while the
  // position is 0.
  for (auto& e : state.hash) e.position = 0;
  size_t total = base + compressCore(src, size, dst + base, state);
  uint8_t compressed = 1;
  // compressCore gave 0, which no real body can have as its size, so the input is stored: 1000
  // bytes become 1009.
  if (total == base) {
    std::memcpy(dst + base, src, size);
    total = size + base;
    compressed = 0;
  }
  if (base == 3) {
    dst[0] = compressed;
    dst[1] = static_cast<uint8_t>(total);
    dst[2] = static_cast<uint8_t>(size);
  } else {
    dst[0] = static_cast<uint8_t>(2 | compressed);
    write4(dst + 1, static_cast<uint32_t>(total));
    write4(dst + 5, static_cast<uint32_t>(size));
  }
  dst[0] |= kLevelBits | kAlwaysSet;
  return total;
}

size_t decompress(const uint8_t* block, size_t blockLength, uint8_t* dst, size_t dstCapacity) {
  BlockHeader header;
  if (!readHeader(block, blockLength, header)) return 0;
  if (header.blockSize != blockLength || header.uncompressedSize == 0 || header.uncompressedSize > dstCapacity) {
    return 0;
  }
  if (!header.compressed) {
    if (header.blockSize != header.uncompressedSize + header.headerSize) return 0;
    std::memcpy(dst, block + header.headerSize, header.uncompressedSize);
    return header.uncompressedSize;
  }
  DecompressState& state = t_decompress;
  state.position.fill(0);
  return decompressCore(block + header.headerSize, blockLength - header.headerSize, dst, header.uncompressedSize,
                        state);
}

}  // namespace quicklz
