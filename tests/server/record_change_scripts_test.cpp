// The statements that store, change, search and delete records (bans,
// offline messages, complaints, custom information, query logins) on every
// database backend: values bound as text stay values, ids come back from
// inserts, and search patterns match alike everywhere.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "server/schema_fixture.h"

namespace {

using dbtest::OpenSchemaDatabase;
using Rows = std::vector<std::vector<std::string>>;

// A statement's bound values: numbers and texts by parameter name. Cases
// name only the kinds they bind; the rest start empty.
struct Bound {
  std::map<std::string, uint64_t> numbers = {};
  std::map<std::string, std::string> texts = {};
  // Filled through setRawString instead of setString. The client search passes its column name
  // this way, since a name bound as text would be compared as a value.
  std::map<std::string, std::string> raw = {};
};

// The helpers name scripts in the test's copy of the shipped sql directory, so the statements
// under test are the shipped ones. Only exec() and rows() run SQL written here.
class RecordChangeScripts : public OpenSchemaDatabase {
 protected:
  static void bind(DatabaseQuery& query, const Bound& values) {
    for (const auto& [name, value] : values.numbers) query.setUInt64(name, value);
    for (const auto& [name, value] : values.texts) query.setString(name, value);
    for (const auto& [name, value] : values.raw) query.setRawString(name, value);
  }

  // Runs a statement script; its error, with the new id and changed rows.
  ResultCode run(const std::string& script, const Bound& values, uint64_t* insertId = nullptr,
                 int32_t* affected = nullptr) {
    // A new query for each call, so no value bound for an earlier statement can carry over into
    // this one.
    DatabaseQuery query(*db);
    EXPECT_TRUE(query.setSQL(script));
    bind(query, values);
    // The error goes back to the caller, who decides whether it fails the test. Unlike exec(),
    // this leaves parametersApplied at its default, because the values here are bound and not
    // written into the text.
    const ResultCode error = query.execute({.logErrors = false});
    // Both outputs are filled even when the statement failed, so callers assert on the returned
    // error before they use them.
    if (insertId != nullptr) *insertId = query.insertId();
    if (affected != nullptr) *affected = query.affectedRows();
    return error;
  }

  // The rows of a query script, the named columns as text.
  Rows select(const std::string& script, const Bound& values, const std::vector<std::string>& columns) {
    DatabaseQuery query(*db);
    EXPECT_TRUE(query.setSQL(script));
    bind(query, values);
    EXPECT_EQ(query.executeQuery(), ERROR_ok) << script;
    return dbtest::namedColumns(query, script, columns);
  }

