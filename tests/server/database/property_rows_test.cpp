// Property sets saved to and loaded from rows on a real plug-in.

#include "server/database/property_rows.h"

#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;

// Adds nothing to its base; it gives the tests a suite name of their own, which the instantiation
// at the end needs to run them on each backend.
class PropertyRows : public OpenSchemaDatabase {};

// Saves a full set, loads it into a fresh one of the same prototype and compares item by item, for
// each of the four tables.
TEST_P(PropertyRows, EveryPersistedItemRoundTripsForEachKindOfSet) {
  struct Case {
    PropertyTable table;
    const VariablesPrototype& prototype;
  };
  const Case cases[] = {
      {PropertyTable::instance, instancePropertyPrototype()},
      {PropertyTable::server, virtualServerPropertyPrototype()},
      {PropertyTable::channel, channelPropertyPrototype()},
      {PropertyTable::client, clientPropertyPrototype()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(propertyTableName(c.table));
    Variables saved(c.prototype);
    // Flag 0x1 selects the items that are written to the database; the row count checked below
    // equals the number of these indices.
    const std::vector<uint64_t> persisted = c.prototype.getIndicesWithFlags(0x1);
    // With an empty list the loops below would compare nothing and the test would pass without
    // proving anything.
    ASSERT_FALSE(persisted.empty());
    // A value every type accepts and that differs from the defaults; texts
    // carry quotes and a backslash.
    for (uint64_t index : persisted) {
      // The index is part of the text, so two items whose rows got mixed up would not compare
      // equal.
      if (c.prototype.defaults()[index].type == vt_string)
        EXPECT_EQ(saved.setVariableAsString(index, "it's \\' OR 1=1 -- " + std::to_string(index)), ERROR_ok);
      else EXPECT_EQ(saved.setVariableAsString(index, "1"), ERROR_ok);
    }
    // The owner id comes before the server id. The two differ here, so swapping them would make
    // the count below find no rows.
    ASSERT_EQ(saveVariablesToDatabase(saved, c.table, 7, 3), ERROR_ok);
    Variables loaded(c.prototype);
    ASSERT_EQ(loadPropertiesById(loaded, c.table, 7, 3), ERROR_ok);
    for (uint64_t index : persisted)
      EXPECT_EQ(loaded.getVariableAsString(index), saved.getVariableAsString(index)) << c.prototype.getName(index);
    // Saving again replaces the rows instead of adding to them.
    ASSERT_EQ(saveVariablesToDatabase(saved, c.table, 7, 3), ERROR_ok);
    // Two saves have run by now. Had the second not deleted first, the count would be twice the
    // number of persisted items.
    EXPECT_EQ(rows(std::string("SELECT COUNT(*) FROM ") + propertyTableName(c.table) +
                   " WHERE id = 7 AND server_id = 3;")[0][0],
              std::to_string(persisted.size()));
  }
}

// A load that finds no rows reports it with a code of its own and leaves the values in the set
// alone, so a caller can go on with what it had.
TEST_P(PropertyRows, OwnerWithoutRowsGives1281AndKeepsTheSet) {
  Variables set(virtualServerPropertyPrototype());
  set.setTextVariable(server_prop::virtualserver_name, "kept");
  EXPECT_EQ(loadPropertiesById(set, PropertyTable::server, 99, 99), ERROR_database_empty_result_set);
  EXPECT_EQ(set.getVariableAsString(server_prop::virtualserver_name), "kept");
}

TEST_P(PropertyRows, BadRowsAreLoggedAndSkippedWithoutFailingTheLoad) {
  // One value that is no number, one name the prototype doesn't know and one good row. Each is
  // judged by itself, so the good one is loaded wherever it comes in the result.
  ASSERT_EQ(exec("INSERT INTO server_properties (server_id, id, ident, value) VALUES "
                 "(4, 4, 'virtualserver_maxclients', 'abc'), (4, 4, 'no_such_ident', 'x'), "
                 "(4, 4, 'virtualserver_name', 'loaded');"),
            ERROR_ok);
  Variables set(virtualServerPropertyPrototype());
  EXPECT_EQ(loadPropertiesById(set, PropertyTable::server, 4, 4), ERROR_ok);
  EXPECT_EQ(log.count("loadFromDatabase() encounterd a conversion error on virtualserver_maxclients", LOG_ERROR), 1u);
  EXPECT_EQ(log.count("loadFromDatabase() found unregistered ident: no_such_ident", LOG_WARNING), 1u);
  EXPECT_EQ(set.getVariableAsString(server_prop::virtualserver_name), "loaded");
  // Loading marks an item as changed, just as setting it would.
  EXPECT_TRUE(set.isVariableChanged(server_prop::virtualserver_name));
}

// Feeds the loader from memory, without a table. The callback fills in one pair per call and
// returns false at the end; pairs are applied in the order they come, so the second name
// overwrites the first.
TEST_P(PropertyRows, LaterDuplicateIdentWins) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"virtualserver_name", "first"},
                                                            {"virtualserver_name", "second"}};
  size_t next = 0;
  Variables set(virtualServerPropertyPrototype());
  loadVariablesFromRows(set, [&](std::string& ident, std::string& value) {
    if (next == pairs.size()) return false;
    ident = pairs[next].first;
    value = pairs[next].second;
    ++next;
    return true;
  });
  EXPECT_EQ(set.getVariableAsString(server_prop::virtualserver_name), "second");
}

