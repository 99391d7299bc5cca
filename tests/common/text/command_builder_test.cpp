/*
 * Checks CommandBuilder, which assembles a command line of blank-separated tokens and
 * pipe-separated records in fixed-size blocks. The first tests pin the exact text for separators,
 * empty parts and number limits; a later one fills blocks to the byte to reach their borders. The
 * last test sends random values through the builder and back through the parser, so escaping and
 * block handling are checked together.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "support/parameter_records.h"

TEST(CommandBuilder, RecordsSeparatorsAndTrailingPipes) {
  CommandBuilder b("cmd");
  b.addKeyValue("k", "a b", true);
  b.nextRecord();
  b.addKeyValue("e", "", true);
  b.nextRecord();
  // An empty value leaves the bare key "e", and the pipe from the last nextRecord() is missing
  // because no record followed it.
  EXPECT_EQ(b.str(), "cmd k=a\\sb|e");

  CommandBuilder c;
  c.addToken("");
  c.addKeyValue("", "", true);
  // An empty token and an empty key with an empty value add nothing, not even a separator.
  EXPECT_EQ(c.size(), 0u);
  c.addKeyValue("path", "/a b", false);  // escaping off: the value as given
  c.addToken("-opt");
  c.nextRecord();
  c.addToken("next");
  EXPECT_EQ(c.str(), "path=/a b -opt|next");

  CommandBuilder pipes;
  pipes.nextRecord();
  pipes.nextRecord();
  EXPECT_EQ(pipes.str(), "");
  EXPECT_EQ(CommandBuilder("").str(), "");
}

TEST(CommandBuilder, Numbers) {
  CommandBuilder b("n");
  b.addUShort("a", 65535);
  b.addUInt("b", 4294967295u);
  b.addInt("c", INT32_MIN);
  b.addUInt64("d", UINT64_MAX);
  b.addFloat("e", 0.0f);
  b.addFloat("f", 2.5f);
  b.addInt("g", 0);
  EXPECT_EQ(b.str(), "n a=65535 b=4294967295 c=-2147483648 d=18446744073709551615 e=0.0000 f=2.5000 g=0");
}

TEST(CommandBuilder, SingleToken) {
  // An empty builder counts as a single token too.
  EXPECT_TRUE(CommandBuilder().isSingleToken());
  CommandBuilder b("error");
  EXPECT_TRUE(b.isSingleToken());
  b.addKeyValue("id", "0", false);
  EXPECT_FALSE(b.isSingleToken());
  b.reset("notifyx");
  EXPECT_TRUE(b.isSingleToken());
  b.nextRecord();
  // The started record counts here, although str() would leave out a trailing pipe.
  EXPECT_FALSE(b.isSingleToken());
}

TEST(CommandBuilder, TextCrossesBlockBorders) {
  CommandBuilder b;
  const std::string full(CommandBuilder::kBlockSize, 'x');
  b.reserve(full.size());
  b.appendRaw(full.data(), full.size());
  // A block filled to its last byte does not yet open a second one; the next byte does.
  EXPECT_EQ(b.blockCount(), 1u);
  b.appendRaw("y", 1);
  EXPECT_EQ(b.blockCount(), 2u);
  EXPECT_EQ(b.str(), full + "y");

  // A separator check reads the last byte across a border: "|" at offset
  // 2047 must suppress the blank before the next token.
  CommandBuilder edge;
  const std::string almost(CommandBuilder::kBlockSize - 1, 'z');
  edge.appendRaw(almost.data(), almost.size());
  edge.nextRecord();
  edge.addToken("w");
  EXPECT_EQ(edge.str(), almost + "|w");
  EXPECT_FALSE(edge.isSingleToken());

  edge.clear();
  EXPECT_EQ(edge.str(), "");
  EXPECT_TRUE(edge.isSingleToken());
  edge.freeStorage();
  // freeStorage() gives up the blocks, and the next addToken() must get new ones by itself.
  EXPECT_EQ(edge.blockCount(), 0u);
  edge.addToken("again");
  EXPECT_EQ(edge.str(), "again");
}

// What the builder writes, the parser reads back: many records of random
// values (every byte value, escapes at block borders) keep their values.
TEST(CommandBuilder, BuiltLinesParseBackToTheirValues) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::string> values(300);
  CommandBuilder b("cmd");
  for (size_t i = 0; i < values.size(); ++i) {
    for (int n = length(rng); n > 0; --n) values[i].push_back(static_cast<char>(byte(rng)));
    if (i) b.nextRecord();
    b.addUInt("i", static_cast<uint32_t>(i));
    b.addKeyValue("v", values[i], true);
  }
  // Makes sure the text really spans several blocks; otherwise the escapes at block borders would
  // go untested.
  ASSERT_GT(b.blockCount(), 2u);

  ParameterRecordList records = parameterRecordsOf(b.str());
  ASSERT_EQ(records.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ParameterParser* r = records.next();
    uint32_t cursor = 0;
    EXPECT_EQ(r->getUInt32("i", cursor), i);
    // An empty value travels as the bare key and reads back empty.
    EXPECT_EQ(r->getString("v", cursor), values[i]) << i;
    EXPECT_EQ(r->getError(), 0u) << i;
  }
}
