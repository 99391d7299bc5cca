#include "log/log_tail_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

std::string writeFile(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("server_1.log");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

LogTail tailOf(const std::string& bytes, uint32_t maxLines = 100, int64_t beginPos = 0) {
  TempDir dir;
  LogTail tail;
  EXPECT_TRUE(readLogFileTail(maxLines, writeFile(dir, bytes), beginPos, tail));
  return tail;
}

// Line i of a numbered fixture; widths vary so lines straddle block edges.
std::string numberedLine(int i) { return "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 37), 'x'); }

}  // namespace

TEST(LogTailReader, ReadsSmallFilesWholeNewestFirst) {
  const struct {
    std::string bytes;
    std::vector<std::string> lines;  // newest first
    uint64_t lastPos;
  } cases[] = {
      {"one\ntwo\nthree\n", {"three", "two", "one"}, 0},
      {"one\r\ntwo\r\nthree\r\n", {"three", "two", "one"}, 0},  // CRLF like LF
      {"one\ntwo", {"two", "one"}, 0},                          // a partial newest line
      {"a\nbb\n", {"bb", "a"}, 0},                              // a one-byte line at the block start
      {"x", {"x"}, 0},
      {"\n\nfirst\n\n\nsecond\n", {"second", "first"}, 0},  // empty lines are skipped
      {"\n\n\n", {}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    const LogTail tail = tailOf(c.bytes);
    EXPECT_THAT(tail.lines, ElementsAreArray(c.lines)) << c.bytes;
    EXPECT_EQ(tail.fileSize, c.bytes.size()) << c.bytes;
    EXPECT_EQ(tail.lastPos, c.lastPos) << c.bytes;
  }
}

TEST(LogTailReader, AByteOrderMarkIsSkippedAndPositionsCountAfterIt) {
  const LogTail tail = tailOf(
      "\xEF\xBB\xBF"
      "a\nbc\n",
      1);
  EXPECT_THAT(tail.lines, ElementsAre("bc"));
  EXPECT_EQ(tail.fileSize, 5u);
  EXPECT_EQ(tail.lastPos, 1u);  // the separator after "a"
  EXPECT_THAT(tailOf("\xEF\xBB\xBF"
                     "a\nbc\n",
                     5, 1)
                  .lines,
              ElementsAre("a"));
}

TEST(LogTailReader, LineCountLimitsAndTheLastPositionPagesBack) {
  const std::string bytes = "aa\nbb\ncc\ndd\n";
  const LogTail newest = tailOf(bytes, 2);
  EXPECT_THAT(newest.lines, ElementsAre("dd", "cc"));
  EXPECT_EQ(newest.lastPos, 5u);
  const LogTail older = tailOf(bytes, 2, static_cast<int64_t>(newest.lastPos));
  EXPECT_THAT(older.lines, ElementsAre("bb", "aa"));
  EXPECT_EQ(older.lastPos, 0u);

  EXPECT_TRUE(tailOf(bytes, 0).lines.empty());
  // A negative count given as unsigned does not limit the lines.
  EXPECT_EQ(tailOf(bytes, static_cast<uint32_t>(-1)).lines.size(), 4u);
  // A begin position at or after the end, or negative, reads from the end again.
  for (int64_t begin : {int64_t{12}, int64_t{500}, int64_t{-3}})
    EXPECT_THAT(tailOf(bytes, 1, begin).lines, ElementsAre("dd")) << begin;
}

TEST(LogTailReader, ALargeFileIsReadInBlocksAndPagedWithoutLosingAByte) {
  std::string bytes;
  std::vector<std::string> all;
  for (int i = 0; i < 3000; ++i) {
    all.push_back(numberedLine(i));
    bytes += all.back() + "\n";
  }
  ASSERT_GT(bytes.size(), 2u * static_cast<size_t>(kLogTailBlockBytes));
  TempDir dir;
  const std::string path = writeFile(dir, bytes);

  // Page back 100 lines at a time through several blocks down to the start:
  // every line comes back whole, once, in order.
  std::vector<std::string> seen;
  int64_t begin = 0;
  int pages = 0;
  do {
    LogTail tail;
    ASSERT_TRUE(readLogFileTail(100, path, begin, tail));
    EXPECT_EQ(tail.fileSize, bytes.size());
    ASSERT_FALSE(tail.lines.empty());
    seen.insert(seen.end(), tail.lines.begin(), tail.lines.end());
    begin = static_cast<int64_t>(tail.lastPos);
    ++pages;
  } while (begin != 0);
  EXPECT_EQ(pages, 30);
  std::vector<std::string> expected(all.rbegin(), all.rend());
  EXPECT_EQ(seen, expected);
}

TEST(LogTailReader, OnlyOneBlockIsScannedPerRead) {
  // Lines of 1000 bytes: a block of 32768 holds 32 whole ones and a partial one.
  const std::string line(999, 'y');
  std::string bytes;
  for (int i = 0; i < 40; ++i) bytes += line + "\n";
  const LogTail tail = tailOf(bytes);
  ASSERT_EQ(tail.lines.size(), 33u);
  EXPECT_EQ(tail.lines.back(), line.substr(line.size() - (32768 - 32 * 1000) + 1));
  EXPECT_EQ(tail.lastPos, bytes.size() - 32768);
}

TEST(LogTailReader, AMissingFileFails) {
  TempDir dir;
  LogTail tail;
  EXPECT_FALSE(readLogFileTail(10, dir.file("absent.log"), 0, tail));
}
