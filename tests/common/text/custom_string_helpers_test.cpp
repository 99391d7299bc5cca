/*
 * Checks small text helpers through tables of input and expected output: trimming, joining,
 * splitting, unescaping SQL quotes, cutting a script into statements and reading a build number.
 * Some checks compare data pointers as well as text, because a view into the input shows that
 * nothing was copied. The death tests expect the process to exit with code 1 on a wrong argument
 * or an unclosed quote.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text/custom_string_helpers.h"

namespace {

using Strings = std::vector<std::string>;

TEST(StringHelpers, QuoteTrimJoinLower) {
  EXPECT_EQ(quoteString("it's"), "'it's'");
  EXPECT_EQ(quoteString(""), "''");

  EXPECT_EQ(trimView("  a b  ", " "), "a b");
  EXPECT_EQ(trimView("xyaxy", "xy"), "a");
  EXPECT_EQ(trimView("    ", " "), "");
  EXPECT_EQ(trimView("", " "), "");
  // An empty trim set removes nothing, not even blanks.
  EXPECT_EQ(trimView(" a ", ""), " a ");
  EXPECT_EQ(trimString("\t a \t", " \t"), "a");

  const std::string text = "  abc";
  EXPECT_EQ(trimView(text, " ").data(), text.data() + 2);  // no copy

  EXPECT_EQ(joinStrings({}, ","), "");
  EXPECT_EQ(joinStrings({"a"}, ","), "a");
  EXPECT_EQ(joinStrings({"a", "", "b"}, ", "), "a, , b");

  EXPECT_EQ(toLowerString("AbZ-\xC3\x84"), "abz-\xC3\x84");  // multi-byte kept
}

// Pieces are trimmed after the cut and empty ones are kept, so " , " gives two empty pieces. Only
// an empty text gives no piece at all.
TEST(StringHelpers, SplitAndTrim) {
  const struct {
    std::string text;
    std::string trim;
    Strings pieces;
  } cases[] = {
      {"a, b,,c", " ", {"a", "b", "", "c"}},
      {"", " ", {}},
      {"a", " ", {"a"}},
      {" , ", " ", {"", ""}},
      {"a,", " ", {"a", ""}},
      {" a , b ", "", {" a ", " b "}},
      {"\ta\t,b", " \t", {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitAndTrim(c.text, ',', c.trim), c.pieces) << '"' << c.text << '"';
  }
}

TEST(StringHelpersDeathTest, SplitAndTrimDelimiterInTrimSet) {
  EXPECT_EXIT(splitAndTrim("a,b", ',', " ,"), testing::ExitedWithCode(1), "");
}

TEST(StringHelpers, UnescapeSqlQuotes) {
  // usesScratch tells where the result must live: in the scratch buffer once a quote pair was
  // collapsed, otherwise in the field itself. Six quotes are three pairs and give three quotes.
  const struct {
    std::string field;
    std::string text;
    bool usesScratch;
  } cases[] = {
      {"it''s", "it's", true}, {"''''", "''", true},    {"''''''", "'''", true},
      {"a'b", "a'b", false},   {"a'''b", "a''b", true},  // pair collapsed, the odd quote copied
      {"", "", false},
  };
  for (const auto& c : cases) {
    // The extra byte keeps the buffer non-empty for an empty field, so its pointer stays a
    // meaningful one to compare.
    std::vector<char> scratch(c.field.size() + 1);
    const std::string_view got = unescapeSqlQuotes(c.field, scratch.data());
    EXPECT_EQ(got, c.text) << c.field;
    EXPECT_EQ(got.data() == scratch.data(), c.usesScratch) << c.field;
    if (!c.usesScratch) {
      EXPECT_EQ(got.data(), c.field.data()) << c.field;
    }
  }
}

// Calls nextSqlStatement() until the position becomes kNoSqlStatement, collecting each piece, the
// last one included.
Strings allStatements(const std::string& script) {
  Strings statements;
  uint64_t position = 0;
  while (position != kNoSqlStatement) {
    statements.push_back(nextSqlStatement(script, position));
    if (statements.size() > 10) break;  // guards the loop in case of a fault
  }
  return statements;
}

// Semicolons stay with their statement, and blanks or line breaks after one open the next piece.
// "A;" gives one piece, but "A;B;" ends with an additional empty one, so callers must expect empty
// statements.
TEST(NextSqlStatement, CutsAtSemicolonsOutsideQuotes) {
  const struct {
    std::string script;
    Strings statements;
  } cases[] = {
      {"A;B", {"A;", "B"}},
      {"A;", {"A;"}},
      {"A;B;", {"A;", "B;", ""}},
      {"A", {"A"}},
      {"", {""}},
      {"INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a;b');"}},
      {"INSERT INTO t VALUES ('it''s;');\nSELECT 1;", {"INSERT INTO t VALUES ('it''s;');", "\nSELECT 1;", ""}},
      {"A;\n  B", {"A;", "\n  B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(allStatements(c.script), c.statements) << c.script;
}

TEST(NextSqlStatement, PositionsAndEnd) {
  uint64_t position = 0;
  EXPECT_EQ(nextSqlStatement("A;B", position), "A;");
  // The position is the index just after the semicolon, where the next call resumes.
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(nextSqlStatement("A;B", position), "B");
  EXPECT_EQ(position, kNoSqlStatement);
  // A call made after the end returns an empty text and leaves the end marker in place.
  EXPECT_EQ(nextSqlStatement("A;B", position), "");
  EXPECT_EQ(position, kNoSqlStatement);
}

TEST(NextSqlStatementDeathTest, UnclosedQuoteIsCritical) {
  uint64_t position = 0;
  EXPECT_EXIT(nextSqlStatement("SELECT 'a;", position), testing::ExitedWithCode(1), "");
}

TEST(GetBuildFromVersion, Table) {
  // A text without a readable number gives 0, so a caller cannot tell a malformed version from
  // build 0.
  const struct {
    std::string version;
    uint64_t build;
  } cases[] = {
      {"3.0.13 [Build: 1500000000]", 1500000000},
      {"3.5.0 [Build: 1599999999] [extra]", 0},  // the last ']' has no number before it
      {"3.0.0 [Build: 12M] [x]", 12},            // "M]" wins over the last ']'
      {"3.0.0 [Build: 7]x", 7},
      {"no bracket", 0},
      {"[Build:1]", 0},  // no blank
      {"1.0 [Build: abc]", 0},
      {"1.0 [Build: ]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(getBuildFromVersion(c.version), c.build) << c.version;
}

}  // namespace
