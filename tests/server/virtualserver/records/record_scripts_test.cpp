// The record lists a virtual server reads at start (complaints, user
// integrations and their actions, temporary passwords, bans) on every database backend: each script
// gives the rows of its own server only, with the columns the loaders read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;

// Runs four list scripts on each schema backend and compares what they return with rows the tests
// insert themselves. Each test calls ready(), fills one or two tables through exec() with rows for
// servers 1 and 2, and then calls list(), which binds server_id and returns the rows as text.
// Whole lists are compared with ==, so row order counts as much as the values, and a row of server
// 2 that slips through makes the comparison fail.
class RecordListScripts : public OpenSchemaDatabase {
 protected:
  // Every row of the script for the server, as text in column order, with
  // the column names checked.
  std::vector<std::vector<std::string>> list(const std::string& scriptName, uint64_t serverId,
                                             const std::vector<std::string>& columns) {
    DatabaseQuery query(*db);
    // EXPECT is used in this helper because gtest's ASSERT macros need a function that returns
    // void. A script that fails to load is reported here and the helper still goes on to the
    // query.
    EXPECT_TRUE(query.setSQL(scriptName));
    query.setUInt64("server_id", serverId);
    EXPECT_EQ(query.executeQuery(), ERROR_ok) << scriptName;
    return dbtest::namedColumns(query, scriptName, columns);
  }
};

TEST_P(RecordListScripts, ComplaintsOfOneServer) {
  ASSERT_TRUE(ready());
  // The second backslash level belongs to C++: the stored hash is h, two backslashes, x. The
  // doubled quote is SQL's own escape, so the message is stored as spam it's.
  ASSERT_EQ(exec("INSERT INTO complains (server_id, complain_from_client_id, complain_to_client_id, complain_message,"
                 " complain_timestamp, complain_hash) VALUES (1, 5, 7, 'spam it''s', 1700000000, 'h\\\\x'),"
                 " (2, 5, 7, 'other server', 1, 'y'), (1, 6, 7, 'second', 1700000001, 'z');"),
            ERROR_ok);
  // This is the order the values are compared in, not the order of the INSERT. The sender and
  // receiver ids differ (5 and 7), so swapped columns would show.
  const std::vector<std::string> columns = {"complain_hash", "complain_timestamp", "complain_message",
                                            "complain_from_client_id", "complain_to_client_id"};
  const std::vector<std::vector<std::string>> expected = {
      {"h\\\\x", "1700000000", "spam it's", "5", "7"},
      {"z", "1700000001", "second", "6", "7"},
  };
  EXPECT_EQ(list("complain_get_by_serverid.sql", 1, columns), expected);
  // Server 3 has no complaints. list() still expects ERROR_ok from the query, so an empty list
  // must not be reported as a failure.
  EXPECT_TRUE(list("complain_get_by_serverid.sql", 3, columns).empty());
}

TEST_P(RecordListScripts, IntegrationsAndTheirActionsOfOneServer) {
  ASSERT_TRUE(ready());
  // b-uuid goes in before a-uuid, yet a-uuid is expected first below, so the script may not simply
  // hand back insertion order.
  ASSERT_EQ(exec("INSERT INTO integrations (server_id, integration_id, integration_type, integration_user_info)"
                 " VALUES (1, 'b-uuid', 2, 'aW5mbw=='), (1, 'a-uuid', 1, ''), (2, 'c-uuid', 1, 'x');"),
            ERROR_ok);
  ASSERT_EQ(exec("INSERT INTO integration_actions (server_id, integration_id, integration_response_type,"
                 " integration_response_value, integration_action_type, integration_action_value)"
                 " VALUES (1, 'a-uuid', 3, 'resp', 4, 'act'), (2, 'c-uuid', 1, 'r', 1, 'a');"),
            ERROR_ok);
  // The empty user info of a-uuid has to come back as an empty string.
  EXPECT_EQ(list("integration_list.sql", 1, {"integration_id", "integration_type", "integration_user_info"}),
            (std::vector<std::vector<std::string>>{{"a-uuid", "1", ""}, {"b-uuid", "2", "aW5mbw=="}}));
  const auto actions = list("integration_action_list.sql", 1,
                            {"integration_id", "integration_action_id", "integration_response_type",
                             "integration_response_value", "integration_action_type", "integration_action_value"});
  // A fatal check, because actions[0] is indexed right after it.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0][0], "a-uuid");
  // The INSERT leaves integration_action_id out, so its value is up to the database. The test asks
  // just that it is filled in, and compares the other columns from index 2 onwards.
  EXPECT_FALSE(actions[0][1].empty());
  EXPECT_EQ(std::vector<std::string>(actions[0].begin() + 2, actions[0].end()),
            (std::vector<std::string>{"3", "resp", "4", "act"}));
}

