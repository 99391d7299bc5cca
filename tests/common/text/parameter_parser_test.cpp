/*
 * Exercises the splitting of a command line into records at '|' and into name=value tokens at
 * spaces, and the getters that turn raw values into numbers, booleans and text. Two helpers reduce
 * records to token lists, so that a whole-line parse followed by a record list can be compared
 * with a reader that walks the line one record at a time. Lookups by name use a cursor held by the
 * caller, and getters leave their outcome in the parser's error state, so an error check must
 * directly follow the getter it concerns. The last test feeds in random lines and matches the
 * records against the full parse.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"

namespace {

// A record's raw tokens (name, or name=value).
std::vector<std::string> tokensOf(ParameterParser& record) {
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < record.getParamCount(); ++i) {
    std::string token(record.getNameAt(i));
    // An empty raw value adds no "=", so "k" and "k=" both come out as "k" and the tables below
    // cannot tell them apart.
    if (!record.getRawValueAt(i).empty()) token += "=" + std::string(record.getRawValueAt(i));
    tokens.push_back(token);
  }
  return tokens;
}

// Each record as the list of its raw tokens.
std::vector<std::vector<std::string>> recordsOf(const std::string& line) {
  ParameterParser parser;
  EXPECT_TRUE(parser.parseString(line));
  ParameterRecordList list;
  list.assign(parser);
  std::vector<std::vector<std::string>> out;
  while (ParameterParser* record = list.next()) out.push_back(tokensOf(*record));
  return out;
}

// The same, read one record at a time without parsing the whole line.
std::vector<std::vector<std::string>> recordsReadOf(const std::string& line) {
  ParameterRecordReader reader(line);
  std::vector<std::vector<std::string>> out;
  while (ParameterParser* record = reader.next()) out.push_back(tokensOf(*record));
  return out;
}

}  // namespace

TEST(ParameterParser, RecordSplits) {
  using R = std::vector<std::vector<std::string>>;
  // A '|' splits only when no space stands before it: "a| b c" gives two records, while "a |b c"
  // gives the single record a, b, c. Empty records vanish, so "a||b" yields two records and "|"
  // none.
  const std::pair<std::string, R> cases[] = {
      {"", {}},
      {" \r\n \n", {}},
      {"|", {}},
      {"a| b c", {{"a"}, {"b", "c"}}},
      {"a |b c", {{"a", "b", "c"}}},
      {"a | b c", {{"a", "b", "c"}}},
      {"a|b c", {{"a"}, {"b", "c"}}},
      {"a|b|c", {{"a"}, {"b"}, {"c"}}},
      {"a||b", {{"a"}, {"b"}}},
      {"|a", {{"a"}}},
      {" cmd -opt|", {{"cmd", "-opt"}}},
      {"x=1|y=2 z\r\n", {{"x=1"}, {"y=2", "z"}}},
      {"a\tb c", {{"a\tb", "c"}}},  // a tab is part of the token
      // CR and LF are only trimmed at the ends; inside they are token bytes.
      {"a \r b", {{"a", "\r", "b"}}},
      // ...of a record too: a record that begins or ends in one keeps it.
      {"| \rL =\f\\\x99", {{"\rL", "=\f\\\x99"}}},
      {"a=1\r|\nb|c\n", {{"a=1\r"}, {"\nb"}, {"c"}}},
  };
  // Both ways of reading must give the same records, so a change to the splitting rule in one has
  // to be made in the other too.
  for (const auto& [line, records] : cases) {
    EXPECT_EQ(recordsOf(line), records) << '"' << line << '"';
    EXPECT_EQ(recordsReadOf(line), records) << '"' << line << '"';
  }
}

TEST(ParameterParser, ARecordReaderGoesBackToAPositionItGave) {
  ParameterRecordReader reader(R"( a=1|b=2 c|d |e\s|f\p )");
  ASSERT_NE(reader.next(), nullptr);
  // Taken after the first record, this position lies on the '|' in front of "b=2 c", as the text
  // returned by from() shows.
  const size_t second = reader.position();
  EXPECT_EQ(reader.next()->getText(), "b=2 c");
  // from() only looks: the following next() still goes on with the third record. The blank at the
  // end of the line is gone from the text.
  EXPECT_EQ(reader.from(second), R"(|b=2 c|d |e\s|f\p)");
  // The space before '|' keeps "d" and "e\s" in one record, and getText() returns the raw bytes
  // with the escape still in place.
  EXPECT_EQ(reader.next()->getText(), R"(d |e\s)");
  ParameterParser* last = reader.next();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->getValueAt(0), "");
  // Without an "=" the whole token is the name, and names keep their escapes, so "\p" does not
  // become '|'.
  EXPECT_EQ(last->getNameAt(0), R"(f\p)");
  EXPECT_EQ(reader.next(), nullptr);
  // Seeking back works even after next() has returned null at the end of the line.
  reader.seek(second);
  EXPECT_EQ(reader.next()->getText(), "b=2 c");
}

TEST(ParameterParser, WindowTextsOfLineAndRecords) {
  ParameterParser parser;
  parser.parseString("\r\n clientmove clid=1|clid=2 cid=5 |\n");
  // The text runs from the first token to the last, which drops the line ends, the leading space
  // and the closing " |".
  EXPECT_EQ(parser.getText(), "clientmove clid=1|clid=2 cid=5");
  // The parser counts tokens across all records: clientmove, clid=1, clid=2 and cid=5.
  EXPECT_EQ(parser.getParamCount(), 4u);

  ParameterRecordList list;
  list.init(parser);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.next()->getText(), "clientmove clid=1");
  EXPECT_EQ(list.next()->getText(), "clid=2 cid=5");
  EXPECT_EQ(list.next(), nullptr);

  // parse() without a length reads up to the NUL.
  parser.parse("use sid=1", 0);
  EXPECT_EQ(parser.getText(), "use sid=1");
  EXPECT_EQ(parser.getParamCount(), 2u);
}

TEST(ParameterParser, NamesAndValuesSplitAtTheFirstEquals) {
  ParameterParser parser;
  parser.parseString("k=a=b e= =v -continueonerror");
  ASSERT_EQ(parser.getParamCount(), 4u);
  EXPECT_EQ(parser.getNameAt(0), "k");
  EXPECT_EQ(parser.getRawValueAt(0), "a=b");
  EXPECT_EQ(parser.getNameAt(1), "e");
  EXPECT_EQ(parser.getRawValueAt(1), "");
  EXPECT_EQ(parser.getNameAt(2), "");
  EXPECT_EQ(parser.getRawValueAt(2), "v");
  // The dash belongs to the name and the match is on the full name, so neither a missing dash nor
  // a mere prefix is found.
  EXPECT_TRUE(parser.hasParameter("-continueonerror"));
  EXPECT_FALSE(parser.hasParameter("continueonerror"));
  EXPECT_FALSE(parser.hasParameter("-continue"));
}

TEST(ParameterParser, NumericGetters) {
  ParameterParser parser;
  parser.parseString(
      "a=007 b=65536 c= d e=-1 f=65535 g=-2147483648 h=4294967296 "
      "i=18446744073709551615 j=1\\s2 k=+1");
  // One row holds the value and the error expected from each of the four getters; a getter that
  // fails returns 0. Rows "b" and "h" lie one above the 16-bit and 32-bit unsigned maximum, so
  // just the wider types accept them.
  struct Case {
    const char* name;
    uint64_t u16, u32, u64;
    int32_t i32;
    uint32_t err16, err32, err64, errI32;
  };
  constexpr uint32_t ok = ERROR_ok, bad = ERROR_convert_error, none = ERROR_parameter_not_found;
  const Case cases[] = {
      {"a", 7, 7, 7, 7, ok, ok, ok, ok},
      {"b", 0, 65536, 65536, 65536, bad, ok, ok, ok},
      {"c", 0, 0, 0, 0, bad, bad, bad, bad},  // empty value: no value
      {"d", 0, 0, 0, 0, bad, bad, bad, bad},  // bare name
      {"e", 0, 0, 0, -1, bad, bad, bad, ok},
      {"f", 65535, 65535, 65535, 65535, ok, ok, ok, ok},
      {"g", 0, 0, 0, INT32_MIN, bad, bad, bad, ok},
      {"h", 0, 0, 4294967296ull, 0, bad, bad, ok, bad},
      {"i", 0, 0, UINT64_MAX, 0, bad, bad, ok, bad},
      {"j", 0, 0, 0, 0, bad, bad, bad, bad},  // raw bytes, never unescaped
      {"k", 0, 0, 0, 0, bad, bad, bad, bad},
      {"missing", 0, 0, 0, 0, none, none, none, none},
  };
  // The four getters share one cursor, which a hit moves past the match. Each later getter finds
  // the same name again only because the search wraps around: "a" at index 0 leaves the cursor at
  // 1, and the next search comes back to 0.
  for (const Case& c : cases) {
    uint32_t cursor = 0;
    EXPECT_EQ(parser.getUInt16(c.name, cursor), c.u16) << c.name;
    EXPECT_EQ(parser.getError(), c.err16) << c.name;
    EXPECT_EQ(parser.getUInt32(c.name, cursor), c.u32) << c.name;
    EXPECT_EQ(parser.getError(), c.err32) << c.name;
    EXPECT_EQ(parser.getUInt64(c.name, cursor), c.u64) << c.name;
    EXPECT_EQ(parser.getError(), c.err64) << c.name;
    EXPECT_EQ(parser.getInt32(c.name, cursor), c.i32) << c.name;
    EXPECT_EQ(parser.getError(), c.errI32) << c.name;
  }
}

TEST(ParameterParser, BoolAndStringGetters) {
  ParameterParser parser;
  parser.parseString(
      "t1=1 t2=true t3=TRUE t4=tru\\e f1=0 f2=false f3=FALSE "
      "x1=True x2=yes x3= x4 x5=2 s=a\\sb\\pc");
  // Booleans are read from the unescaped value, so the text tru\e counts as true, whereas the
  // numeric getters refuse escapes. Only 1, 0 and the all-lower or all-upper words pass; "True" is
  // a conversion error.
  const std::tuple<const char*, bool, uint32_t> bools[] = {
      {"t1", true, ERROR_ok},
      {"t2", true, ERROR_ok},
      {"t3", true, ERROR_ok},
      {"t4", true, ERROR_ok},
      {"f1", false, ERROR_ok},
      {"f2", false, ERROR_ok},
      {"f3", false, ERROR_ok},
      {"x1", false, ERROR_convert_error},
      {"x2", false, ERROR_convert_error},
      {"x3", false, ERROR_convert_error},
      {"x4", false, ERROR_convert_error},
      {"x5", false, ERROR_convert_error},
      {"nope", false, ERROR_parameter_not_found},
  };
  for (const auto& [name, value, error] : bools) {
    uint32_t cursor = 0;
    EXPECT_EQ(parser.getBool(name, cursor), value) << name;
    EXPECT_EQ(parser.getError(), error) << name;
  }

  EXPECT_EQ(parser.getStringOnce("s"), "a b|c");
  EXPECT_EQ(parser.getError(), ERROR_ok);
  // For strings an empty value (x3) and a bare name (x4) are valid and give "" without an error,
  // unlike for numbers and booleans. Only an absent name is reported.
  EXPECT_EQ(parser.getStringOnce("x3"), "");
  EXPECT_EQ(parser.getError(), ERROR_ok);
  EXPECT_EQ(parser.getStringOnce("x4"), "");
  EXPECT_EQ(parser.getError(), ERROR_ok);
  EXPECT_EQ(parser.getStringOnce("nope"), "");
  EXPECT_EQ(parser.getError(), ERROR_parameter_not_found);

  // The error reflects only the last getter; hasParameter leaves it alone,
  // getValueAt clears it.
  EXPECT_TRUE(parser.hasParameter("s"));
  EXPECT_EQ(parser.getError(), ERROR_parameter_not_found);
  // Index 12 is "s", the last token; index 10 below is the bare name x4.
  EXPECT_EQ(parser.getValueAt(12), "a b|c");
  EXPECT_EQ(parser.getError(), ERROR_ok);
  EXPECT_EQ(parser.getValueAt(10), "");
  EXPECT_EQ(parser.getInt32Once("x5"), 2);
  EXPECT_EQ(parser.getError(), ERROR_ok);
}

TEST(ParameterParser, CursorSearchesOnwardThenWrapsAround) {
  ParameterParser parser;
  parser.parseString("a b c d");
  // The search starts at "c", passes "d" and wraps to "a" at index 0. The cursor then stands one
  // past the hit, at 1.
  uint32_t cursor = 2;
  EXPECT_EQ(parser.findParam("a", cursor), 0);
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(parser.findParam("d", cursor), 3);
  EXPECT_EQ(cursor, 4u);
  // A failed search leaves the cursor where it was.
  cursor = 2;
  EXPECT_EQ(parser.findParam("zz", cursor), ParameterParser::kNotFound);
  EXPECT_EQ(cursor, 2u);
  cursor = 99;  // beyond the window: searches everything once
  EXPECT_EQ(parser.findParam("b", cursor), 1);

  // With repeated names the first match from the cursor on wins, so getters
  // sharing one cursor walk through the repeats.
  parser.parseString("x=1 y=2 x=3");
  cursor = 0;
  EXPECT_EQ(parser.getUInt32("x", cursor), 1u);
  EXPECT_EQ(parser.getUInt32("x", cursor), 3u);
  // After the second hit at index 2 the cursor is 3, the end of the line, so the third read wraps
  // back to x=1.
  EXPECT_EQ(parser.getUInt32("x", cursor), 1u);
}

TEST(ParameterParser, RecordCopiesAreIndependentAndOutliveTheLine) {
  ParameterRecordList list;
  {
    ParameterParser parser;
    parser.parseString("clid=1 msg=hi|clid=x|clid=3");
    list.assign(parser);
    // Releasing the parser empties it, yet the records assigned before must stay readable, even
    // once the parser itself is destroyed.
    parser.release();
    EXPECT_EQ(parser.getParamCount(), 0u);
    EXPECT_FALSE(parser.hasParameter("clid"));
  }
  ParameterParser* first = list.next();
  ParameterParser* second = list.next();
  ParameterParser* third = list.next();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(second->getInt32Once("clid"), 0);
  EXPECT_EQ(second->getError(), ERROR_convert_error);
  // The error belongs to the single record: the failed conversion in the second one does not show
  // in the first.
  EXPECT_EQ(first->getError(), ERROR_ok);
  EXPECT_EQ(first->getStringOnce("msg"), "hi");
  EXPECT_FALSE(third->hasParameter("msg"));  // windows do not leak into each other
  EXPECT_EQ(third->getInt32Once("clid"), 3);

  // A record copy holds no records of its own.
  ParameterRecordList nested;
  nested.assign(*first);
  EXPECT_EQ(nested.next(), nullptr);

  list.assign(ParameterParser());
  EXPECT_EQ(list.next(), nullptr);
}

// Random lines over the bytes that steer the tokenizer: the records must
// cover every parameter exactly once, in order, and no token may swallow a
// separator.
TEST(ParameterParser, RandomLinesKeepTheTokenInvariants) {
  // The fixed seed repeats the same lines on every run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(12);
  const std::string alphabet = "ab= |\r\n\t\\";
  // Both bounds are inclusive, hence the size minus one.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 30);
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    for (int n = length(rng); n > 0; --n) line.push_back(alphabet[pick(rng)]);
    ParameterParser parser;
    parser.parseString(line);
    ParameterRecordList list;
    list.assign(parser);
    uint32_t seen = 0;
    while (ParameterParser* record = list.next()) {
      // Empty records must never be handed out. This check also has to come first, since the index
      // of the last token is the count minus one and would wrap around at zero.
      ASSERT_GT(record->getParamCount(), 0u) << line;
      // The record's text runs from its first token to the end of its last.
      const uint32_t last = record->getParamCount() - 1;
      const std::string_view lastToken =
          record->getRawValueAt(last).empty() ? record->getNameAt(last) : record->getRawValueAt(last);
      ASSERT_TRUE(record->getText().starts_with(record->getNameAt(0))) << line;
      ASSERT_TRUE(record->getText().ends_with(lastToken) ||
                  record->getText().ends_with(std::string(lastToken) + "="))  // "k="
          << line;
      // Here seen runs on across records while i restarts, so each record token is compared with
      // its counterpart in the full parse.
      for (uint32_t i = 0; i < record->getParamCount(); ++i, ++seen) {
        ASSERT_EQ(record->getNameAt(i), parser.getNameAt(seen)) << line;
        ASSERT_EQ(record->getRawValueAt(i), parser.getRawValueAt(seen)) << line;
        // A name ends at the first "=", so it can hold none; a value may contain further ones and
        // is checked for separators only.
        ASSERT_EQ(record->getNameAt(i).find_first_of(" |="), std::string_view::npos) << line;
        ASSERT_EQ(record->getRawValueAt(i).find_first_of(" |"), std::string_view::npos) << line;
      }
    }
    // Equal totals prove that no token was lost after the last record.
    ASSERT_EQ(seen, parser.getParamCount()) << line;
  }
}