  // The texts are pasted between single quotes, so they must not contain one themselves. A
  // backslash is allowed, and the search test depends on it being stored as it is.
  uint64_t addClient(uint64_t serverId, const std::string& uniqueId, const std::string& nickname) {
    EXPECT_EQ(exec("INSERT INTO clients (server_id, client_unique_id, client_nickname) VALUES (" +
                   std::to_string(serverId) + ", '" + uniqueId + "', '" + nickname + "');"),
              ERROR_ok);
    // The highest id is the row just inserted, as long as ids grow and nobody else adds clients.
    // That holds because each test has a database of its own.
    const Rows id = rows("SELECT MAX(client_id) FROM clients;");
    return id.empty() ? 0 : std::stoull(id[0][0]);
  }
};

TEST_P(RecordChangeScripts, ABanRuleIsStoredAsGivenAndDeletedById) {
  ASSERT_TRUE(ready());
  // The reason would close its literal and start a second statement if it were pasted in
  // unescaped. Its \\n is a backslash and the letter n, so a backend that reads escapes would
  // return a line break and fail the comparison.
  Bound ban{{{"server_id", 1}, {"ban_timestamp", 1700000000}, {"ban_length", 60}, {"ban_invoker_client_id", 2}},
            {{"ban_ip", "127\\.0\\.0\\.9"},
             {"ban_name", ""},
             {"ban_uid", ""},
             {"ban_invoker_uid", "inv="},
             {"ban_invoker_name", "admin"},
             {"ban_reason", "it's \\n'); DROP TABLE bans; --"},
             {"ban_hash", ""},
             {"ban_myklid", ""},
             {"ban_lastnickname", "Bob"}}};
  uint64_t first = 0;
  uint64_t second = 0;
  ASSERT_EQ(run("ban_insert.sql", ban, &first), ERROR_ok);
  // The same rule again: it must become a second row with a higher id, neither merged nor refused.
  ASSERT_EQ(run("ban_insert.sql", ban, &second), ERROR_ok);
  EXPECT_NE(first, 0u);
  EXPECT_GT(second, first);
  const Rows listed = select("ban_list.sql", {{{"server_id", 1}}, {}}, {"ban_id", "ban_ip", "ban_reason"});
  EXPECT_EQ(listed, (Rows{{std::to_string(first), "127\\.0\\.0\\.9", "it's \\n'); DROP TABLE bans; --"},
                          {std::to_string(second), "127\\.0\\.0\\.9", "it's \\n'); DROP TABLE bans; --"}}));
  // The two rows differ only in their id, so a delete that matched on content would take both.
  ASSERT_EQ(run("ban_delete.sql", {{{"server_id", 1}, {"ban_id", first}}, {}}), ERROR_ok);
  EXPECT_EQ(select("ban_list.sql", {{{"server_id", 1}}, {}}, {"ban_id"}), (Rows{{std::to_string(second)}}));
}

TEST_P(RecordChangeScripts, OfflineMessagesBelongToTheirReceiver) {
  ASSERT_TRUE(ready());
  // Only receiver and subject vary; the body keeps a backslash and a quote to check that both come
  // back unchanged.
  auto message = [](uint64_t to, const std::string& subject) {
    return Bound{{{"server_id", 1},
                  {"message_from_client_id", 3},
                  {"message_to_client_id", to},
                  {"message_timestamp", 1700000000}},
                 {{"message_from_client_uid", "from="}, {"message_subject", subject}, {"message_msg", "body \\ it's"}}};
  };
  uint64_t mine = 0;
  uint64_t other = 0;
  ASSERT_EQ(run("message_insert.sql", message(7, "hello"), &mine), ERROR_ok);
  ASSERT_EQ(run("message_insert.sql", message(8, "not yours"), &other), ERROR_ok);
  EXPECT_GT(other, mine);
  EXPECT_EQ(
      select("message_list_by_clientid.sql", {{{"server_id", 1}, {"message_to_client_id", 7}}, {}},
             {"message_id", "message_from_client_uid", "message_subject", "message_timestamp", "message_flag_read"}),
      (Rows{{std::to_string(mine), "from=", "hello", "1700000000", "0"}}));
  const Bound mineAsSeven{{{"server_id", 1}, {"message_id", mine}, {"message_to_client_id", 7}}, {}};
  // The message exists but was sent to client 8. Reading or deleting it as client 7 must therefore
  // fail on the receiver, not on an unknown id.
  const Bound otherAsSeven{{{"server_id", 1}, {"message_id", other}, {"message_to_client_id", 7}}, {}};
  EXPECT_EQ(select("message_get_by_clientid.sql", mineAsSeven, {"message_msg"}), (Rows{{"body \\ it's"}}));
  EXPECT_TRUE(select("message_get_by_clientid.sql", otherAsSeven, {"message_msg"}).empty());

  Bound flag = mineAsSeven;
  flag.numbers["message_flag_read"] = 1;
  // The flag has to go from 0 to 1 here. MariaDB counts changed rows only, so setting a value that
  // is already stored would report ERROR_database_no_modifications.
  ASSERT_EQ(run("message_update_flag.sql", flag), ERROR_ok);
  // This count would also be 0 if the message were gone; the delete below, which still finds one
  // row, rules that out.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages WHERE message_to_client_id = 7 AND message_flag_read = 0;"),
            (Rows{{"0"}}));
  // Starts at -1 so that the expected 0 must have come from the statement.
  int32_t deleted = -1;
  // Deleting nothing is still ERROR_ok, so only the row count shows that the message was left
  // alone.
  ASSERT_EQ(run("message_delete.sql", otherAsSeven, nullptr, &deleted), ERROR_ok);
  EXPECT_EQ(deleted, 0) << "another receiver's message stays";
  ASSERT_EQ(run("message_delete.sql", mineAsSeven, nullptr, &deleted), ERROR_ok);
  EXPECT_EQ(deleted, 1);
}

