#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/packet/lz_block.h"
#include "common/packet/lz_block_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuardByte = 0xcc;
constexpr size_t kGuard = 64;

// Compresses into a buffer of exactly size + kOverhead bytes followed by a
// guard; a write past the promised room fails the test.
Bytes compressed(const Bytes& data) {
  Bytes block(data.size() + lzblock::kOverhead + kGuard, kGuardByte);
  const size_t size = lzblock::compress(data.data(), data.size(), block.data());
  for (size_t i = data.size() + lzblock::kOverhead; i < block.size(); ++i) {
    EXPECT_EQ(block[i], kGuardByte) << "write past the room of " << data.size() << " bytes";
  }
  block.resize(size);
  return block;
}

// Decodes into a buffer of `capacity` bytes followed by a guard; a write past
// the capacity fails the test. Empty when the block is refused.
Bytes decoded(const Bytes& block, size_t capacity) {
  Bytes out(capacity + kGuard, kGuardByte);
  const size_t size = lzblock::decompress(block.data(), block.size(), out.data(), capacity);
  for (size_t i = capacity; i < out.size(); ++i) {
    EXPECT_EQ(out[i], kGuardByte) << "write past the capacity";
  }
  EXPECT_LE(size, capacity);
  out.resize(size);
  return out;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::filesystem::path blockFolder() {
  const char* source = std::getenv("KL3_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests/common/packet/data/lz_blocks";
}

void expectHeaderForm(const Bytes& block, size_t size) {
  lzblock::BlockHeader header;
  ASSERT_TRUE(lzblock::readHeader(block.data(), block.size(), header));
  EXPECT_EQ(header.headerSize, size < lzblock::kLongHeaderFrom ? 3u : 9u) << size;
  EXPECT_EQ(header.blockSize, block.size());
  EXPECT_EQ(header.uncompressedSize, size);
  EXPECT_EQ(block[0] & 0xfc, 0x44) << "level 1, bit 6, other bits clear";
  EXPECT_LE(block.size(), header.headerSize + size) << "never larger than the stored form";
}

// Blocks made by an earlier encoder (with its own choices of matches and of
// when to store) from varied inputs: each decodes to its input exactly, and
// the input's own block from this encoder decodes back to it too.
TEST(LzBlock, StoredBlocksDecodeToTheirInputs) {
  const auto folder = blockFolder();
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".in") continue;
    ++inputs;
    const std::string name = entry.path().stem().string();
    const Bytes input = readFile(entry.path());
    const auto blockPath = std::filesystem::path(entry.path()).replace_extension(".lz");
    if (input.empty()) {
      // An empty command is never compressed: there is no block of it.
      EXPECT_FALSE(std::filesystem::exists(blockPath)) << name;
      Bytes room(lzblock::kOverhead);
      EXPECT_EQ(lzblock::compress(input.data(), 0, room.data()), 0u);
      continue;
    }
    const Bytes stored = readFile(blockPath);
    ASSERT_FALSE(stored.empty()) << name;
    EXPECT_EQ(decoded(stored, input.size()), input) << name;

    const Bytes own = compressed(input);
    expectHeaderForm(own, input.size());
    EXPECT_EQ(decoded(own, input.size()), input) << name;
  }
  EXPECT_GT(inputs, 0);
}

// Inputs of many shapes and sizes: each block decodes back, keeps to the
// header rules, and compresses whatever repeats.
TEST(LzBlock, RoundTripsRandomInputs) {
  std::mt19937 rng(52);
  for (int round = 0; round < 3000; ++round) {
    const size_t size = round < 300 ? round : 1 + rng() % (round % 50 == 0 ? 70000 : 2000);
    Bytes data;
    data.reserve(size);
    // Pieces of random bytes over a small or a full alphabet, runs, and
    // copies of earlier pieces at every distance and length class.
    const unsigned alphabet = 1 + rng() % 256;
    while (data.size() < size) {
      const size_t left = size - data.size();
      const size_t length = std::min<size_t>(left, 1 + rng() % 300);
      switch (rng() % 3) {
        case 0:
          for (size_t i = 0; i < length; ++i) data.push_back(static_cast<uint8_t>(rng() % alphabet));
          break;
        case 1:
          data.insert(data.end(), length, static_cast<uint8_t>(rng()));
          break;
        default:
          if (data.empty()) break;
          const size_t from = rng() % data.size();
          for (size_t i = 0; i < length; ++i) data.push_back(data[from + i]);  // may overlap itself
      }
    }
    if (size == 0) continue;
    const Bytes block = compressed(data);
    expectHeaderForm(block, size);
    ASSERT_EQ(decoded(block, size), data) << "round " << round << ", " << size << " bytes";
  }
  const Bytes zeros(5000, 0);
  EXPECT_LT(compressed(zeros).size(), 100u);
}

