// The virtualserver_ properties in the database on every backend: rows for
// the persisted items, the server row for counters, port and machine id.

#include <gtest/gtest.h>

#include "common/crypt/sha1_base64.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Most checks here pass data from one server object to the next: the first saves its properties or
// the dbUpdate functions change the server row, the fixture's list is cleared, and a second server
// loads the result. loadServerProperties reports missing rows with a code of its own, which
// loadServerData accepts as a normal case. Other database errors travel unchanged up to the caller
// of init. Saving matters for the order of steps, since a value that is just set on the object is
// not seen by the next server.
class VirtualServerProperties : public VirtualServerDatabase {};

TEST_P(VirtualServerProperties, SavedPropertiesAndTrafficCountersSurviveARestart) {
  auto first = makeServer();
  ASSERT_EQ(initStored(*first), ERROR_ok);
  first->setTextVariable(server_prop::virtualserver_name, "Saved name");
  ASSERT_EQ(first->saveServerProperties(), ERROR_ok);
  // Changed in memory only: gone after the next load.
  first->setTextVariable(server_prop::virtualserver_name, "Unsaved name");
  // One call feeds both the monthly and the total counters, so 1000 and 2000 each turn up twice
  // below.
  ASSERT_EQ(dbUpdateServerTrafficStats(serverId, 1000, 2000), ERROR_ok);
  // The port in the server row takes precedence over the one makeServer supplies, so 4242 is
  // expected after the load.
  ASSERT_EQ(dbUpdateServerPort(serverId, 4242), ERROR_ok);
  ASSERT_EQ(dbUpdateServerAutostart(serverId, 0), ERROR_ok);
  // Clears the fixture's list, while the local pointer keeps the first object usable for the key
  // comparison at the end.
  servers.clear();

  auto second = makeServer();
  ASSERT_EQ(second->loadServerData(), ERROR_ok);
  EXPECT_EQ(second->getVariableAsString(server_prop::virtualserver_name), "Saved name");
  EXPECT_EQ(second->getVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded), 1000u);
  EXPECT_EQ(second->getVariableAsUInt64(server_prop::virtualserver_total_bytes_uploaded), 1000u);
  EXPECT_EQ(second->getVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded), 2000u);
  EXPECT_EQ(second->getVariableAsUInt64(server_prop::virtualserver_total_bytes_downloaded), 2000u);
  EXPECT_EQ(second->getVariableAsInt(server_prop::virtualserver_port), 4242);
  EXPECT_FALSE(second->getVariableAsBool(server_prop::virtualserver_autostart));
  EXPECT_EQ(second->getVariableAsString(server_prop::virtualserver_machine_id), dbtest::kMachineId);
  // The key pair came back with the rows, so the identity is the same.
  EXPECT_EQ(second->getVariableAsString(server_prop::virtualserver_keypair),
            first->getVariableAsString(server_prop::virtualserver_keypair));
}

TEST_P(VirtualServerProperties, WithoutRowsTheCountersAreNotReadAndTheCreationPortIsKept) {
  // The group copy stored the default groups; this server has no rows at all.
  ASSERT_EQ(exec("DELETE FROM server_properties WHERE server_id = " + std::to_string(serverId)), 0u);
  ASSERT_EQ(dbUpdateServerTrafficStats(serverId, 5, 6), ERROR_ok);
  auto server = makeServer();
  // 99 is a marker that differs from the 5 in the server row. If it survives the load, the
  // counters were not read.
  server->setVariableAsUInt64(server_prop::virtualserver_total_bytes_uploaded, 99);
  EXPECT_EQ(server->loadServerProperties(), ERROR_database_empty_result_set);
  EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_total_bytes_uploaded), 99u);
  // The same missing rows that gave an error code above are no error here.
  ASSERT_EQ(server->loadServerData(), ERROR_ok);
  EXPECT_EQ(server->getVariableAsInt(server_prop::virtualserver_port), port);
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_machine_id), dbtest::kMachineId);
}

TEST_P(VirtualServerProperties, AStoredFileBaseWithBackslashesLoadsWithSlashes) {
  Variables properties = initialProperties();
  // The backslashes are appended to the fixture's directory, so the stored path contains both
  // kinds of separator where that directory uses slashes.
  properties.setTextVariable(server_prop::virtualserver_filebase, dir.str() + "\\files\\virtualserver_x");
  auto first = makeServer(properties, loopbackHandler());
  ASSERT_EQ(first->saveServerProperties(), ERROR_ok);
  servers.clear();
  auto second = makeServer();
  ASSERT_EQ(second->loadServerData(), ERROR_ok);
  EXPECT_EQ(second->getVariableAsString(server_prop::virtualserver_filebase), dir.str() + "/files/virtualserver_x");
}

TEST_P(VirtualServerProperties, OnlyTemporaryPasswordsHashedWithTheServerKeyAreLoaded) {
  auto first = makeServer();
  ASSERT_EQ(initStored(*first), ERROR_ok);
  TemporaryPassword valid;
  valid.plaintext = "letmein";
  // Temporary passwords are hashed in the same two steps as the server password, so the record is
  // valid for this key pair alone.
  valid.hash = first->hashWithServerKey(sha1Base64("letmein"));
  valid.endTime = 4102444800;
  // A copy that differs just in its hash, so nothing else can be the reason why it is left out.
  TemporaryPassword foreign = valid;
  foreign.hash = sha1Base64(sha1Base64("letmein") + "the key of an older server");
  ASSERT_EQ(first->saveServerProperties(), ERROR_ok);  // the key pair the hashes depend on
  ASSERT_EQ(dbInsertTemporaryPassword(serverId, valid), ERROR_ok);
  ASSERT_EQ(dbInsertTemporaryPassword(serverId, foreign), ERROR_ok);
  servers.clear();

  auto second = makeServer();
  ASSERT_EQ(second->loadServerData(), ERROR_ok);
  VirtualServerBase::ServerLock lock(*second);
  ASSERT_EQ(second->records().temporaryPasswords().size(), 1u);
  // The loaded passwords are looked up by their hash, not by the plain text.
  const TemporaryPassword& loaded = second->records().temporaryPasswords().at(valid.hash);
  EXPECT_EQ(loaded.plaintext, "letmein");
  EXPECT_EQ(loaded.endTime, 4102444800u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM temporary_passwords;"), (std::vector<std::vector<std::string>>{{"2"}}))
      << "the stale record stays stored";
}

TEST_P(VirtualServerProperties, ADatabaseErrorIsReturnedNotFatal) {
  auto server = makeServer();
  // Dropping the table causes a real database failure, as opposed to a query that finds no rows.
  ASSERT_EQ(exec("DROP TABLE server_properties;"), ERROR_ok);
  EXPECT_NE(server->saveServerProperties(), ERROR_ok);
  const ResultCode load = server->loadServerProperties();
  EXPECT_NE(load, ERROR_ok);
  // The two outcomes must stay distinct, because an empty result is accepted by loadServerData and
  // a failure is not.
  EXPECT_NE(load, ERROR_database_empty_result_set);
  // init has to return the very code of the failed load, not a general one.
  EXPECT_EQ(server->init({}, {.passwordsHashed = true, .passwordsStoredForm = true}), load);
}

// Runs on every schema backend, since the stored form of the values may not depend on the database
// in use.
INSTANTIATE_TEST_SUITE_P(Backends, VirtualServerProperties, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
