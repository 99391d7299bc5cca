// Creating, loading and upgrading the schema on a real plug-in.

#include "server/database/schema.h"

#include <cstdlib>

#include "server/schema_fixture.h"
#include "support/schema_tables.h"

namespace {

using dbtest::SchemaDatabase;

// Unlike the fixture of the statement tests, this one leaves the opening to the test: open() where
// the test creates the tables itself, openWithSchema() where it starts from a finished schema.
class Schema : public SchemaDatabase {};

TEST_P(Schema, FreshDatabaseGetsTablesDefaultsAndRevision) {
  open();
  bool created = false;
  ASSERT_EQ(db_CreateTables(GetParam().createPath, created), ERROR_ok);
  EXPECT_TRUE(created);
  EXPECT_EQ(log.count("db_CreateTables() tables created", LOG_INFO), 1u);
  // The count above goes by text and level, so the channel of the line has to be checked
  // separately.
  for (const auto& line : log.lines()) {
    if (line.text == "db_CreateTables() tables created") {
      EXPECT_EQ(line.channel, "SQL");
    }
  }

  for (const std::string& table : kSchemaTables) EXPECT_TRUE(db->tableExists(table)) << table;

  // Every stored instance set is at revision 34: the defaults and this machine's.
  EXPECT_EQ(rows("SELECT COALESCE(string_id, '<defaults>'), value FROM instance_properties "
                 "WHERE ident = 'serverinstance_database_version' ORDER BY 1;"),
            (std::vector<std::vector<std::string>>{{"<defaults>", "34"}, {"machine-a", "34"}}));
  // The same call also loads the instance properties into memory; no separate load comes between
  // creating the tables and this read.
  EXPECT_EQ(MultiPurposeSingleton::instance().instanceProperties().getVariableAsInt(
                instance_prop::serverinstance_database_version),
            34);
  EXPECT_FALSE(rows("SELECT ident FROM server_properties WHERE id = 0 AND server_id = 0;").empty());
  EXPECT_EQ(rows("SELECT client_id, client_unique_id FROM clients WHERE server_id = 0;"),
            (std::vector<std::vector<std::string>>{{"1", "serveradmin"}}));
  EXPECT_EQ(rows("SELECT group_id FROM groups_server WHERE group_id IN (1, 3, 5) AND server_id = 0;").size(), 3u);
  EXPECT_EQ(rows("SELECT group_id FROM groups_channel WHERE group_id IN (1, 4) AND server_id = 0;").size(), 2u);

  // A second start finds the schema and creates nothing.
  log.clear();
  // created still holds true from the first call, so the check for false also proves that the call
  // resets it.
  ASSERT_EQ(db_CreateTables(GetParam().createPath, created), ERROR_ok);
  EXPECT_FALSE(created);
  EXPECT_EQ(log.count("db_CreateTables() tables created", LOG_INFO), 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clients;")[0][0], "1");
}

// The default rows carry their ids; the ids handed out next follow them.
TEST_P(Schema, NewRowsGetIdsAfterTheDefaultOnes) {
  // The shipped defaults insert rows with explicit ids. PostgreSQL's sequences do not advance for
  // such rows, so without moving them on, the next insert would be handed an id that is already
  // taken.
  openWithSchema();
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO clients (server_id, client_unique_id) VALUES (0, 'next');",
       "SELECT client_id FROM clients WHERE client_unique_id = 'next';"},
      {"INSERT INTO groups_server (server_id, name) VALUES (0, 'next');",
       "SELECT group_id FROM groups_server WHERE name = 'next';"},
      {"INSERT INTO groups_channel (server_id, name) VALUES (0, 'next');",
       "SELECT group_id FROM groups_channel WHERE name = 'next';"},
  };
  // Matched to the cases by index: the default client has id 1, and the highest default groups are
  // 5 for servers and 4 for channels, so the next ids are 2, 6 and 5.
  const char* expected[] = {"2", "6", "5"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(exec(cases[i].first), ERROR_ok) << cases[i].first;
    EXPECT_EQ(rows(cases[i].second), (std::vector<std::vector<std::string>>{{expected[i]}}));
  }
}

