/*
 * Tests a QuickLZ codec by round trip, with hand-built inconsistent blocks and with random damage.
 * Sample data is packed by a helper that trims the buffer to the length the compressor returns,
 * then unpacked into a buffer whose room the test states. The decompressor answers with the number
 * of bytes produced, and 0 is its refusal. Each test seeds its own generator with a fixed number,
 * so a failure repeats with the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/packet/quicklz.h"

namespace {

// Only the "random" branch and the last one draw from `rng`, so the order of calls decides which
// bytes a later call gets. A kind not named here falls into the last branch.
std::vector<uint8_t> sample(const std::string& kind, size_t size, std::mt19937& rng) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) {
    if (kind == "random") {
      data[i] = static_cast<uint8_t>(rng());
    } else if (kind == "zeros") {
      data[i] = 0;
    } else if (kind == "text") {
      static const std::string words = "clientupdate client_nickname=Alice\\sSmith channel_name=Lobby cid=1 ";
      // Scatters the letters instead of repeating the phrase as it stands: the index steps by 7
      // and shifts by one more every 13 bytes, so i = 13 gives 91 + 1 = 92 before the modulo.
      data[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]);
    } else {  // runs of random bytes with random lengths
      data[i] = static_cast<uint8_t>((i / (1 + rng() % 40)) * 31);
    }
  }
  return data;
}

// The trim to the returned length matters, because a block whose length differs from the one in
// its header is refused.
std::vector<uint8_t> compressed(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> block(data.size() + quicklz::kOverhead);
  block.resize(quicklz::compress(data.data(), data.size(), block.data()));
  return block;
}

TEST(QuickLz, RoundTripsAcrossHeaderForms) {
  std::mt19937 rng(1);
  for (const std::string kind : {"random", "zeros", "text", "runs"}) {
    for (size_t size : {1, 2, 9, 10, 11, 12, 40, 215, 216, 217, 500, 1000, 4097, 70000}) {
      const auto data = sample(kind, size, rng);
      const auto block = compressed(data);
      ASSERT_FALSE(block.empty());
      quicklz::BlockHeader header;
      ASSERT_TRUE(quicklz::readHeader(block.data(), block.size(), header));
      // Sizes 215, 216 and 217 straddle the switch of header form: 215 expects 3 bytes, 216 and
      // 217 expect 9.
      EXPECT_EQ(header.headerSize, size < 216 ? 3u : 9u) << kind << size;
      EXPECT_EQ(header.blockSize, block.size());
      EXPECT_EQ(header.uncompressedSize, size);
      // The mask leaves out bit 0, which differs between the compressed (0x45) and stored (0x44)
      // blocks built by hand in the next test.
      EXPECT_EQ(block[0] & 0x4c, 0x44);  // level 1, bit 6
      if (kind == "random" && size >= 500) {
        EXPECT_FALSE(header.compressed) << size;
      }
      if (kind == "zeros" && size > 40) {
        EXPECT_LT(block.size(), size / 4) << size;
      }

      std::vector<uint8_t> out(size);
      ASSERT_EQ(quicklz::decompress(block.data(), block.size(), out.data(), out.size()), size) << kind << size;
      EXPECT_EQ(out, data) << kind << size;
    }
  }
}

TEST(QuickLz, RejectsInconsistentBlocks) {
  std::mt19937 rng(2);
  const auto text = sample("text", 600, rng);
  auto block = compressed(text);
  std::vector<uint8_t> out(600);
  // Block size differs from the bytes given.
  EXPECT_EQ(quicklz::decompress(block.data(), block.size() - 1, out.data(), out.size()), 0u);
  // Announced size larger than the room given.
  EXPECT_EQ(quicklz::decompress(block.data(), block.size(), out.data(), 599), 0u);

  // A stored block whose two sizes disagree.
  std::vector<uint8_t> stored = {0x44, 3 + 4, 5, 'a', 'b', 'c', 'd'};
  // The header gives 7 bytes in all, so 4 follow its 3 bytes, yet it announces 5.
  EXPECT_EQ(quicklz::decompress(stored.data(), stored.size(), out.data(), out.size()), 0u);
  stored = {0x44, 3 + 4, 4, 'a', 'b', 'c', 'd'};
  EXPECT_EQ(quicklz::decompress(stored.data(), stored.size(), out.data(), out.size()), 4u);

  // First item a copy: it would refer before the start of the output.
  std::vector<uint8_t> copyFirst = {0x45, 0, 40, 0x01, 0, 0, 0x80, 0x11, 0x00};
  copyFirst.resize(20, 0x61);
  // Set after the padding so that the block size, 20, is right and the refusal has to come from
  // the copy item.
  copyFirst[1] = static_cast<uint8_t>(copyFirst.size());
  EXPECT_EQ(quicklz::decompress(copyFirst.data(), copyFirst.size(), out.data(), out.size()), 0u);

  // Cut short: the decoder would run past the block.
  const auto zeros = sample("zeros", 300, rng);
  auto zblock = compressed(zeros);
  std::vector<uint8_t> cut(zblock.begin(), zblock.end() - 3);
  // 300 bytes of data get the 9-byte header, with the block size in bytes 1 to 4. Writing the cut
  // length there gets past the size check, so the decoder itself has to notice the missing end.
  uint32_t shortSize = static_cast<uint32_t>(cut.size());
  std::memcpy(cut.data() + 1, &shortSize, 4);
  EXPECT_EQ(quicklz::decompress(cut.data(), cut.size(), out.data(), out.size()), 0u);
}

TEST(QuickLz, CorruptedBlocksStayInBounds) {
  std::mt19937 rng(3);
  constexpr size_t kGuard = 64;
  for (const std::string kind : {"text", "runs", "zeros"}) {
    const auto data = sample(kind, 3000, rng);
    const auto block = compressed(data);
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> bad(block);
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Leave the header alone in most rounds so decoding gets going.
        const size_t from = (round % 4 == 0) ? 0 : 9;
        // The XOR value is 1 to 255, never 0, so each flip changes the byte it hits.
        bad[from + rng() % (bad.size() - from)] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      std::vector<uint8_t> out(data.size() + kGuard, 0xcc);
      // The decoder is told of 3000 bytes of room while 64 guard bytes follow them, so an overrun
      // shows up as a changed 0xcc.
      const size_t produced = quicklz::decompress(bad.data(), bad.size(), out.data(), data.size());
      // A damaged block may still decode to something, so any length that fits is accepted, 0
      // included.
      EXPECT_LE(produced, data.size());
      for (size_t i = data.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0xcc) << "write past the end";
    }
  }
}

TEST(QuickLz, BlocksAreSelfContained) {
  std::mt19937 rng(4);
  const auto a = sample("text", 800, rng);
  const auto first = compressed(a);
  const auto second = compressed(a);  // same thread, state reused
  // Anything the first run left behind that influenced the second would show up as differing
  // bytes.
  EXPECT_EQ(first, second);
  std::vector<uint8_t> out(800);
  ASSERT_EQ(quicklz::decompress(second.data(), second.size(), out.data(), out.size()), 800u);
  EXPECT_EQ(out, a);
}

}  // namespace