TEST_P(RecordChangeScripts, ComplaintsAreDeletedByPairTargetAndAge) {
  ASSERT_TRUE(ready());
  auto complaint = [](uint64_t from, uint64_t to, uint64_t time) {
    return Bound{{{"server_id", 1},
                  {"complain_from_client_id", from},
                  {"complain_to_client_id", to},
                  {"complain_timestamp", time}},
                 {{"complain_message", "m"}, {"complain_hash", "h" + std::to_string(from)}}};
  };
  // Two complaints against client 5 at 100 and 200, two against client 6 at 300 and 400. Each
  // delete below removes a different part of them.
  for (const Bound& c : {complaint(1, 5, 100), complaint(2, 5, 200), complaint(3, 6, 300), complaint(4, 6, 400)})
    ASSERT_EQ(run("complain_insert.sql", c), ERROR_ok);
  const std::vector<std::string> pair = {"complain_from_client_id", "complain_to_client_id"};
  // Takes only 1 against 5; the complaint of 2 against the same client stays for the prune.
  ASSERT_EQ(run("complain_delete.sql",
                {{{"server_id", 1}, {"complain_from_client_id", 1}, {"complain_to_client_id", 5}}, {}}),
            ERROR_ok);
  // Of the remaining times 200, 300 and 400, the cut-off 300 removes the first two and leaves only
  // 4 against 6.
  ASSERT_EQ(run("complain_delete_prune.sql", {{{"server_id", 1}, {"timestamp", 300}}, {}}), ERROR_ok);
  EXPECT_EQ(select("complain_get_by_serverid.sql", {{{"server_id", 1}}, {}}, pair), (Rows{{"4", "6"}}))
      << "the cut-off itself is pruned";
  ASSERT_EQ(run("complain_delete_all.sql", {{{"server_id", 1}, {"complain_to_client_id", 6}}, {}}), ERROR_ok);
  EXPECT_TRUE(select("complain_get_by_serverid.sql", {{{"server_id", 1}}, {}}, pair).empty());
}