TEST_P(Schema, OtherMachineFallsBackToTheDefaults) {
  // The schema was created for another machine id, so no stored instance set carries machine-b.
  // Swapping in fresh properties drops what that start loaded, so the revision read at the end has
  // to come from the second call.
  openWithSchema();
  setStartParameter(start_param::machine_id, "machine-b");
  Variables fresh(instancePropertyPrototype());
  MultiPurposeSingleton::instance().instanceProperties().moveFrom(fresh);
  // Starts as true so that the false below is the call's own answer.
  bool created = true;
  ASSERT_EQ(db_CreateTables(GetParam().createPath, created), ERROR_ok);
  EXPECT_FALSE(created);
  EXPECT_EQ(MultiPurposeSingleton::instance().instanceProperties().getVariableAsInt(
                instance_prop::serverinstance_database_version),
            34);
}

TEST_P(Schema, UpgradeRunsEachStepAndStoresIt) {
  openWithSchema();
  // Puts the stored revision back by one, which makes 34 the single step to run. A step script is
  // named after the revision it leads to.
  ASSERT_EQ(updateDatabaseVersion(33), ERROR_ok);
  script("update_34.sql", "INSERT INTO korvalink3_metadata (ident, value) VALUES ('step', '34');");
  ASSERT_EQ(updateTables(33), ERROR_ok);
  EXPECT_EQ(log.count("database updated successfully to revision: 34", LOG_INFO), 1u);
  EXPECT_EQ(rows("SELECT value FROM korvalink3_metadata WHERE ident = 'step';")[0][0], "34");
  // DISTINCT folds the default set and the machine's set into one row only if both carry the new
  // revision.
  EXPECT_EQ(rows("SELECT DISTINCT value FROM instance_properties "
                 "WHERE ident = 'serverinstance_database_version';"),
            (std::vector<std::vector<std::string>>{{"34"}}));
  // At the current revision nothing runs.
  log.clear();
  ASSERT_EQ(updateTables(34), ERROR_ok);
  EXPECT_TRUE(log.lines().empty());
}

// A database a newer program made is refused with one line naming both
// revisions, and stays as it was: no script is looked for, nothing stored.
TEST_P(Schema, ARevisionAboveOursIsRefusedAndLeftAsItIs) {
  openWithSchema();
  ASSERT_EQ(updateDatabaseVersion(35), ERROR_ok);
  // 36 is the step that would follow 35. Its row would give away an upgrade that just counted on
  // from the stored revision.
  script("update_36.sql", "INSERT INTO korvalink3_metadata (ident, value) VALUES ('step', '36');");
  log.clear();
  EXPECT_EQ(updateTables(35), ERROR_database_error);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "the database is of schema revision 35, made by a newer kl3server; this one knows revisions up to 34 and "
            "does not change it (start the newer kl3server on it)");
  EXPECT_EQ(log.lines()[0].level, LOG_ERROR);
  EXPECT_TRUE(rows("SELECT value FROM korvalink3_metadata WHERE ident = 'step';").empty());
  EXPECT_EQ(rows("SELECT DISTINCT value FROM instance_properties "
                 "WHERE ident = 'serverinstance_database_version';")[0][0],
            "35");
}

TEST_P(Schema, FailedUpgradeStepIsReturnedAndKeepsTheRevision) {
  openWithSchema();
  ASSERT_EQ(updateDatabaseVersion(33), ERROR_ok);
  // The engine rejects this text, so the step fails before its revision may be stored. The
  // database then still says 33, and a later upgrade begins with the same step.
  script("update_34.sql", "THIS IS NOT SQL;");
  EXPECT_EQ(updateTables(33), ERROR_database_error);
  EXPECT_EQ(log.count("database update to revision: 34 failed!", LOG_ERROR), 1u);
  EXPECT_EQ(rows("SELECT DISTINCT value FROM instance_properties "
                 "WHERE ident = 'serverinstance_database_version';")[0][0],
            "33");
}

