// DatabaseTransaction on each real plug-in: every statement of the thread
// inside a guard runs on the guard's connection and in its transaction, a
// guard that is not committed takes it all back, a nested guard is a
// savepoint, and the memory steps given to undoOnRollback follow the
// outcome. A script of several statements is stored whole or not at all.

#include "server/database/database_transaction.h"

#include <thread>
#include <vector>

#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

class Transactions : public OpenSchemaDatabase {
 protected:
  void SetUp() override {
    OpenSchemaDatabase::SetUp();
    if (!ready()) return;
    ASSERT_EQ(exec("CREATE TABLE kept_values (v VARCHAR(20));"), ERROR_ok);
  }

  Rows values() { return rows("SELECT v FROM kept_values ORDER BY v;"); }

  // What another thread (on a connection of its own) reads meanwhile.
  Rows valuesSeenElsewhere() {
    Rows seen;
    std::thread other([&] { seen = values(); });
    other.join();
    return seen;
  }
};

TEST_P(Transactions, StatementsOfTheThreadShareTheGuardsTransaction) {
  {
    DatabaseTransaction transaction(*db);
    ASSERT_EQ(transaction.opened(), ERROR_ok);
    ASSERT_EQ(exec("INSERT INTO kept_values VALUES ('a');"), ERROR_ok);
    // Read back on the guard's connection, unseen elsewhere until committed.
    EXPECT_EQ(values(), (Rows{{"a"}}));
    EXPECT_EQ(valuesSeenElsewhere(), Rows{});
    ASSERT_EQ(transaction.commit(), ERROR_ok);
    EXPECT_EQ(transaction.commit(), ERROR_database_error);  // once only
  }
  EXPECT_EQ(valuesSeenElsewhere(), (Rows{{"a"}}));

  {
    DatabaseTransaction transaction(*db);
    ASSERT_EQ(exec("INSERT INTO kept_values VALUES ('b');"), ERROR_ok);
    ASSERT_EQ(exec("DELETE FROM kept_values WHERE v = 'a';"), ERROR_ok);
  }  // not committed
  EXPECT_EQ(values(), (Rows{{"a"}}));

  // A statement the database refuses inside leaves the connection usable
  // once the guard rolled back.
  {
    DatabaseTransaction transaction(*db);
    ASSERT_EQ(exec("INSERT INTO kept_values VALUES ('c');"), ERROR_ok);
    EXPECT_NE(exec("INSERT INTO no_such_table VALUES ('d');"), ERROR_ok);
    transaction.rollback();
    transaction.rollback();  // idempotent
  }
  EXPECT_EQ(values(), (Rows{{"a"}}));
  EXPECT_EQ(exec("INSERT INTO kept_values VALUES ('e');"), ERROR_ok);
  EXPECT_EQ(valuesSeenElsewhere(), (Rows{{"a"}, {"e"}}));
}

TEST_P(Transactions, ANestedGuardIsASavepointAndMemoryStepsFollowTheOutcome) {
  std::vector<std::string> undone;
  const auto undoStep = [&](const std::string& name) {
    DatabaseTransaction::undoOnRollback(*db, [&undone, name] { undone.push_back(name); });
  };
  undoStep("outside any transaction");  // nothing could roll it back: dropped
  {
    DatabaseTransaction outer(*db);
    ASSERT_EQ(exec("INSERT INTO kept_values VALUES ('outer');"), ERROR_ok);
    {
      DatabaseTransaction inner(*db);
      ASSERT_EQ(inner.opened(), ERROR_ok);
      ASSERT_EQ(exec("INSERT INTO kept_values VALUES ('inner rolled back');"), ERROR_ok);
      undoStep("inner rolled back");
    }
    EXPECT_EQ(undone, std::vector<std::string>{"inner rolled back"});
    {
      DatabaseTransaction inner(*db);
      ASSERT_EQ(exec("INSERT INTO kept_values VALUES ('inner kept');"), ERROR_ok);
      undoStep("inner kept");
      ASSERT_EQ(inner.commit(), ERROR_ok);
    }
    undoStep("outer");
    EXPECT_EQ(values(), (Rows{{"inner kept"}, {"outer"}}));
    ASSERT_EQ(outer.commit(), ERROR_ok);
  }
  // Committed: the steps are dropped.
  EXPECT_EQ(undone, std::vector<std::string>{"inner rolled back"});
  EXPECT_EQ(valuesSeenElsewhere(), (Rows{{"inner kept"}, {"outer"}}));

  undone.clear();
  {
    DatabaseTransaction outer(*db);
    ASSERT_EQ(exec("DELETE FROM kept_values;"), ERROR_ok);
    undoStep("first");
    {
      DatabaseTransaction inner(*db);
      undoStep("second");
      ASSERT_EQ(inner.commit(), ERROR_ok);
    }
  }  // the outer one rolls back: both steps run, newest first
  EXPECT_EQ(undone, (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(values(), (Rows{{"inner kept"}, {"outer"}}));
}

TEST_P(Transactions, AScriptOfSeveralStatementsIsStoredWholeOrNotAtAll) {
  EXPECT_NE(exec("INSERT INTO kept_values VALUES ('first'); INSERT INTO no_such_table VALUES ('second');"), ERROR_ok);
  EXPECT_EQ(values(), Rows{});
  EXPECT_EQ(exec("INSERT INTO kept_values VALUES ('first'); INSERT INTO kept_values VALUES ('second');"), ERROR_ok);
  EXPECT_EQ(valuesSeenElsewhere(), (Rows{{"first"}, {"second"}}));
}

INSTANTIATE_TEST_SUITE_P(Plugins, Transactions, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
