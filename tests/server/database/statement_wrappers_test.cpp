// Statement wrappers for servers, clients, channels, API keys, revocations
// and the deploy bulk inserts, on a real plug-in with the shipped scripts.

#include "server/database/channel_statements.h"
#include "server/database/client_statements.h"
#include "server/database/deploy_statements.h"
#include "server/database/server_statements.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

class Wrappers : public OpenSchemaDatabase {};

TEST_P(Wrappers, IdGuardsAnswerBeforeAnySql) {
  // After the start a missing script is only an ERROR; with no scripts at
  // all, any statement would leave a line.
  std::filesystem::remove_all(dir.path() / "sql");
  // A cached script would run without its file and leave no line. Clearing also ends the start
  // phase, in which a missing script would end the process.
  db->scriptCache().clear();
  log.clear();
  // dbInsertClient and dbInsertChannel fill in the id themselves and refuse a variable that is not
  // 0 on entry, so 5 sets off their guards.
  uint64_t channel = 5;
  uint64_t client = 5;
  uint32_t unread = 0;
  // The calls run while this array is built; the loop further down only compares codes.
  // dbRemoveClientQueryLogin takes the client id first, the other client wrappers here take the
  // server id first.
  const std::pair<ResultCode, ResultCode> cases[] = {
      {dbUpdateServerTrafficStats(0, 1, 1), ERROR_invalid_serverid},
      {dbUpdateServerPort(0, 1), ERROR_invalid_serverid},
      {dbUpdateServerAutostart(0, 1), ERROR_invalid_serverid},
      {dbUpdateServerMachineId(0, "x"), ERROR_invalid_serverid},
      {dbInsertClient(1, client, "u", "n"), ERROR_invalid_clientid},
      {dbDeleteClient(1, 0), ERROR_invalid_clientid},
      {dbUpdateClientLoginInfo(1, 0, "a", "b"), ERROR_invalid_clientid},
      {dbRemoveClientQueryLogin(0, 1), ERROR_invalid_clientid},
      {dbUpdateClientName(1, 0, "n"), ERROR_invalid_clientid},
      {dbUpdateClientStats(1, 0, 1, "ip"), ERROR_invalid_clientid},
      {dbUpdateClientTrafficStats(1, 0, 1, 1), ERROR_invalid_clientid},
      {dbCountUnreadMessages(0, unread), ERROR_invalid_clientid},
      {dbInsertChannel(1, channel, 0), ERROR_invalid_channelid},
      {dbDeleteChannel(1, 0), ERROR_invalid_channelid},
      {dbUpdateChannelParent(1, 0, 0), ERROR_invalid_channelid},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << i;
  EXPECT_TRUE(log.lines().empty());
}

TEST_P(Wrappers, ServersOfThisMachineOnly) {
  uint64_t own = 0, other = 0, zero = 0, high = 0;
  ASSERT_EQ(dbInsertServer(true, 9987, dbtest::kMachineId, own), ERROR_ok);
  ASSERT_EQ(dbInsertServer(true, 9988, "machine-b", other), ERROR_ok);
  // These two have autostart off and the ports 0 and 65535. The id list below returns them, the
  // port list does not.
  ASSERT_EQ(dbInsertServer(false, 0, dbtest::kMachineId, zero), ERROR_ok);
  ASSERT_EQ(dbInsertServer(false, 65535, dbtest::kMachineId, high), ERROR_ok);
  EXPECT_NE(own, 0u);

  // Starts at a value no server has, so the first lookup must set it and the failed one must put
  // it back to 0. Port 9988 exists, but on the other machine.
  uint64_t found = 77;
  EXPECT_EQ(dbGetServerByPort(9987, found), ERROR_ok);
  EXPECT_EQ(found, own);
  EXPECT_EQ(dbGetServerByPort(9988, found), ERROR_database_empty_result_set);
  EXPECT_EQ(found, 0u);

  std::set<uint16_t> ports;
  EXPECT_EQ(dbListServerPorts(ports), ERROR_ok);
  EXPECT_EQ(ports, (std::set<uint16_t>{9987}));
  std::set<uint64_t> ids;
  EXPECT_EQ(dbListServerIds(ids), ERROR_ok);
  EXPECT_EQ(ids, (std::set<uint64_t>{own, zero, high}));

  EXPECT_EQ(dbUpdateServerPort(own, 10000), ERROR_ok);
  // No server has the id 999: the statement runs but touches no row, which has a code of its own.
  EXPECT_EQ(dbUpdateServerPort(999, 10000), ERROR_database_no_modifications);
  // Traffic is added to the stored sums, not written over them: 10 + 1 gives 11 up and 20 + 2
  // gives 22 down. Selecting by port 10000 also proves the port change above.
  EXPECT_EQ(dbUpdateServerTrafficStats(own, 10, 20), ERROR_ok);
  EXPECT_EQ(dbUpdateServerTrafficStats(own, 1, 2), ERROR_ok);
  EXPECT_EQ(rows("SELECT server_month_upload, server_total_download FROM servers WHERE server_port = 10000;"),
            (Rows{{"11", "22"}}));
  EXPECT_TRUE(dbGetServerById(own));
  EXPECT_EQ(dbDeleteServer(own), ERROR_ok);
  EXPECT_FALSE(dbGetServerById(own));
}

TEST_P(Wrappers, FailedRunsGiveTheDatabaseCode) {
  // Takes the place of the shipped script. The name after the arrow is the column whose new value
  // the insert returns; the missing table makes the run itself fail.
  script("server_insert.sql",
         "INSERT INTO no_such_table VALUES (:server_autostart:, :server_port:, "
         ":server_machine_id:) -> server_id;");
  script("bindings_list.sql", "SELECT ip FROM no_such_table WHERE type = :type:;");
  // dbInsertServer does not refuse an id that is already set, unlike the client and channel
  // inserts. It resets it, so a caller finds 0 and not an old id after a failure.
  uint64_t id = 5;
  EXPECT_EQ(dbInsertServer(true, 1, "m", id), ERROR_database_error);
  EXPECT_EQ(id, 0u);
  // The bindings come back as a plain list without a code, so a failed run looks the same as no
  // bindings.
  EXPECT_TRUE(dbListBindings(0).empty());
}

TEST_P(Wrappers, BindingsSkipEmptyAddresses) {
  ASSERT_EQ(exec("INSERT INTO bindings (type, ip) VALUES (1, '10.0.0.1'), (1, ''), (1, '::1'), (2, 'x');"), ERROR_ok);
  EXPECT_EQ(dbListBindings(1), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_TRUE(dbListBindings(0).empty());
}

TEST_P(Wrappers, ClientRowsRoundTripAndTextStaysText) {
  // A fixed clock makes the connection time of a new client predictable; the insert takes it from
  // here and not from an argument.
  dbwrap::setUnixClock([] { return uint64_t{1700000000}; });
  // Holds a backslash, a quote and a comment mark. MariaDB reads a backslash in a literal as an
  // escape by default and the other engines do not, so the text has to come through both ways of
  // quoting unchanged.
  const std::string hostile = "x\\' OR 1=1 -- ";
  uint64_t id = 0;
  ASSERT_EQ(dbInsertClient(3, id, hostile, "it's me"), ERROR_ok);
  StoredClientByUid byUid;
  ASSERT_EQ(dbGetClientByUid(3, hostile, byUid), ERROR_ok);
  EXPECT_EQ(byUid.clientId, id);
  EXPECT_EQ(byUid.nickname, "it's me");
  EXPECT_EQ(byUid.lastConnected, 1700000000u);

  // Set to a wrong id to show that a failed lookup clears it. The searched text lacks only the
  // leading x, so a comparison of whole texts finds nothing.
  byUid.clientId = 9;
  EXPECT_EQ(dbGetClientByUid(3, "\\' OR 1=1 -- ", byUid), ERROR_database_empty_result_set);
  EXPECT_EQ(byUid.clientId, 0u);

  // The unique id ServerQuery stands for the guest account, whose nickname is fixed whatever the
  // caller passes. The match minds case, so serverquery keeps its own name.
  uint64_t guest = 0, lookalike = 0;
  ASSERT_EQ(dbInsertClient(3, guest, "ServerQuery", "whatever"), ERROR_ok);
  ASSERT_EQ(dbInsertClient(3, lookalike, "serverquery", "whatever"), ERROR_ok);
  StoredClientById byId;
  ASSERT_EQ(dbGetClientById(3, guest, byId), ERROR_ok);
  EXPECT_EQ(byId.nickname, "ServerQuery Guest");
  ASSERT_EQ(dbGetClientById(3, lookalike, byId), ERROR_ok);
  EXPECT_EQ(byId.nickname, "whatever");

  // Queued updates run when the server's queue is flushed.
  EXPECT_EQ(dbUpdateClientName(3, id, "renamed"), ERROR_ok);
  EXPECT_EQ(dbUpdateClientStats(3, id, 1700000100, "192.0.2.1"), ERROR_ok);
  EXPECT_EQ(dbUpdateClientTrafficStats(3, id, 5, 6), ERROR_ok);
  // The queue goes by server id, here 3. Until it is flushed the row may still show the old
  // values, so the read has to come after it. The one stats update raised the connection count to
  // 1.
  db->flushAsync(3);
  ASSERT_EQ(dbGetClientById(3, id, byId), ERROR_ok);
  EXPECT_EQ(byId.uniqueId, hostile);
  EXPECT_EQ(byId.nickname, "renamed");
  EXPECT_EQ(byId.lastConnected, 1700000100u);
  EXPECT_EQ(byId.totalConnections, 1u);
  EXPECT_EQ(byId.lastIp, "192.0.2.1");

  std::string uid, nickname;
  uint64_t server = 0;
  EXPECT_EQ(dbGetClient(id, uid, nickname, server), ERROR_ok);
  EXPECT_EQ(server, 3u);
  // This lookup by id alone answers a missing client with ERROR_invalid_clientid, where
  // dbGetClientByUid gives the empty result code.
  EXPECT_EQ(dbGetClient(999, uid, nickname, server), ERROR_invalid_clientid);

  EXPECT_EQ(dbUpdateClientLoginInfo(3, id, "login", "hash"), ERROR_ok);
  std::string login;
  EXPECT_EQ(dbGetClientLoginName(3, id, uid, login), ERROR_ok);
  EXPECT_EQ(login, "login");
  EXPECT_EQ(dbRemoveClientQueryLogin(id, 3), ERROR_ok);
  // The login update is not queued like the three above: its code depends on whether a row was
  // touched, so it has to run at once.
  EXPECT_EQ(dbUpdateClientLoginInfo(3, 999, "a", "b"), ERROR_database_no_modifications);

  EXPECT_TRUE(dbClientExists(id, 3));
  EXPECT_EQ(dbDeleteClient(3, id), ERROR_ok);
  EXPECT_FALSE(dbClientExists(id, 3));
}

// An update that finds its row but changes nothing: MariaDB counts changed
// rows and so reports no modification, the others count the row.
TEST_P(Wrappers, UnchangedUpdateIsReportedAsTheEngineCounts) {
  uint64_t server = 0, client = 0;
  ASSERT_EQ(dbInsertServer(true, 9987, dbtest::kMachineId, server), ERROR_ok);
  ASSERT_EQ(dbInsertClient(server, client, "uid", "nick"), ERROR_ok);
  ASSERT_EQ(dbUpdateClientLoginInfo(server, client, "login", "hash"), ERROR_ok);
  // Each call repeats what the setup stored: port 9987, autostart 1, the same machine id, and the
  // same login and password.
  const std::pair<const char*, ResultCode> unchanged[] = {
      {"port", dbUpdateServerPort(server, 9987)},
      {"autostart", dbUpdateServerAutostart(server, 1)},
      {"machine", dbUpdateServerMachineId(server, dbtest::kMachineId)},
      {"login", dbUpdateClientLoginInfo(server, client, "login", "hash")},
  };
  for (const auto& [what, code] : unchanged) EXPECT_EQ(code, GetParam().unchangedUpdate) << what;
  // A row that isn't there is no modification everywhere.
  EXPECT_EQ(dbUpdateServerPort(server + 1, 1), ERROR_database_no_modifications);
}

// Texts compare byte for byte on every database: case and trailing blanks
// tell unique ids apart.
TEST_P(Wrappers, UniqueIdsMatchExactly) {
  uint64_t id = 0;
  ASSERT_EQ(dbInsertClient(3, id, "AbC+/=", "n"), ERROR_ok);
  StoredClientByUid found;
  EXPECT_EQ(dbGetClientByUid(3, "AbC+/=", found), ERROR_ok);
  EXPECT_EQ(found.clientId, id);
  // The variants differ in case, in a trailing blank and in an accent. Many database collations
  // treat such texts as equal, so the schema or the statement has to ask for an exact comparison.
  for (const char* other : {"abc+/=", "AbC+/= ", "ÀbC+/="})
    EXPECT_EQ(dbGetClientByUid(3, other, found), ERROR_database_empty_result_set) << other;
}

TEST_P(Wrappers, CustomPropertyIsReplacedSilently) {
  EXPECT_EQ(dbSetCustomProperty(1, 2, "color", "red"), ERROR_ok);
  // Cleared so that only the second call is judged. It meets an existing row for the same server,
  // client and name, and has to replace it without logging a failed insert first.
  log.clear();
  EXPECT_EQ(dbSetCustomProperty(1, 2, "color", "blue"), ERROR_ok);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rows("SELECT value FROM custom_fields WHERE client_id = 2;"), (Rows{{"blue"}}));
  EXPECT_EQ(dbDeleteCustomProperty(1, 2, "color"), ERROR_ok);
  EXPECT_TRUE(rows("SELECT value FROM custom_fields;").empty());
}

TEST_P(Wrappers, UnreadMessagesAreCounted) {
  // Client 4 has two unread messages and one read; the last row belongs to client 5. The count
  // takes no server id.
  ASSERT_EQ(exec("INSERT INTO messages (server_id, message_to_client_id, message_flag_read) "
                 "VALUES (1, 4, 0), (1, 4, 1), (1, 4, 0), (1, 5, 0);"),
            ERROR_ok);
  uint32_t unread = 0;
  EXPECT_EQ(dbCountUnreadMessages(4, unread), ERROR_ok);
  EXPECT_EQ(unread, 2u);
}

TEST_P(Wrappers, PruneListsStaleClientsOfThisMachine) {
  // Now is day 100, that is 8640000 seconds. The stale client was last seen nearly 100 days ago,
  // the fresh one 10 seconds ago, and the third is as old as the first but on a server of the
  // other machine.
  dbwrap::setUnixClock([] { return uint64_t{100 * 86400}; });
  uint64_t own = 0, other = 0;
  ASSERT_EQ(dbInsertServer(true, 1, dbtest::kMachineId, own), ERROR_ok);
  ASSERT_EQ(dbInsertServer(true, 2, "machine-b", other), ERROR_ok);
  ASSERT_EQ(exec("INSERT INTO clients (server_id, client_unique_id, client_lastconnected) VALUES (" +
                 std::to_string(own) + ", 'stale', 10), (" + std::to_string(own) + ", 'fresh', 8639990), (" +
                 std::to_string(other) + ", 'elsewhere', 10);"),
            ERROR_ok);
  // Maps a server id to the ids of its stale clients; a multimap, since one server may have
  // several.
  std::multimap<uint64_t, uint64_t> clients;
  EXPECT_EQ(listClientsToPrune(clients), ERROR_ok);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients.begin()->first, own);

  // A keep period read as negative never prunes and runs nothing.
  setStartParameter(start_param::dbclientkeepdays, "4294967295");
  // 4294967295 is 2^32 - 1, the 32-bit pattern of -1. With the script removed and the cache
  // emptied, an attempt to run the statement would leave a log line, so the empty log proves that
  // none was made.
  clients.clear();
  std::filesystem::remove(dir.path() / "sql" / "client_delete_prune.sql");
  db->scriptCache().clear();
  log.clear();
  EXPECT_EQ(listClientsToPrune(clients), ERROR_ok);
  EXPECT_TRUE(clients.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_P(Wrappers, ChannelRows) {
  uint64_t parent = 0, child = 0;
  ASSERT_EQ(dbInsertChannel(2, parent, 0), ERROR_ok);
  ASSERT_EQ(dbInsertChannel(2, child, parent), ERROR_ok);
  // Parent 0 means top level, so this moves the child out from under its parent.
  EXPECT_EQ(dbUpdateChannelParent(2, child, 0), ERROR_ok);
  EXPECT_EQ(rows("SELECT parent_id FROM channels WHERE channel_id = " + std::to_string(child) + ";"), (Rows{{"0"}}));
  EXPECT_EQ(dbDeleteChannel(2, child), ERROR_ok);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM channels;"), (Rows{{"1"}}));
}

TEST_P(Wrappers, ApiKeysKeepWholeSecondsAndSkipBadHashes) {
  std::vector<Query_Api_Key> keys;
  // No keys at all is reported as an empty result, not as success, so callers have to expect this
  // code on a new database.
  EXPECT_EQ(dbListApiKeys(keys), ERROR_database_empty_result_set);
  Query_Api_Key key;
  key.serverId = 4;
  key.hash.fill(0xAB);
  key.ownerClientDbId = 9;
  key.scope = 2;
  key.created = 1234567891234;
  key.expires = 0;
  ASSERT_EQ(dbInsertApiKey(key), ERROR_ok);
  EXPECT_NE(key.id, 0u);
  // Row 500 holds a hash that cannot be used. Listing leaves it out with a line naming its id and
  // still succeeds with the other key, so one bad row does not cost the rest.
  ASSERT_EQ(exec("INSERT INTO api_keys (api_key_id, api_key_hash) VALUES (500, 'AAAA');"), ERROR_ok);
  ASSERT_EQ(dbListApiKeys(keys), ERROR_ok);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, key.id);
  EXPECT_EQ(keys[0].created, 1234560000000);
  EXPECT_EQ(keys[0].hash, key.hash);
  EXPECT_EQ(keys[0].scope, 2u);
  EXPECT_EQ(log.textsStartingWith("skipping stored API key 500").size(), 1u);
  EXPECT_EQ(dbDeleteApiKey(key.id), ERROR_ok);
}

TEST_P(Wrappers, TemporaryPasswordIsStored) {
  // The quote in the hash has to come back unchanged, and 20 is the end time, the later of the two
  // timestamps.
  TemporaryPassword password{"h'ash", "plain", 3, 10, 20, 7, "cp", "desc"};
  ASSERT_EQ(dbInsertTemporaryPassword(6, password), ERROR_ok);
  EXPECT_EQ(rows("SELECT temporary_password_hash, temporary_password_end_timestamp, "
                 "temporary_password_description FROM temporary_passwords WHERE server_id = 6;"),
            (Rows{{"h'ash", "20", "desc"}}));
}

TEST_P(Wrappers, RevocationCopies) {
  dbwrap::setUnixClock([] { return uint64_t{5555}; });
  // An empty table is a success here, unlike with dbListApiKeys: the list has no entries and an
  // expiration of 0.
  auto [emptyCode, empty] = dbListRevocations(kRevocationAccounts);
  EXPECT_EQ(emptyCode, ERROR_ok);
  EXPECT_EQ(empty.expiration_timestamp(), 0u);
  EXPECT_EQ(empty.cache_entry_size(), 0);

  // An entry is a raw key of 32 bytes. The table keeps it as text together with the expiration
  // time, so loading has to turn it back into bytes and check its length.
  RevokeListCachedData list;
  list.add_cache_entry(std::string(32, '\x01'));
  list.set_expiration_timestamp(900);
  ASSERT_EQ(dbInsertRevocationsBulk(kRevocationCertificates, list), ERROR_ok);
  ASSERT_EQ(exec("INSERT INTO revocations VALUES (0, 'AAAA', 100);"), ERROR_ok);  // 3 bytes
  // The short row is skipped with a warning and its expiration of 100 does not show in the result,
  // which keeps the 900 of the valid entry. The download time comes from the clock set above, not
  // from the stored list.
  auto [code, loaded] = dbListRevocations(kRevocationCertificates);
  EXPECT_EQ(code, ERROR_ok);
  ASSERT_EQ(loaded.cache_entry_size(), 1);
  EXPECT_EQ(loaded.cache_entry(0), std::string(32, '\x01'));
  EXPECT_EQ(loaded.expiration_timestamp(), 900u);
  EXPECT_EQ(loaded.last_download_success(), 5555u);
  EXPECT_EQ(log.count("Invalid revocation key AAAA", LOG_WARNING), 1u);

  // An empty list replaces the stored copy by nothing.
  EXPECT_EQ(dbInsertRevocationsBulk(kRevocationCertificates, RevokeListCachedData()), ERROR_ok);
  EXPECT_TRUE(rows("SELECT * FROM revocations;").empty());
}

TEST_P(Wrappers, DeployChannelsAndTheirProperties) {
  // The pairs are a channel's id in the deployed data and that of its parent, with 0 for none. The
  // database hands out new ids, and the mapping call then returns old id to new id.
  ASSERT_EQ(dbInsertChannelsBulk(9, {{12, 0}, {13, 12}, {14, 0}}), ERROR_ok);
  DeployIdMap channels;
  ASSERT_EQ(dbInsertChannelsBulkMapping(9, channels), ERROR_ok);
  ASSERT_EQ(channels.size(), 3u);
  // Channel 13 was given the old parent id 12; the stored parent is already the new id of that
  // channel.
  EXPECT_EQ(rows("SELECT parent_id FROM channels WHERE org_channel_id = 13;"), (Rows{{std::to_string(channels[12])}}));

  // Two properties are rewritten on the way in. A channel_order names another channel by its old
  // id, so 12 becomes that channel's new id while 0 stays 0. A channel_filepath is replaced by the
  // given prefix and the channel's new id, whatever the row said.
  ASSERT_EQ(dbInsertChannelPropertiesBulk(9, channels, "files/virtualserver_9/channel_",
                                          {{14, "channel_order", "12"},
                                           {12, "channel_order", "0"},
                                           {13, "channel_filepath", "old\\path"},
                                           {13, "channel_name", "it's"}}),
            ERROR_ok);
  // Channels 14 and 12 have a single property each, so the id is enough to find it; channel 13 has
  // two and needs the ident as well.
  const std::string query = "SELECT value FROM channel_properties WHERE server_id = 9 AND id = ";
  EXPECT_EQ(rows(query + std::to_string(channels[14]) + ";"), (Rows{{std::to_string(channels[12])}}));
  EXPECT_EQ(rows(query + std::to_string(channels[12]) + ";"), (Rows{{"0"}}));
  EXPECT_EQ(rows(query + std::to_string(channels[13]) + " AND ident = 'channel_filepath';"),
            (Rows{{"files/virtualserver_9/channel_" + std::to_string(channels[13])}}));

  // Rows that can't be mapped store nothing.
  const std::pair<DeployPropertyRow, uint32_t> failures[] = {
      {{12, "channel_order", "99"}, ERROR_invalid_channelid},
      {{12, "channel_order", "1a"}, ERROR_invalid_channel_flags},
      {{99, "channel_name", "x"}, ERROR_invalid_channelid},
  };
  // The good row for channel 13 comes first in the list, so its absence at the end shows that one
  // bad row stops the whole call. An order naming an unknown channel, an order that is not a
  // number and an unknown owner are told apart by their codes where they differ.
  for (const auto& [row, expected] : failures) {
    EXPECT_EQ(dbInsertChannelPropertiesBulk(9, channels, "p", {{13, "channel_topic", "t"}, row}), expected)
        << row.value;
  }
  EXPECT_TRUE(rows("SELECT value FROM channel_properties WHERE ident = 'channel_topic';").empty());
}

TEST_P(Wrappers, DeployChannelsWithoutRowsStillRunsTheFixup) {
  // With no rows to insert, the broken fixup script is the one thing that can fail, so the error
  // proves that it is run for an empty list too.
  script("channel_insert_bulk_fixup.sql", "THIS IS NOT SQL;");
  EXPECT_EQ(dbInsertChannelsBulk(9, std::vector<DeployChannelRow>{}), ERROR_database_error);
}

TEST_P(Wrappers, DeployClientsAndTheirProperties) {
  // The guest rule of dbInsertClient holds for bulk rows as well: the unique id ServerQuery turns
  // the nickname Admin into ServerQuery Guest.
  ASSERT_EQ(dbInsertClientsBulk(9, {{21, "ServerQuery", "Admin", 100, 3}, {22, "u2", "it's", -5, 1}}), ERROR_ok);
  DeployIdMap clients;
  ASSERT_EQ(dbInsertClientsBulkMapping(9, clients), ERROR_ok);
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(rows("SELECT client_nickname, client_lastconnected FROM clients WHERE org_client_id = 21;"),
            (Rows{{"ServerQuery Guest", "100"}}));
  EXPECT_EQ(rows("SELECT client_nickname FROM clients WHERE org_client_id = 22;"), (Rows{{"it's"}}));

  // Old id 23 is not in the map, so the call fails and the row for 22 is not stored either. The
  // same row alone goes in below, under the new id of client 22.
  EXPECT_EQ(dbInsertClientPropertiesBulk(9, clients, {{22, "client_description", "d"}, {23, "x", "y"}}),
            ERROR_invalid_clientid);
  EXPECT_TRUE(rows("SELECT * FROM client_properties WHERE server_id = 9;").empty());
  EXPECT_EQ(dbInsertClientPropertiesBulk(9, clients, {{22, "client_description", "d"}}), ERROR_ok);
  EXPECT_EQ(rows("SELECT id, value FROM client_properties WHERE server_id = 9;"),
            (Rows{{std::to_string(clients[22]), "d"}}));

  // Server 1234 has no clients. The mapping call succeeds and leaves the entries already in the
  // map alone, so a caller who needs only one server's ids has to pass an empty map.
  DeployIdMap untouched{{1, 2}};
  EXPECT_EQ(dbInsertClientsBulkMapping(1234, untouched), ERROR_ok);
  EXPECT_EQ(untouched, (DeployIdMap{{1, 2}}));
}

// Runs each test above once for each plug-in in the list, and backendName supplies the readable
// suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Plugins, Wrappers, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

}  // namespace