TEST_P(Schema, PluginSpecificStepWinsOverTheGenericOne) {
  openWithSchema();
  // Both scripts lead to 34 and write the same ident, so the stored value tells which of them ran.
  script("update_" + db->pluginShortName() + "_34.sql",
         "INSERT INTO korvalink3_metadata (ident, value) VALUES ('step', 'specific');");
  script("update_34.sql", "INSERT INTO korvalink3_metadata (ident, value) VALUES ('step', 'generic');");
  // The stored revision is already 34 here. The step runs all the same, because the argument and
  // not the database decides where the upgrade begins.
  ASSERT_EQ(updateTables(33), ERROR_ok);
  EXPECT_EQ(rows("SELECT value FROM korvalink3_metadata WHERE ident = 'step';")[0][0], "specific");
}

// The PostgreSQL plug-in finds its own step; the others, finding none named
// after them, run the generic one.
TEST_P(Schema, PostgresqlStepBesideTheGenericOne) {
  openWithSchema();
  script("update_postgresql_34.sql", "INSERT INTO korvalink3_metadata (ident, value) VALUES ('step', 'postgresql');");
  script("update_34.sql", "INSERT INTO korvalink3_metadata (ident, value) VALUES ('step', 'generic');");
  ASSERT_EQ(updateTables(33), ERROR_ok);
  EXPECT_EQ(rows("SELECT value FROM korvalink3_metadata WHERE ident = 'step';")[0][0],
            std::string(GetParam().plugin) == "kl3db_postgresql" ? "postgresql" : "generic");
}

TEST_P(Schema, DropThenCreateMakesAFreshSchema) {
  openWithSchema();
  // With the default client gone, the count of 1 at the end can only come from a new run of the
  // defaults, not from rows that outlived the drop.
  ASSERT_EQ(exec("DELETE FROM clients;"), ERROR_ok);
  EXPECT_TRUE(dropTables(GetParam().createPath));
  EXPECT_FALSE(db->tableExists("channels"));
  bool created = false;
  ASSERT_EQ(db_CreateTables(GetParam().createPath, created), ERROR_ok);
  EXPECT_TRUE(created);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM clients;")[0][0], "1");
}

// Trailing slashes are stripped and one is put back, so create_sqlite/// becomes create_sqlite/.
// An empty path and one made of slashes only both end up as a single slash.
TEST(SchemaPrefix, CreationPathKeepsExactlyOneTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"create_sqlite/", "create_sqlite/"},
      {"create_sqlite", "create_sqlite/"},
      {"create_sqlite///", "create_sqlite/"},
      {"", "/"},
      {"///", "/"},
  };
  for (const auto& [path, prefix] : cases) EXPECT_EQ(creationScriptPrefix(path), prefix) << path;
}

INSTANTIATE_TEST_SUITE_P(Plugins, Schema, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

// GoogleTest runs suites whose names end in DeathTest before the others, so the suffix matters.
class SchemaDeathTest : public SchemaDatabase {};

TEST_P(SchemaDeathTest, DefaultsStoringARevisionAreRefused) {
  // Replaces the shipped defaults with a script that stores a revision of its own. Creation
  // accepts none from there and ends the process with code 1.
  script(std::string(GetParam().createPath) + "defaults.sql",
         "INSERT INTO instance_properties (server_id, id, ident, value) "
         "VALUES (0, 0, 'serverinstance_database_version', '5');");
  // The statement runs in a child process, so the database is opened inside it and not before. The
  // sink sends the log to standard error, the only output the expected pattern is compared with.
  EXPECT_EXIT(
      {
        StderrSink err;
        open();
        bool created = false;
        static_cast<void>(db_CreateTables(GetParam().createPath, created));  // ends the process
      },
      ::testing::ExitedWithCode(1), "db_CreateTables\\(\\) found invalid database version");
}

INSTANTIATE_TEST_SUITE_P(Plugins, SchemaDeathTest, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
