/*
 * Checks the row container that database results are read from, from its memory layout up to its
 * typed access. Columns are set first, rows are appended as pointers with lengths, and rewind then
 * puts the cursor on the first row before next and the getters are used. The RowStore tests look
 * at block sizes and packing, the QueryResult tests at lookup, number parsing, raw bytes and bulk
 * rows. The death tests show that wrong use by the program ends the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/database/database_query_result.h"
#include "server/db_test_support.h"

namespace {

// Passes lengths beside the pointers, so a value may hold any byte. The rows given here are mostly
// temporaries, and the tests read the values after they are gone, so appendRow has to copy.
void append(DatabaseQueryResult& result, const std::vector<std::string>& row) {
  std::vector<const char*> values;
  std::vector<uint64_t> lengths;
  for (const std::string& value : row) {
    values.push_back(value.data());
    lengths.push_back(value.size());
  }
  result.appendRow(values.data(), lengths.data());
}

TEST(RowStore, RecordsArePackedToFourBytes) {
  DatabaseQueryResult result;
  result.setColumns({"a", "b", "c"});
  append(result, {"x", "", "yz"});  // 4 x 3 + 3 = 15 bytes, stored as 16
  EXPECT_EQ(result.storage().blockUsed(0), 16u);
  append(result, {"1", "2", "3"});
  EXPECT_EQ(result.storage().blockUsed(0), 32u);
  result.rewind();
  // rewind stands on the first row, so one step reaches the second.
  result.next();
  EXPECT_EQ(result.getString(2), "3");
}

TEST(RowStore, BlocksDoubleAndOversizedRecordsGetTheirOwnSize) {
  DatabaseQueryResult result;
  result.setColumns({"v"});
  // A 4-byte length plus 9996 characters make the 10000.
  append(result, {std::string(10000 - 4, 'a')});  // a record of exactly 10000 bytes
  append(result, {"b"});
  ASSERT_EQ(result.storage().blockCount(), 2u);
  EXPECT_EQ(result.storage().blockCapacity(0), 10000u);
  // The second block is 32768 even though the first had an odd size: the doubling goes by the
  // block's position, not by the size of the one before.
  EXPECT_EQ(result.storage().blockCapacity(1), 32768u);

  DatabaseQueryResult small;
  small.setColumns({"v"});
  // 4 + 10 = 14 bytes, rounded up to 16. The first block takes 16384 / 16 = 1024 rows and the
  // second 2048, so 3000 rows cross one block border.
  for (int i = 0; i < 3000; ++i) append(small, {"0123456789"});  // 16 bytes each
  EXPECT_EQ(small.storage().blockCapacity(0), 16384u);
  EXPECT_EQ(small.storage().blockCapacity(1), 32768u);
  EXPECT_EQ(small.rowCount(), 3000u);
  size_t walked = 0;
  // The walk must pass from one block to the next without losing or repeating a row.
  for (small.rewind(); !small.eof(); small.next()) {
    ASSERT_EQ(small.getString(0), "0123456789");
    ++walked;
  }
  EXPECT_EQ(walked, 3000u);
}

TEST(QueryResult, EmptyResultIsAtEndAtOnce) {
  DatabaseQueryResult result;
  result.setColumns({"a"});
  result.rewind();
  EXPECT_TRUE(result.eof());
  EXPECT_EQ(result.rowCount(), 0u);
}

TEST(QueryResult, ColumnsMatchWithoutCaseAndLaterDuplicateWins) {
  DatabaseQueryResult result;
  result.setColumns({"Client_ID", "name", "NAME"});
  EXPECT_EQ(result.columnIndex("client_id"), 0);
  EXPECT_EQ(result.columnIndex("CLIENT_id"), 0);
  // "Name" fits both column 1 and column 2, and the later one is returned.
  EXPECT_EQ(result.columnIndex("Name"), 2);
}

TEST(QueryResult, GettersAreStrictAndGiveZeroOnBadText) {
  struct Case {
    std::string text;
    int32_t asInt;
    uint32_t asUInt;
    uint64_t asUInt64;
  };
  // The whole text must be a number that fits the type, otherwise the result is 0. 2147483648 is
  // one more than an int32_t holds, so it is 0 there but valid unsigned; a minus sign counts for
  // the signed getter alone.
  const Case cases[] = {
      {"42", 42, 42, 42},
      {"007", 7, 7, 7},
      {"-5", -5, 0, 0},
      {"", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"+5", 0, 0, 0},
      {"5x", 0, 0, 0},
      {"2147483648", 0, 2147483648u, 2147483648u},
      {"-2147483648", INT32_MIN, 0, 0},
      {"4294967296", 0, 0, 4294967296u},
      {"18446744073709551615", 0, 0, UINT64_MAX},
      {"18446744073709551616", 0, 0, 0},
  };
  for (const Case& c : cases) {
    DatabaseQueryResult result;
    result.setColumns({"n"});
    append(result, {c.text});
    result.rewind();
    // The three getters are reached by name, by position and by a name in other case.
    EXPECT_EQ(result.getInt("n"), c.asInt) << c.text;
    EXPECT_EQ(result.getUIntAt(0), c.asUInt) << c.text;
    EXPECT_EQ(result.getUInt64("N"), c.asUInt64) << c.text;
  }
}

TEST(QueryResult, StringsComeBackByteForByte) {
  DatabaseQueryResult result;
  result.setColumns({"v", "n"});
  // The length 6 counts a, NUL, two quotes, b and one backslash; without it the string would end
  // at the NUL.
  const std::string binary("a\0''b\\", 6);
  // A null pointer with length 0 reads back as an empty string.
  const char* values[] = {binary.data(), nullptr};
  const uint64_t lengths[] = {binary.size(), 0};
  result.appendRow(values, lengths);
  result.rewind();
  EXPECT_EQ(result.getString(0), binary);  // a doubled quote stays doubled
  EXPECT_EQ(result.getString(1), "");
  // Two reads give the same address, so the getter hands out the stored bytes and not a new copy.
  EXPECT_EQ(result.getString(0).data(), result.getString(0).data());
}

TEST(QueryResult, BulkRowsQuoteOnlyQuotedColumnsWhenAsked) {
  DatabaseQueryResult result;
  result.setColumns({"k", "v"});
  // Three occurrences per row: k, v, k.
  result.setBulkDescription({0, 1, 0}, {0, 0, 0, 0, 0, 0, 0}, {false, true});
  append(result, {"1", "it's"});
  append(result, {"2", ""});
  const char* values[3];
  int32_t lengths[3];
  // Reads the arrays as they are at the time of the call, so it has to run before the next
  // nextBulkRow fills them again.
  const auto texts = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) out.emplace_back(values[i], static_cast<size_t>(lengths[i]));
    return out;
  };
  // The call returns 1 for a row and 0 after the last. Only v is marked as quoted: it's becomes
  // 'it''s', while k stays bare.
  ASSERT_EQ(result.nextBulkRow(true, values, lengths), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"1", "'it''s'", "1"}));
  ASSERT_EQ(result.nextBulkRow(true, values, lengths), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"2", "''", "2"}));
  EXPECT_EQ(result.nextBulkRow(true, values, lengths), 0);

  // Describing the bulk again also goes back to the first row, as the walk above had reached the
  // end.
  result.setBulkDescription({0, 1, 0}, {0, 0, 0, 0, 0, 0, 0}, {false, true});
  ASSERT_EQ(result.nextBulkRow(false, values, lengths), 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"1", "it's", "1"}));
}

class QueryResultDeathTest : public ::testing::Test {
 protected:
  // In this style the child process runs the test binary anew up to the death statement, which
  // avoids forking a process that has threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QueryResultDeathTest, ProgrammingFaultsEndTheProcess) {
  // The sink is created inside the statement, so the child itself writes the message to stderr,
  // where it is matched.
  EXPECT_EXIT(
      {
        StderrSink log;
        DatabaseQueryResult result;
        result.setColumns({"a"});
        result.columnIndex("b");
      },
      ::testing::ExitedWithCode(1), "unknown table field requested: b");
  // With one row, the first next reaches the end, which is allowed; the second would go past it.
  EXPECT_EXIT(
      {
        StderrSink log;
        DatabaseQueryResult result;
        result.setColumns({"a"});
        append(result, {"1"});
        result.rewind();
        result.next();
        result.next();
      },
      ::testing::ExitedWithCode(1), "Assertion \"!m_storage.eof\\(\\)\" failed");
  // 65 columns are one more than the 64 that are accepted.
  EXPECT_EXIT(
      {
        StderrSink log;
        DatabaseQueryResult result;
        result.setColumns(std::vector<std::string>(65, "c"));
      },
      ::testing::ExitedWithCode(1), "Assertion \"count <= 64\" failed");
}

}  // namespace