// A hand-made block from items: control bits and body bytes.
struct Item {
  bool reference;
  Bytes bytes;
};

Bytes blockOf(uint32_t size, const std::vector<Item>& items, bool longHeader = false) {
  Bytes body;
  size_t control = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i % 31 == 0) {
      control = body.size();
      body.insert(body.end(), {0, 0, 0, 0x80});
    }
    if (items[i].reference) body[control + (i % 31) / 8] |= static_cast<uint8_t>(1u << (i % 31 % 8));
    body.insert(body.end(), items[i].bytes.begin(), items[i].bytes.end());
  }
  Bytes block;
  if (longHeader) {
    const uint32_t total = static_cast<uint32_t>(9 + body.size());
    block = {0x47};
    for (uint32_t v : {total, size})
      for (int b = 0; b < 4; ++b) block.push_back(static_cast<uint8_t>(v >> (8 * b)));
  } else {
    block = {0x45, static_cast<uint8_t>(3 + body.size()), static_cast<uint8_t>(size)};
  }
  block.insert(block.end(), body.begin(), body.end());
  return block;
}

std::vector<Item> literals(std::string_view text) {
  std::vector<Item> items;
  for (char c : text) items.push_back({false, {static_cast<uint8_t>(c)}});
  return items;
}

std::vector<Item> operator+(std::vector<Item> a, const std::vector<Item>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Item shortReference(uint32_t slot, uint32_t length) {
  const uint32_t v = slot << 4 | (length - 2);
  return {true, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}};
}

Item longReference(uint32_t slot, uint32_t length) {
  const uint32_t v = slot << 4;
  return {true, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(length)}};
}

uint32_t slotOfText(std::string_view three) { return lzblock::slotOf(reinterpret_cast<const uint8_t*>(three.data())); }

// Blocks written by hand from the item rules: references name table slots,
// copy byte by byte over what they produce, and the tail takes literals
// whatever the control bits say.
TEST(LzBlock, DecodesHandMadeBlocks) {
  const uint32_t abc = slotOfText("abc");
  const uint32_t bcd = slotOfText("bcd");
  struct Case {
    const char* what;
    Bytes block;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"short reference overlapping its own output",
       blockOf(29, literals("abcd") + std::vector<Item>{shortReference(abc, 14)} + literals("0123456789X")),
       "abcdabcdabcdabcdab0123456789X"},
      {"three-byte reference, second position of the table",
       blockOf(40, literals("abcd") + std::vector<Item>{longReference(bcd, 25)} + literals("0123456789X")),
       "abcd" + std::string("bcd") + "bcdbcdbcdbcdbcdbcdbcdb" + "0123456789X"},
      {"a reference bit in the tail is a literal",
       blockOf(11, std::vector<Item>{{false, {'a'}}, {true, {'b'}}} + literals("cdefghijk")), "abcdefghijk"},
      {"items across control words, long header",
       blockOf(300, literals(std::string(289, 'q')) + literals("0123456789X"), true),
       std::string(289, 'q') + "0123456789X"},
  };
  for (const auto& c : cases) {
    const Bytes out = decoded(c.block, c.expected.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.what;
  }
}

