/*
 * Checks how a script file turns into statement text, without any database. A file is joined into
 * one line, its repeat part for bulk rows is cut out, and a returning column is split off at the
 * arrow. The cache does the lookup: it tries the creation folder first, then the plain SQL path,
 * and keeps what it read until cleared. Clearing also ends the start phase, in which a missing
 * script ends the process; afterwards it is only logged.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "server/database/sql_script.h"
#include "server/db_test_support.h"

using dbtest::TempDir;
using dbtest::writeFile;

namespace {

struct LoaderCase {
  const char* name;
  std::string file;
  std::string joined;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LoaderCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LoaderCase& c, std::ostream* out) { *out << c.name; }

class ScriptLoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(ScriptLoader, JoinsLinesAndDropsEarlyComments) {
  TempDir dir;
  writeFile(dir.path() / "s.sql", GetParam().file);
  // The creation folder does not exist, so the script is found through the second path.
  SQLScriptCache cache(dir.str() + "/none/", dir.str() + "/");
  EXPECT_EQ(setSQLfromFile(cache, "s.sql"), GetParam().joined);
}

// Lines are joined with nothing between them, so a script needs its own blank at a line end: a and
// from become afrom. A comment line is dropped only if its dashes start at offset 0, 1 or 2; at
// offset 3 it stays, and in the joined line it then covers all that follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptLoader,
    ::testing::Values(LoaderCase{"LinesJoinBare", "select a\nfrom t\n", "select afrom t"},
                      LoaderCase{"CommentInFirstThreeColumnsDropped", "--x\n -- y\n  -- note\nA\n", "A"},
                      LoaderCase{"CommentFurtherRightKeptWhole", "   -- note\nBx -- tail\n", "   -- noteBx -- tail"},
                      LoaderCase{"CarriageReturnsAndLastLineWithoutFeed", "a \r\nb", "a b"},
                      LoaderCase{"OnlyComments", "-- one\n-- two\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptPrepare, WorkedBulkExample) {
  const std::string loaded = "INSERT INTO t (sid, k, v) VALUES (:sid:, :k*:, :v*:)[[[,(:sid:, :k*:, :v*:)]]];";
  const SQLScriptEntry entry = prepareSQLScript(loaded);
  EXPECT_EQ(entry.text, "INSERT INTO t (sid, k, v) VALUES (:sid:, :k*0:, :v*0:);");
  // The brackets began at offset 52 of the loaded text. Numbering the two starred markers before
  // them adds one character each, so further rows go in at 54, between the closing parenthesis and
  // the semicolon.
  EXPECT_EQ(entry.insertPoint, 54u);
  // The markers here stay unnumbered, unlike those of the first row, and a blank is put in front.
  EXPECT_EQ(entry.repeatPart, " ,(:sid:, :k*:, :v*:)");
}

TEST(ScriptPrepare, OnlyFirstRepeatPartIsCutOut) {
  // Without a repeat part the text is left alone: the starred marker gets no number and the insert
  // point is 0.
  const SQLScriptEntry plain = prepareSQLScript("UPDATE t SET a = :a*: WHERE b = :b:");
  EXPECT_EQ(plain.text, "UPDATE t SET a = :a*: WHERE b = :b:");
  EXPECT_EQ(plain.insertPoint, 0u);
  EXPECT_EQ(plain.repeatPart, "");

  const SQLScriptEntry two = prepareSQLScript("V (:x*:)[[[,(:x*:)]]] tail [[[,(:y*:)]]];");
  // The second bracket group stays in the text as it is written, but its marker is numbered like
  // the others outside the cut.
  EXPECT_EQ(two.text, "V (:x*0:) tail [[[,(:y*0:)]]];");
  EXPECT_EQ(two.insertPoint, 9u);
  EXPECT_EQ(two.repeatPart, " ,(:x*:)");
}

TEST(ScriptPrepare, ReturningColumnSplitsAtFirstArrow) {
  using Split = std::pair<std::string, std::string>;
  // Blanks around the arrow are kept on both sides. One final semicolon is dropped from the column
  // part, so c;; keeps one, while text without an arrow keeps its own.
  EXPECT_EQ(splitReturningColumn("INSERT INTO c (a) VALUES (1) -> id;"), Split("INSERT INTO c (a) VALUES (1) ", " id"));
  EXPECT_EQ(splitReturningColumn("INSERT x ->"), Split("INSERT x ", ""));
  EXPECT_EQ(splitReturningColumn("a -> b -> c;;"), Split("a ", " b -> c;"));
  EXPECT_EQ(splitReturningColumn("SELECT 1;"), Split("SELECT 1;", ""));
}

TEST(ScriptPaths, CreateDirectoryComposedFromBothParameters) {
  struct Case {
    const char* sqlPath;
    const char* createPath;
    const char* expected;
  };
  // Both parts have their trailing slashes reduced to one and are then appended. A leading slash
  // of the second part is kept, so /abs still lands below sql, and an empty second part adds a
  // slash of its own.
  const Case cases[] = {
      {"sql/", "create_sqlite/", "sql/create_sqlite/"},
      {"sql", "create_sqlite", "sql/create_sqlite/"},
      {"sql///", "create_sqlite//", "sql/create_sqlite/"},
      {"", "x", "/x/"},
      {"//", "x/", "/x/"},
      {"sql/", "", "sql//"},
      {"sql", "/abs", "sql//abs/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(composeCreateScriptPath(c.sqlPath, c.createPath), c.expected) << c.sqlPath << " + " << c.createPath;
}

TEST(ScriptCache, CreateDirectoryFirstThenSqlPathAsWritten) {
  TempDir dir;
  const std::string sqlPath = dir.str() + "/sql";  // no slash: names are appended bare
  writeFile(dir.path() / "sql/create_sqlite/both.sql", "from create dir");
  writeFile(dir.path() / "sql/both.sql", "from sql dir");
  // The SQL path ends in sql without a slash, so looking up only.sql opens sqlonly.sql beside the
  // folder.
  writeFile(dir.path() / "sqlonly.sql", "appended bare");
  SQLScriptCache cache(composeCreateScriptPath(sqlPath, "create_sqlite"), sqlPath);
  EXPECT_EQ(cache.getScript("both.sql")->text, "from create dir");
  EXPECT_EQ(cache.getScript("only.sql")->text, "appended bare");
}

TEST(ScriptCache, DefaultsFindCreationScriptsNamedWithTheirFolder) {
  TempDir dir;
  writeFile(dir.path() / "sql/create_sqlite/create_tables.sql", "CREATE TABLE x (a);");
  // The default paths are relative, so the test moves into its own folder. It moves back before
  // the first ASSERT, which would leave the function on failure and skip the way back.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  SQLScriptCache cache(composeCreateScriptPath("sql/", "create_sqlite/"), "sql/");
  // The creation folder would give create_sqlite twice in the path, where no file exists; the
  // plain SQL path then finds it.
  const auto entry = cache.getScript("create_sqlite/create_tables.sql");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->text, "CREATE TABLE x (a);");
}

TEST(ScriptCache, ReadsOnceUntilCleared) {
  TempDir dir;
  const auto file = dir.path() / "q.sql";
  writeFile(file, "first");
  SQLScriptCache cache(dir.str() + "/c/", dir.str() + "/");
  EXPECT_EQ(cache.getScript("q.sql")->text, "first");
  writeFile(file, "second");
  EXPECT_EQ(cache.getScript("q.sql")->text, "first");
  cache.clear();
  EXPECT_EQ(cache.getScript("q.sql")->text, "second");
}

TEST(ScriptCache, MissingScriptAfterStartIsAnErrorOnly) {
  TempDir dir;
  dbtest::LogCapture log;
  SQLScriptCache cache(dir.str() + "/c/", dir.str() + "/");
  cache.clear();  // the start is over
  EXPECT_FALSE(cache.getScript("x.sql").has_value());
  EXPECT_EQ(log.count("setSQLfromFile( file:x.sql) failed", LOG_ERROR), 1u);
}

TEST(ScriptCacheDeathTest, MissingScriptDuringStartEndsTheProcess) {
  // This style starts the test program anew for the child instead of going on from a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // No sink: the line reaches standard error by itself, naming both folders
  // (the child makes a folder of its own) and the settings behind them.
  EXPECT_EXIT(
      {
        SQLScriptCache cache(dir.str() + "/c/", dir.str() + "/");
        cache.getScript("x.sql");
      },
      ::testing::ExitedWithCode(1),
      ::testing::ContainsRegex("\\|CRITICAL\\|DatabaseQuery \\|   \\|setSQLfromFile\\( file:x\\.sql\\) failed: "
                               "not found in \"/[^\"]+/c/\" nor in \"/[^\"]+/\" \\(start parameters "
                               "dbsqlpath, dbsqlcreatepath\\)\n"));
}

}  // namespace
