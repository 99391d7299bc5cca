// The decoder of compressed command blocks, as a peer's joined fragments
// reach it: the input is one block. Whatever it decodes must come back the
// same through the encoder and the decoder again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/packet/incoming_packet.h"
#include "common/packet/lz_block.h"

namespace {
// The receive path never decodes more than a joined command may hold; a
// larger announced size gets this room and is refused.
constexpr size_t kMostOutput = IncomingPacket::kMaxJoinedCommandSize;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lzblock::BlockHeader header;
  size_t capacity = kMostOutput;
  if (lzblock::readHeader(data, size, header) && header.uncompressedSize < capacity) capacity = header.uncompressedSize;
  std::vector<uint8_t> out(capacity);
  const size_t produced = lzblock::decompress(data, size, out.data(), out.size());
  if (produced == 0) return 0;
  if (produced != header.uncompressedSize) std::abort();

  std::vector<uint8_t> block(produced + lzblock::kOverhead);
  block.resize(lzblock::compress(out.data(), produced, block.data()));
  std::vector<uint8_t> again(produced);
  if (lzblock::decompress(block.data(), block.size(), again.data(), again.size()) != produced ||
      std::memcmp(again.data(), out.data(), produced) != 0)
    std::abort();
  return 0;
}