TEST_P(RecordChangeScripts, SearchPatternsAreLikePatternsAndNeverSql) {
  ASSERT_TRUE(ready());
  const uint64_t alice = addClient(1, "uidA=", "alice");
  const uint64_t bob = addClient(1, "uidB=", "b\\ob");
  // Same nickname on another server: each search for alice must return one id, which shows that
  // the server is part of the condition.
  addClient(2, "uidC=", "alice");
  auto found = [&](const char* field, const std::string& pattern) {
    return select("client_get_by_name_or_uid.sql", {{{"server_id", 1}}, {{"field_value", pattern}}, {{"field", field}}},
                  {"client_id"});
  };
  // Matching ignores case (ALI% finds alice), and _ stands for one character. A backslash is an
  // ordinary character: b\\% finds b\\ob, whereas as an escape it would make the % literal and
  // find nothing. The two quote patterns would match every row if they broke out of their literal.
  // Rows are compared in order, so uid% must list alice before bob.
  const struct {
    const char* field;
    std::string pattern;
    Rows expected;
  } cases[] = {
      {"client_nickname", "alice", {{std::to_string(alice)}}},
      {"client_nickname", "ALI%", {{std::to_string(alice)}}},
      {"client_nickname", "_lice", {{std::to_string(alice)}}},
      {"client_nickname", "b\\ob", {{std::to_string(bob)}}},
      {"client_nickname", "b\\%", {{std::to_string(bob)}}},
      {"client_nickname", "\\' OR 1=1 -- ", {}},
      {"client_nickname", "' OR '1'='1", {}},
      {"client_unique_id", "uid%", {{std::to_string(alice)}, {std::to_string(bob)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.field, c.pattern), c.expected) << c.field << " " << c.pattern;

  ASSERT_EQ(exec("INSERT INTO custom_fields (server_id, client_id, ident, value) VALUES (1, " + std::to_string(alice) +
                 ", 'k', 'va\\lue'), (1, " + std::to_string(bob) + ", 'k', 'other');"),
            ERROR_ok);
  // The same backslash rule for custom values: va\\% finds va\\lue, and bob's value under the same
  // ident stays out.
  EXPECT_EQ(select("custom_get_by_ident.sql", {{{"server_id", 1}}, {{"ident", "k"}, {"pattern", "va\\%"}}},
                   {"client_id", "ident", "value"}),
            (Rows{{std::to_string(alice), "k", "va\\lue"}}));
  EXPECT_EQ(select("custom_get_by_id.sql", {{{"server_id", 1}, {"client_id", bob}}, {}}, {"ident", "value"}),
            (Rows{{"k", "other"}}));
}

TEST_P(RecordChangeScripts, QueryLoginsAreListedCountedAndFoundByName) {
  ASSERT_TRUE(ready());
  uint64_t instanceLogin = 0;
  // No server is bound, and the listing below shows the login under server 0, which marks it as
  // belonging to the instance.
  ASSERT_EQ(run("client_insert_query.sql",
                {{}, {{"client_unique_id", "new="}, {"client_login_name", "bob"}, {"client_login_password", "pw="}}},
                &instanceLogin),
            ERROR_ok);
  EXPECT_NE(instanceLogin, 0u);
  const uint64_t attached = addClient(1, "uidA=", "alice");
  ASSERT_EQ(
      exec("UPDATE clients SET client_login_name = 'al\\sice' WHERE client_id = " + std::to_string(attached) + ";"),
      ERROR_ok);
  // A client without a login name; if the listing counted it, there would be four rows instead of
  // three.
  addClient(1, "uidB=", "nologin");
  const std::vector<std::string> columns = {"client_id", "server_id", "client_login_name"};
  // This listing returns logins of server 0 and server 1 alike, although server_id is bound as 0.
  // The per-server script reuses the same values with server_id set to 1.
  const Bound everything{{{"server_id", 0}, {"start", 0}, {"duration", 25}}, {{"pattern", "%"}}};
  // Behind the administrator's login of a new database.
  const Rows all = select("client_get_queries_limit.sql", everything, columns);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0][2], "serveradmin");
  // Skips the administrator's row, whose id the test does not know.
  EXPECT_EQ(Rows(all.begin() + 1, all.end()),
            (Rows{{std::to_string(instanceLogin), "0", "bob"}, {std::to_string(attached), "1", "al\\sice"}}));
  Bound server = everything;
  server.numbers["server_id"] = 1;
  EXPECT_EQ(select("client_get_queries_per_server_limit.sql", server, columns),
            (Rows{{std::to_string(attached), "1", "al\\sice"}}));
  Bound page = everything;
  // One row from offset 1 of three: without the offset or the limit the scripts would return a
  // different page, and the size check catches a missing limit.
  page.numbers["start"] = 1;
  page.numbers["duration"] = 1;
  EXPECT_EQ(select("client_get_queries_limit.sql", page, columns).size(), 1u);
  EXPECT_EQ(select("client_count_queries.sql", {{}, {{"pattern", "b%"}}}, {"count"}), (Rows{{"1"}}));
  EXPECT_EQ(select("client_count_queries_per_server.sql", {{{"server_id", 1}}, {{"pattern", "%"}}}, {"count"}),
            (Rows{{"1"}}));
  EXPECT_EQ(select("client_get_by_login_name.sql", {{}, {{"client_login_name", "bob"}}}, {"client_id"}),
            (Rows{{std::to_string(instanceLogin)}}));
  // The login lookup compares exactly: b% counted bob as a pattern above, but here it is just a
  // name nobody has.
  EXPECT_TRUE(select("client_get_by_login_name.sql", {{}, {{"client_login_name", "b%"}}}, {"client_id"}).empty());
}

TEST_P(RecordChangeScripts, AClientPageCarriesTheStoredDescription) {
  ASSERT_TRUE(ready());
  const uint64_t first = addClient(1, "uidA=", "alice");
  const uint64_t second = addClient(1, "uidB=", "bob");
  // Bob gets a second property besides the description. It must neither show up as his description
  // or nickname nor list him twice.
  ASSERT_EQ(exec("INSERT INTO client_properties (server_id, id, ident, value) VALUES (1, " + std::to_string(second) +
                 ", 'client_description', 'tall'), (1, " + std::to_string(second) + ", 'client_nickname', 'x');"),
            ERROR_ok);
  const std::vector<std::string> columns = {"client_id", "client_nickname", "client_description"};
  // Alice has no stored properties, yet she must stay on the page with an empty description.
  EXPECT_EQ(
      select("client_get_by_serverid_limit.sql", {{{"server_id", 1}, {"start", 0}, {"duration", 25}}, {}}, columns),
      (Rows{{std::to_string(first), "alice", ""}, {std::to_string(second), "bob", "tall"}}));
  EXPECT_EQ(select("client_count_by_serverid.sql", {{{"server_id", 1}}, {}}, {"count"}), (Rows{{"2"}}));
}

// Runs every test once per plug-in, and backendName ends the test names in the plug-in's name,
// such as kl3db_sqlite3.
INSTANTIATE_TEST_SUITE_P(Backends, RecordChangeScripts, ::testing::ValuesIn(dbtest::kSchemaBackends),
                         dbtest::backendName);

}  // namespace
