/*
 * Drives DatabaseQuery from a named script to the statement text that a recording fake plug-in
 * receives. A test writes a script file, loads it with setSQL, binds values by name and runs the
 * query; the captured log then shows what was sent, or that nothing was. Bulk inserts take more
 * steps: prepareBulkInsert leaves a head and a repeat part, rows are appended to the query's
 * result, and db_bulk_insert joins the three. Busy waits are recorded instead of slept, so the
 * retry tests finish without delay.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "server/database/database_query.h"
#include "server/database/fake_database_fixture.h"

namespace {

using Texts = std::vector<std::string>;

class QueryOnFake : public dbtest::DatabaseFixture {
 protected:
  void SetUp() override { openDatabase(); }

  // The statement text as it reached the plug-in (the fake echoes it as the
  // only value of its only row).
  std::string echoed(DatabaseQuery& query) {
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After
    // a failure the code goes on to the eof check, which keeps getString from reading a row that
    // isn't there.
    EXPECT_EQ(query.executeQuery(), ERROR_ok);
    if (query.result().eof()) return "<no row>";
    return std::string(query.result().getString(query.result().columnIndex("value")));
  }
};

// Strings get quotes and doubled inner quotes while the backslash stays as it is; raw strings and
// numbers go in bare. The numbers are the limits of their types, so a binder that narrows or
// changes the sign would show up. Binding n twice keeps the later value.
TEST_F(QueryOnFake, BindersQuoteOnlyWhereTheyShould) {
  script("bind.sql", "s=:s: r=:r: i=:i: u=:u: l=:l: n=:n:");
  DatabaseQuery query(*db);
  ASSERT_TRUE(query.setSQL("bind.sql"));
  query.setString("s", "it's \\ ok");
  query.setRawString("r", "col_1,Col2");
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum can't be
  // spelled as one int literal.
  query.setInt("i", -2147483647 - 1);
  query.setUInt("u", 4294967295u);
  query.setUInt64("l", 18446744073709551615ull);
  query.setString("n", "first");
  query.setString("n", "second");
  EXPECT_EQ(echoed(query),
            "s='it''s \\ ok' r=col_1,Col2 i=-2147483648 u=4294967295 l=18446744073709551615 "
            "n='second'");
}

TEST_F(QueryOnFake, ParametersAreSubstitutedFromTheRight) {
  struct Case {
    const char* script;
    std::vector<std::pair<std::string, int32_t>> bound;
    const char* result;
    const char* loggedError;  // nullptr: none
  };
  // The two half-bound cases show the direction. With only a bound, :b: is met first and stops the
  // work, so :a: stays in the text too. With only b bound, the 2 is already in place when :a:
  // fails. A lone colon inside a literal is no parameter, and a binding without a place in the
  // text is ignored.
  const Case cases[] = {
      {"select :a: + :b:", {{"a", 1}, {"b", 2}}, "select 1 + 2", nullptr},
      {"select :a: + :b:", {{"a", 1}}, "select :a: + :b:", "invalid parameter found :b:"},
      {"select :a: + :b:", {{"b", 2}}, "select :a: + 2", "invalid parameter found :a:"},
      {"select 'x:y'", {}, "select 'x:y'", nullptr},
      {"select :a:", {{"a", -3}, {"unused", 9}}, "select -3", nullptr},
  };
  for (const Case& c : cases) {
    log.clear();
    script("sub.sql", c.script);
    // Each case rewrites sub.sql under the same name, so the cached text of the case before has to
    // go.
    db->scriptCache().clear();
    DatabaseQuery query(*db);
    ASSERT_TRUE(query.setSQL("sub.sql"));
    for (const auto& [name, value] : c.bound) query.setInt(name, value);
    EXPECT_EQ(query.applyParameters(), c.loggedError == nullptr) << c.script;
    EXPECT_EQ(query.sql(), c.result) << c.script;
    if (c.loggedError != nullptr) {
      EXPECT_EQ(log.count(c.loggedError, LOG_ERROR), 1u);
    }
  }
}

// Each value contains the other's marker. If inserted text were searched again, the :a: inside b's
// value would be replaced as well and break the literal.
TEST_F(QueryOnFake, BoundValuesAreNeverScannedAgain) {
  script("colons.sql", "select :a:, :b:");
  DatabaseQuery query(*db);
  query.setSQL("colons.sql");
  query.setString("a", ":b:");
  query.setString("b", "x:a:y");
  EXPECT_EQ(echoed(query), "select ':b:', 'x:a:y'");
}

TEST_F(QueryOnFake, UnboundParameterStillRunsAndTheDatabaseJudges) {
  script("half.sql", "select :a: + :b:");
  DatabaseQuery query(*db);
  query.setSQL("half.sql");
  query.setInt("a", 1);
  EXPECT_EQ(query.execute(), ERROR_ok);
  // The text goes out with :a: still in it although a is bound, since substitution stopped at :b:
  // on the right.
  EXPECT_EQ(received("exec "), Texts{"exec 0: select :a: + :b:"});
}

TEST_F(QueryOnFake, RefusedIdentifierKeepsTheQueryFromTheDatabase) {
  script("ident.sql", "SELECT :col: FROM t");
  // Raw values go in without quotes, so the permitted characters are what limits them. The last
  // entry is a letter outside ASCII in UTF-8, which is refused too.
  for (const std::string bad : {"a b", "x; DROP TABLE t", "n'", "a-b", "\xC3\xA9"}) {
    log.clear();
    DatabaseQuery query(*db);
    query.setSQL("ident.sql");
    query.setRawString("col", bad);
    EXPECT_EQ(query.execute(), ERROR_database_error) << bad;
    EXPECT_EQ(query.executeQuery(), ERROR_database_error) << bad;
    EXPECT_FALSE(query.applyParameters());
    EXPECT_TRUE(received("exec ").empty());
    EXPECT_TRUE(received("open ").empty());
    // Three calls were made on the same query, yet the refusal is logged once.
    EXPECT_EQ(log.count("refused value for :col: (only letters, digits, '_' and ',' allowed)", LOG_ERROR), 1u);
  }
}

TEST_F(QueryOnFake, ReturningColumnAndOutputsReachTheCaller) {
  script("ins.sql", "INSERT INTO c (a) VALUES (:a:) -> client_id;");
  DatabaseQuery query(*db);
  query.setSQL("ins.sql");
  query.setInt("a", 3);
  // The part after the arrow is split off before anything runs and keeps its leading space; the
  // closing semicolon belongs to neither part.
  EXPECT_EQ(query.returningColumn(), " client_id");
  EXPECT_EQ(query.execute(), ERROR_ok);
  EXPECT_EQ(query.insertId(), 42u);
  EXPECT_EQ(query.affectedRows(), 1);
  EXPECT_EQ(received("exec "), Texts{"exec 0: INSERT INTO c (a) VALUES (3)  -> client_id"});
}

TEST_F(QueryOnFake, WorkedBulkExampleReachesThePluginAssembled) {
  script("bulk.sql",
         "-- example bulk insert\nINSERT INTO t (sid, k, v) VALUES \n(:sid:, :k*:, :v*:)\n"
         "[[[,(:sid:, :k*:, :v*:)]]];\n");
  DatabaseQuery query(*db);
  query.setSQL("bulk.sql");
  query.setUInt64("sid", 7);
  // Only v is named for quoting, so in the final statement the k values are bare and the v values
  // are quoted and escaped. The plain :sid: is filled in both parts at this step.
  ASSERT_EQ(query.prepareBulkInsert({"v"}), ERROR_ok);
  EXPECT_EQ(query.sql(), "INSERT INTO t (sid, k, v) VALUES (7, , );");
  EXPECT_EQ(query.repeatPart(), " ,(7, , )");
  // The first offset is where the repeat parts go: 40, the position of the semicolon in the head.
  // Then come the insert points of k and v in the head, 37 and 39, and those in the repeat part, 6
  // and 8. They index the texts after :sid: became 7, so changing either text afterwards would
  // make them wrong.
  EXPECT_EQ(query.result().bulkOffsets(), (std::vector<uint64_t>{40, 37, 39, 6, 8}));
  DatabaseQueryResult& rows = query.result();
  ASSERT_EQ(rows.columnIndex("k"), 0);
  ASSERT_EQ(rows.columnIndex("v"), 1);
  const char* first[] = {"1", "a'b"};
  const uint64_t firstLengths[] = {1, 3};
  rows.appendRow(first, firstLengths);
  const char* second[] = {"2", "c"};
  const uint64_t secondLengths[] = {1, 1};
  rows.appendRow(second, secondLengths);
  // The first row fills the head, and the second fills one copy of the repeat part placed before
  // the semicolon.
  EXPECT_EQ(db->db_bulk_insert(query.sql(), query.repeatPart(), rows), ERROR_ok);
  EXPECT_EQ(received("bulk "), Texts{"bulk 0: INSERT INTO t (sid, k, v) VALUES (7, 1, 'a''b') ,(7, 2, 'c');"});
}

TEST_F(QueryOnFake, RepeatedFieldTakesItsColumnEachTime) {
  script("twice.sql", "INSERT INTO t VALUES (:a*:, :b*:, :a*:)[[[,(:a*:, :b*:, :a*:)]]];");
  DatabaseQuery query(*db);
  query.setSQL("twice.sql");
  ASSERT_EQ(query.prepareBulkInsert({"b"}), ERROR_ok);
  // Occurrences count places, not columns: a, b and a again make three, while a row still supplies
  // two values.
  EXPECT_EQ(query.result().occurrenceCount(), 3u);
  const char* row[] = {"x", "y"};
  const uint64_t lengths[] = {1, 1};
  query.result().appendRow(row, lengths);
  query.result().appendRow(row, lengths);
  EXPECT_EQ(db->db_bulk_insert(query.sql(), query.repeatPart(), query.result()), ERROR_ok);
  EXPECT_EQ(received("bulk "), Texts{"bulk 0: INSERT INTO t VALUES (x, 'y', x) ,(x, 'y', x);"});
}

TEST_F(QueryOnFake, BulkDescriptionFaultsGiveDatabaseError) {
  struct Case {
    const char* script;
    bool mismatchLogged;
  };
  // Head and repeat part must have the same fields in the same order. The last two cases do agree
  // on their single field and fail on the unbound :nope: instead, so no mismatch is logged.
  const Case cases[] = {
      {"INSERT INTO t VALUES (:a*:, :b*:)[[[,(:a*:)]]];", true},        // field missing
      {"INSERT INTO t VALUES (:a*:, :b*:)[[[,(:b*:, :a*:)]]];", true},  // other order
      {"INSERT INTO t VALUES (:a*:, :nope:)[[[,(:a*:)]]];", false},     // unbound plain
      {"INSERT INTO t VALUES (:a*:)[[[,(:a*:, :nope:)]]];", false},     // unbound in repeat
  };
  for (const Case& c : cases) {
    log.clear();
    script("bad.sql", c.script);
    db->scriptCache().clear();
    DatabaseQuery query(*db);
    query.setSQL("bad.sql");
    EXPECT_EQ(query.prepareBulkInsert({}), ERROR_database_error) << c.script;
    EXPECT_EQ(log.count("rep fields / insert point size not same for sql and repeat part", LOG_ERROR),
              c.mismatchLogged ? 1u : 0u)
        << c.script;
  }
}

TEST_F(QueryOnFake, BusyDatabaseIsAskedAgainAfterInjectedWaits) {
  // Closes the database from SetUp before another is opened with different plug-in parameters.
  db.reset();
  openDatabase("kl3db_fake_recording", "busy=3");
  script("q.sql", "SELECT 1");
  DatabaseQuery query(*db);
  query.setSQL("q.sql");
  EXPECT_EQ(query.executeQuery(), ERROR_ok);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, DatabaseQuery::kBusyWait));
  // Three busy answers and then the one that succeeds; the notice is logged on the first wait
  // only.
  EXPECT_EQ(received("open ").size(), 4u);
  EXPECT_EQ(log.count("database busy, waiting for finishing index tasks, may take some time!", LOG_INFO), 1u);
  EXPECT_EQ(query.result().rowCount(), 1u);
}

TEST_F(QueryOnFake, EndlesslyBusyDatabaseStopsAtTheBound) {
  db.reset();
  openDatabase("kl3db_fake_recording", "busy=forever");
  script("q.sql", "SELECT 1");
  DatabaseQuery query(*db);
  query.setSQL("q.sql");
  // The caller gets the busy code itself rather than a general database error, so it can tell the
  // two apart.
  EXPECT_EQ(query.executeQuery(), ERROR_database_reinvoke_command);
  EXPECT_EQ(waits.size(), static_cast<size_t>(DatabaseQuery::kMaxBusyRetries));
  EXPECT_EQ(log.count("database still busy after 12 retries, giving up", LOG_ERROR), 1u);
  EXPECT_EQ(log.count("database busy, waiting for finishing index tasks, may take some time!", LOG_INFO), 1u);
}

TEST_F(QueryOnFake, MissingScriptAfterStartGivesDatabaseErrorUnsent) {
  db->scriptCache().clear();  // the start is over
  DatabaseQuery query(*db);
  EXPECT_FALSE(query.setSQL("nosuch.sql"));
  EXPECT_EQ(query.execute(), ERROR_database_error);
  EXPECT_EQ(query.executeQuery(), ERROR_database_error);
  EXPECT_EQ(query.prepareBulkInsert({}), ERROR_database_error);
  EXPECT_TRUE(received("exec ").empty());
  EXPECT_TRUE(received("open ").empty());
  // setSQL logs the failure; the three calls after it only return the error.
  EXPECT_EQ(log.count("setSQLfromFile( file:nosuch.sql) failed", LOG_ERROR), 1u);
}

class QueryOnFakeDeathTest : public QueryOnFake {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary again for the child instead of continuing in a
    // fork of a process that has other threads, such as the database's worker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QueryOnFake::SetUp();
  }
};

// The names given to prepareBulkInsert must be repeat fields of the script. Here a is one and zzz
// is not, which ends the process with code 1 instead of returning an error.
TEST_F(QueryOnFakeDeathTest, QuotedFieldThatIsNoRepeatFieldEndsTheProcess) {
  script("b.sql", "INSERT INTO t VALUES (:a*:)[[[,(:a*:)]]];");
  EXPECT_EXIT(
      {
        StderrSink err;
        DatabaseQuery query(*db);
        query.setSQL("b.sql");
        static_cast<void>(query.prepareBulkInsert({"a", "zzz"}));  // ends the process
      },
      ::testing::ExitedWithCode(1), "invalid amount of field names");
}

}  // namespace