TEST_P(PropertyRows, InstanceRowsByTextOwnerLiveUnderServerZero) {
  // This set belongs to the whole process, not to the test, so what is written here stays visible
  // to code that runs later.
  Variables& instance = MultiPurposeSingleton::instance().instanceProperties();
  EXPECT_EQ(instance.setVariableAsString(instance_prop::serverinstance_filetransfer_port, "4242"), ERROR_ok);
  ASSERT_EQ(saveInstancePropertiesToDatabase(PropertyTable::instance, "it's-me"), ERROR_ok);
  // DISTINCT folds the owner's rows into one result row, which shows that none has another server
  // or numeric id. The quote is doubled by hand here because this text is plain SQL, while the
  // save above takes the owner's name as it is.
  EXPECT_EQ(rows("SELECT DISTINCT server_id, id FROM instance_properties WHERE string_id = 'it''s-me';"),
            (std::vector<std::vector<std::string>>{{"0", "0"}}));
  // Rows of the text owner are read without a server filter and don't mix
  // with the numeric defaults.
  ASSERT_EQ(exec("UPDATE instance_properties SET server_id = 8 WHERE string_id = 'it''s-me';"), ERROR_ok);
  // Overwrites the value in memory, so the 4242 read afterwards can only come from the owner's
  // row.
  EXPECT_EQ(instance.setVariableAsString(instance_prop::serverinstance_filetransfer_port, "1"), ERROR_ok);
  ASSERT_EQ(loadInstancePropertiesFromDatabase(PropertyTable::instance, "it's-me"), ERROR_ok);
  EXPECT_EQ(instance.getVariableAsString(instance_prop::serverinstance_filetransfer_port), "4242");
  // Loading by number gives 30033 again, not 4242, so the text owner's row is left out even though
  // it has the numeric id 0 as well. It also takes the test's value out of the shared set.
  ASSERT_EQ(MultiPurposeSingleton::instance().loadInstanceProperties(), ERROR_ok);
  EXPECT_EQ(instance.getVariableAsString(instance_prop::serverinstance_filetransfer_port), "30033");
}

TEST_P(PropertyRows, SetWithoutPersistedItemsOnlyDeletes) {
  VariablesPrototype prototype;
  // The only item has flag 0x2 and not 0x1, so there is nothing to insert.
  prototype.reserve(1).addString("shown_only", 0, 0x2, "x");
  Variables set(prototype);
  ASSERT_EQ(exec("INSERT INTO client_properties (server_id, id, ident, value) "
                 "VALUES (2, 5, 'client_nickname', 'old');"),
            ERROR_ok);
  // The delete still runs and the save succeeds, which clears the owner's old row. An insert
  // without any rows would not be valid SQL, so it has to be left out.
  EXPECT_EQ(saveVariablesToDatabase(set, PropertyTable::client, 5, 2), ERROR_ok);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM client_properties WHERE id = 5;")[0][0], "0");
}

TEST_P(PropertyRows, FailedInsertIsLoggedAndKeepsThePreviousRows) {
  // Replaces the insert script with one that has the same fields but names a table that doesn't
  // exist. The delete script still works, so the failure comes after the old rows are gone.
  script("properties_insert_by_id.sql",
         "INSERT INTO no_such_table (server_id, id, ident, value) VALUES "
         "(:server_id:, :id:, :ident*:, :value*:)[[[, (:server_id:, :id:, :ident*:, :value*:)]]];");
  // The insert fails; the delete before it is undone, so the owner keeps
  // its previous rows.
  ASSERT_EQ(exec("INSERT INTO server_properties (server_id, id, ident, value) "
                 "VALUES (1, 1, 'virtualserver_name', 'previous');"),
            ERROR_ok);
  // No value is set, yet the save still tries to insert: persisted items are written even when
  // they hold their defaults.
  Variables set(virtualServerPropertyPrototype());
  EXPECT_NE(saveVariablesToDatabase(set, PropertyTable::server, 1, 1), ERROR_ok);
  EXPECT_EQ(log.count("unable to save properties to server_properties", LOG_ERROR), 1u);
  EXPECT_EQ(rows("SELECT value FROM server_properties WHERE id = 1 AND server_id = 1;"),
            (std::vector<std::vector<std::string>>{{"previous"}}));
  // The connection is usable afterwards: no transaction was left open.
  Variables other(virtualServerPropertyPrototype());
  // Fails for the same reason, as the replaced script is still in place. The plain insert after it
  // is what shows that statements can run again.
  EXPECT_EQ(saveVariablesToDatabase(other, PropertyTable::server, 2, 2), ERROR_database_error);
  EXPECT_EQ(exec("INSERT INTO server_properties (server_id, id, ident, value) "
                 "VALUES (5, 5, 'virtualserver_name', 'x');"),
            ERROR_ok);
}

// Runs each test above once per entry of kSchemaBackends, with backendName supplying the suffix of
// the test's name.
INSTANTIATE_TEST_SUITE_P(Plugins, PropertyRows, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