TEST_P(RecordListScripts, TemporaryPasswordsOfOneServer) {
  ASSERT_TRUE(ready());
  // h2 is inserted before h1 but expected after it. The end time 4102444800 is above the signed
  // 32-bit maximum of 2147483647, so a column or reader of that width would spoil it.
  ASSERT_EQ(exec("INSERT INTO temporary_passwords (server_id, temporary_password_hash, temporary_password_plaintext,"
                 " temporary_password_creator_id, temporary_password_start_timestamp, temporary_password_end_timestamp,"
                 " temporary_password_channel_id, temporary_password_channel_password, temporary_password_description)"
                 " VALUES (1, 'h2', 'two', 5, 200, 300, 7, 'cpw', 'later'), (2, 'hx', 'x', 0, 1, 2, 0, '', ''),"
                 " (1, 'h1', 'it''s', 0, 100, 4102444800, 0, '', '');"),
            ERROR_ok);
  const std::vector<std::string> columns = {"temporary_password_hash",
                                            "temporary_password_plaintext",
                                            "temporary_password_creator_id",
                                            "temporary_password_start_timestamp",
                                            "temporary_password_end_timestamp",
                                            "temporary_password_channel_id",
                                            "temporary_password_channel_password",
                                            "temporary_password_description"};
  EXPECT_EQ(list("temporary_password_list.sql", 1, columns),
            (std::vector<std::vector<std::string>>{{"h1", "it's", "0", "100", "4102444800", "0", "", ""},
                                                   {"h2", "two", "5", "200", "300", "7", "cpw", "later"}}));
  EXPECT_TRUE(list("temporary_password_list.sql", 3, columns).empty());
}

TEST_P(RecordListScripts, BansOfOneServer) {
  ASSERT_TRUE(ready());
  // The second ban of server 1 is nearly empty, which shows that unset text stays "" and unset
  // numbers stay "0". The address pattern checks that single backslashes survive storage and
  // reading.
  ASSERT_EQ(
      exec("INSERT INTO bans (server_id, ban_ip, ban_name, ban_uid, ban_hash, ban_myklid, ban_timestamp,"
           " ban_length, ban_invoker_client_id, ban_invoker_uid, ban_invoker_name, ban_reason, ban_lastnickname)"
           " VALUES (1, '10\\.0\\..*', '', '', 'h', '', 1700000000, 600, 2, 'inv=', 'admin', 'it''s spam', 'Bob'),"
           " (2, '', 'x', '', '', '', 0, 0, 0, '', '', '', ''), (1, '', '', 'uid=', '', 'empty', 5, 0, 0, '', '', '', "
           "'');"),
      ERROR_ok);
  const std::vector<std::string> columns = {
      "ban_ip",          "ban_name",         "ban_uid",    "ban_hash",
      "ban_myklid",      "ban_timestamp",    "ban_length", "ban_invoker_client_id",
      "ban_invoker_uid", "ban_invoker_name", "ban_reason", "ban_lastnickname"};
  EXPECT_EQ(list("ban_list.sql", 1, columns),
            (std::vector<std::vector<std::string>>{
                {"10\\.0\\..*", "", "", "h", "", "1700000000", "600", "2", "inv=", "admin", "it's spam", "Bob"},
                {"", "", "uid=", "", "empty", "5", "0", "0", "", "", "", ""}}));
  // Ban ids are given by the database, so they are read separately and checked for order, not for
  // fixed values.
  const auto ids = list("ban_list.sql", 1, {"ban_id"});
  ASSERT_EQ(ids.size(), 2u);
  // Compared as numbers, since as text "10" would sort before "9".
  EXPECT_LT(std::stoull(ids[0][0]), std::stoull(ids[1][0])) << "ascending ban id";
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordListScripts, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
