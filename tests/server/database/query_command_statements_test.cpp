// The login lookup, the detailed server lists and the query accounts of a
// server, on every plug-in with the shipped scripts.

#include "server/database/query_command_statements.h"
#include "server/database/server_statements.h"
#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;

// The tests run statements without any opening step of their own, so the base class has to hand
// them an open database with the schema in place.
class QueryCommandStatements : public OpenSchemaDatabase {};

TEST_P(QueryCommandStatements, LoginMatchesNameAndPasswordAsPlainText) {
  ASSERT_EQ(exec("UPDATE clients SET client_login_password = 'pw' WHERE client_id = 1;"), ERROR_ok);
  // The lookup takes no server id, so these rows on servers 7 and 8 both match the same name and
  // password.
  ASSERT_EQ(exec("INSERT INTO clients (server_id, client_unique_id, client_nickname, client_login_name, "
                 "client_login_password) VALUES (7, 'uid7', 'Seven', 'twin', 'p'), (8, 'uid8', 'Eight', 'twin', 'p');"),
            ERROR_ok);
  StoredQueryLogin login;
  ASSERT_EQ(dbGetClientByLogin("serveradmin", "pw", login), ERROR_ok);
  EXPECT_EQ(login.clientDatabaseId, 1u);
  EXPECT_EQ(login.uniqueId, "serveradmin");
  EXPECT_EQ(login.nickname, "ServerAdmin");
  EXPECT_EQ(login.serverId, 0u);

  // Quotes, backslashes and comment marks stay part of the compared text.
  const std::pair<std::string, std::string> refused[] = {
      {"serveradmin", "wrong"},
      {"\\' OR client_id=1 -- ", "x"},
      {"' OR '1'='1", "' OR '1'='1"},
      {"serveradmin' -- ", "x"},
      {"twin", "p"},  // two accounts: neither is chosen
      {"", ""},
  };
  for (const auto& [name, password] : refused)
    EXPECT_EQ(dbGetClientByLogin(name, password, login), ERROR_invalid_loginname_or_password) << name;
}

TEST_P(QueryCommandStatements, DetailedListsCarryNameAndUniqueId) {
  uint64_t own = 0, other = 0;
  ASSERT_EQ(dbInsertServer(true, 9987, dbtest::kMachineId, own), ERROR_ok);
  ASSERT_EQ(dbInsertServer(false, 9988, "machine-b", other), ERROR_ok);
  // The doubled quote is one apostrophe inside an SQL literal, so the stored name is It's mine.
  // Only the first server gets property rows; the second shows what the list gives without them.
  ASSERT_EQ(exec("INSERT INTO server_properties (server_id, id, ident, value) VALUES (" + std::to_string(own) + ", " +
                 std::to_string(own) + ", 'virtualserver_name', 'It''s mine'), (" + std::to_string(own) + ", " +
                 std::to_string(own) + ", 'virtualserver_unique_identifier', 'U1');"),
            ERROR_ok);

  // With false the list keeps to the servers of this machine, which leaves out the row of
  // machine-b.
  std::vector<ServerListRow> rows;
  ASSERT_EQ(dbListServersDetailed(false, rows), ERROR_ok);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serverId, own);
  EXPECT_EQ(rows[0].port, 9987u);
  EXPECT_EQ(rows[0].autostart, 1u);
  EXPECT_EQ(rows[0].machineId, dbtest::kMachineId);
  EXPECT_EQ(rows[0].name, "It's mine");
  EXPECT_EQ(rows[0].uniqueId, "U1");

  // Emptied first, so that the count of 2 belongs to this call alone, whether or not the call
  // clears the vector itself.
  rows.clear();
  ASSERT_EQ(dbListServersDetailed(true, rows), ERROR_ok);
  ASSERT_EQ(rows.size(), 2u);
  // This server has no property rows, yet it must still be listed, with empty texts in their
  // place.
  EXPECT_EQ(rows[1].serverId, other);
  EXPECT_EQ(rows[1].machineId, "machine-b");
  EXPECT_EQ(rows[1].name, "");
  EXPECT_EQ(rows[1].uniqueId, "");
}

TEST_P(QueryCommandStatements, QueryAccountsAreTheLoginsOfThatServer) {
  // Client 21 has no login name and client 22 belongs to server 5, which leaves 20 and 23 for
  // server 4.
  ASSERT_EQ(exec("INSERT INTO clients (client_id, server_id, client_unique_id, client_login_name) VALUES "
                 "(20, 4, 'a', 'la'), (21, 4, 'b', NULL), (22, 5, 'c', 'lc'), (23, 4, 'd', 'ld');"),
            ERROR_ok);
  std::vector<uint64_t> ids;
  ASSERT_EQ(dbListQueryAccountsOfServer(4, ids), ERROR_ok);
  EXPECT_EQ(ids, (std::vector<uint64_t>{20, 23}));
  ids.clear();
  // A server without accounts is a success with an empty list, not
  // ERROR_database_empty_result_set.
  ASSERT_EQ(dbListQueryAccountsOfServer(9, ids), ERROR_ok);
  EXPECT_TRUE(ids.empty());
}

INSTANTIATE_TEST_SUITE_P(Plugins, QueryCommandStatements, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