// Each hostile block gives no data and touches nothing outside the buffers.
TEST(LzBlock, RefusesHostileBlocks) {
  const uint32_t abc = slotOfText("abc");
  const uint32_t bcd = slotOfText("bcd");
  uint32_t empty = 0;
  while (empty == abc || empty == bcd) ++empty;
  const auto tail = literals("0123456789X");
  Bytes good = blockOf(29, literals("abcd") + std::vector<Item>{shortReference(abc, 14)} + tail);
  ASSERT_EQ(decoded(good, 29).size(), 29u);
  Bytes wrongBlockSize = good;
  wrongBlockSize[1] = static_cast<uint8_t>(good.size() + 1);
  Bytes otherLevel = good;
  otherLevel[0] = 0x4d;  // level 3
  Bytes cutControlWord = blockOf(60, literals(std::string(49, 'z')) + tail);
  cutControlWord.resize(3 + 4 + 31);  // ends where the second control word is due
  cutControlWord[1] = static_cast<uint8_t>(cutControlWord.size());

  struct Case {
    const char* what;
    Bytes block;
    size_t capacity;
  };
  const std::vector<Case> cases = {
      {"reference to an empty slot",
       blockOf(29, literals("abcd") + std::vector<Item>{shortReference(empty, 14)} + tail), 29},
      {"reference before any output", blockOf(20, std::vector<Item>{shortReference(abc, 9)} + tail), 20},
      {"three-byte length 2", blockOf(17, literals("abcd") + std::vector<Item>{longReference(abc, 2)} + tail), 17},
      {"three-byte length 0", blockOf(15, literals("abcd") + std::vector<Item>{longReference(abc, 0)} + tail), 15},
      {"reference past the uncompressed size",
       blockOf(20, literals("abcd") + std::vector<Item>{shortReference(abc, 17)}), 20},
      {"three-byte reference past the size", blockOf(40, literals("abcd") + std::vector<Item>{longReference(abc, 200)}),
       255},
      {"body ends before the size", blockOf(30, literals("abcd") + std::vector<Item>{shortReference(abc, 14)} + tail),
       30},
      {"reference cut after its first byte", blockOf(20, literals("abcd") + std::vector<Item>{{true, {0x10}}}), 20},
      {"three-byte reference without its length",
       blockOf(20, literals("abcd") + std::vector<Item>{{true, {0x00, 0x01}}}), 20},
      {"body ends where a control word is due", cutControlWord, 60},
      {"block size differs from the bytes given", wrongBlockSize, 29},
      {"announced size larger than the room", good, 28},
      {"another level", otherLevel, 29},
      {"stored body shorter than its size", {0x44, 3 + 4, 5, 'a', 'b', 'c', 'd'}, 10},
      {"stored body longer than its size", {0x44, 3 + 4, 3, 'a', 'b', 'c', 'd'}, 10},
      {"uncompressed size 0", {0x45, 3 + 4, 0, 0, 0, 0, 0x80}, 10},
      {"short header cut", {0x45, 3}, 10},
      {"long header cut", {0x47, 20, 0, 0, 0, 5, 0}, 10},
      {"nothing", {}, 10},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decoded(c.block, c.capacity).empty()) << c.what;
  }
  const Bytes stored = {0x44, 3 + 4, 4, 'a', 'b', 'c', 'd'};
  EXPECT_EQ(decoded(stored, 4), (Bytes{'a', 'b', 'c', 'd'}));
}

// Flipped bytes anywhere in real blocks: whatever comes out stays inside the
// buffers (the guards and the sanitizer builds check the reads).
TEST(LzBlock, CorruptedBlocksStayInBounds) {
  std::mt19937 rng(3);
  const auto folder = blockFolder();
  for (const char* name : {"command_channellist", "mixed_runs_20000", "repeats_by_length"}) {
    const Bytes input = readFile(folder / (std::string(name) + ".in"));
    ASSERT_FALSE(input.empty()) << name;
    const Bytes block = compressed(input);
    for (int round = 0; round < 400; ++round) {
      Bytes bad(block);
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) {
        // Leave the header alone in most rounds so decoding gets going.
        const size_t from = (round % 4 == 0) ? 0 : 9;
        bad[from + rng() % (bad.size() - from)] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
      decoded(bad, input.size());
    }
  }
}

}  // namespace
