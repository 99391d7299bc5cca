// The integration manager: its rows on every database backend (UUID text,
// base64 user info, quoted values, actions going with their integration,
// rows that can't be read left out), and what presented response lists
// earn: one membership per key over all connections of a database id,
// withdrawals before grants, the one-day cache limit, specifier matching,
// and connections found gone on re-evaluation.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "identity/mykorvalink_integration_common.pb.h"
#include "server/integrations/integration_manager.h"
#include "server/schema_fixture.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace {

namespace proto = com::korvalink::mykorvalink::proto::integration;
using dbtest::OpenSchemaDatabase;

// These tests run an IntegrationManager against a schema database, with the group sink, the client
// lookup and the clock supplied by the fixture. A test adds integrations and actions, hands in
// serialized response lists for a database id and a connection id, and then reads the recorded
// group calls and the tracked action keys. The storage tests build further managers on the same
// database, so what those managers know can only have come from the rows. Membership tests run on
// the first backend alone, and the text helpers need no database.
const std::string kIdA("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
const std::string kIdB(16, '\x07');
constexpr uint64_t kServer = 1;

// The group operations as the manager calls them, in order.
class RecordingGroups : public IntegrationGroupSink {
 public:
  // Grants and withdrawals share one list, so a test sees their order as well as their number:
  // "+7@50" puts database id 50 into group 7.
  void grantServerGroup(uint64_t groupId, uint64_t databaseId) override {
    calls.push_back("+" + std::to_string(groupId) + "@" + std::to_string(databaseId));
  }
  void withdrawServerGroup(uint64_t groupId, uint64_t databaseId) override {
    calls.push_back("-" + std::to_string(groupId) + "@" + std::to_string(databaseId));
  }
  // Leaves the list empty, so each expectation covers only the calls made since the previous
  // take().
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

// Online clients by id with their client_active_integrations_info.
class OnlineClients : public IntegrationClientLookup {
 public:
  // A client that is offline gives false and leaves info untouched, while an online client with an
  // empty property gives true and "". The manager treats the two differently on re-evaluation.
  bool activeIntegrationsInfo(uint16_t clientId, std::string& info) override {
    auto it = online.find(clientId);
    if (it == online.end()) return false;
    info = it->second;
    return true;
  }
  std::map<uint16_t, std::string> online;
};

// The cases fill this by position, so the order of the fields matters. cacheValid starts at 0,
// which is far older than a day against the fixture's clock, so a response meant to count has to
// set it.
struct Response {
  std::string id;
  int32_t type = 100;
  uint64_t cacheValid = 0;
  bool withSpecifier = true;
  int32_t specifierType = 100;
  std::string value;
};

// The data message is created only inside the loop. With no responses it is never set and the
// result is the empty string, the same input as passing "" directly.
std::string responseList(const std::vector<Response>& responses) {
  proto::IntegrationResponseList list;
  for (const Response& r : responses) {
    proto::IntegrationResponse* response = list.mutable_data()->add_list();
    response->set_integration_id(r.id);
    response->set_type(static_cast<proto::IntegrationType>(r.type));
    response->set_cache_valid_timestamp(r.cacheValid);
    // Without a specifier the submessage stays absent, which is a different message from one whose
    // specifier has type 0 and an empty value.
    if (r.withSpecifier) {
      response->mutable_response_specifier()->set_specifier_type(static_cast<proto::SpecifierType>(r.specifierType));
      response->mutable_response_specifier()->set_value(r.value);
    }
  }
  return list.SerializeAsString();
}

class IntegrationBase : public OpenSchemaDatabase {
 protected:
  // Each call gives a manager that has not loaded anything yet, on the same database and the same
  // groups and clients. The clock lambda reads the member at the time of the call.
  IntegrationManager makeManager() {
    return IntegrationManager(kServer, groups, clients, nullptr, [this] { return now; });
  }

  // A failed add is reported but does not end the test, and the returned id is then whatever the
  // manager left, starting from 0. The action type is fixed at 1, the one that names a server
  // group.
  uint64_t addAction(IntegrationManager& manager, const std::string& id, uint32_t responseType,
                     const std::string& responseValue, const std::string& group) {
    uint64_t actionId = 0;
    EXPECT_EQ(manager.addIntegrationAction(id, responseType, responseValue, 1, group, actionId), ERROR_ok);
    return actionId;
  }

  RecordingGroups groups;
  OnlineClients clients;
  // The same instant is held twice: the manager reads now, the cases compute their timestamps from
  // nowSeconds. Change both together, or the cache ages in the cases shift.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
  uint64_t nowSeconds = 1'800'000'000;
};

using IntegrationRows = IntegrationBase;

TEST_P(IntegrationRows, StoredAsUuidTextAndBase64AndReadBackAfterALoad) {
  ASSERT_TRUE(ready());
  IntegrationManager manager = makeManager();
  // The length is given because the text holds a zero byte. The quote and the backslash test the
  // quoting, and the last two bytes could not be stored as plain text.
  const std::string userInfo("it's a \\ \x00\xff", 11);
  ASSERT_EQ(manager.addIntegration({kIdA, 100, userInfo, {}}), ERROR_ok);
  ASSERT_EQ(manager.addIntegration({kIdB, 1, "", {}}), ERROR_ok);
  // An id that is not 16 bytes long is a bad parameter, while the 16-byte id below has the right
  // form but names no integration, so it gets a different code.
  EXPECT_EQ(manager.addIntegration({"short", 1, "", {}}), ERROR_invalid_parameter);
  uint64_t actionId = 0;
  EXPECT_EQ(manager.addIntegrationAction(std::string(16, 'z'), 1, "x", 1, "5", actionId), ERROR_integration_is_invalid);
  const uint64_t first = addAction(manager, kIdA, 1, "tier\\'1", "12abc");
  const uint64_t second = addAction(manager, kIdA, 2, "", "7");
  const uint64_t third = addAction(manager, kIdB, 1, "b", "8");
  // Ids grow in the order of creation, even across integrations, so the order after a reload can
  // be compared with first and second.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  EXPECT_EQ(
      rows("SELECT integration_id, integration_type, integration_user_info FROM integrations "
           "WHERE integration_type = 100;"),
      (std::vector<std::vector<std::string>>{{"00112233-4455-6677-8899-aabbccddeeff", "100", "aXQncyBhIFwgAP8="}}));

  IntegrationManager reloaded = makeManager();
  ASSERT_EQ(reloaded.loadFromDatabase(), ERROR_ok);
  IntegrationEntry entry;
  ASSERT_EQ(reloaded.getIntegration(kIdA, entry), ERROR_ok);
  EXPECT_EQ(entry.type, 100);
  EXPECT_EQ(entry.userInfo, userInfo);
  ASSERT_EQ(entry.actions.size(), 2u);
  EXPECT_EQ(entry.actions[0].actionId, first);
  EXPECT_EQ(entry.actions[0].responseValue, "tier\\'1");
  EXPECT_EQ(entry.actions[0].actionValue, "12abc");
  EXPECT_EQ(entry.actions[1].responseType, 2u);
  // The group comes from the leading digits of "12abc". Group 8 belongs to the other integration,
  // so the question covers all integrations of the manager.
  EXPECT_TRUE(reloaded.groupUsedByAction(12));
  EXPECT_TRUE(reloaded.groupUsedByAction(8));
  EXPECT_FALSE(reloaded.groupUsedByAction(9));
  const auto ordered = reloaded.orderedIntegrations();
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0]->id, kIdA);

  // An unknown action id still runs the statement and answers 0.
  EXPECT_EQ(reloaded.deleteIntegrationAction(999999), ERROR_ok);
  ASSERT_EQ(reloaded.deleteIntegrationAction(first), ERROR_ok);
  ASSERT_EQ(reloaded.getIntegration(kIdA, entry), ERROR_ok);
  ASSERT_EQ(entry.actions.size(), 1u);
  EXPECT_EQ(entry.actions[0].actionId, second);

  // Deleting the integration takes its actions along: added again, it has none.
  ASSERT_EQ(reloaded.deleteIntegration(kIdA), ERROR_ok);
  EXPECT_EQ(reloaded.getIntegration(kIdA, entry), ERROR_integration_is_invalid);
  // A second delete finds nothing and answers ERROR_ok_3, not the invalid-integration code that
  // the lookup gives.
  EXPECT_EQ(reloaded.deleteIntegration(kIdA), ERROR_ok_3);
  ASSERT_EQ(reloaded.addIntegration({kIdA, 100, "again", {}}), ERROR_ok);
  // Only a fresh load can show that the action rows went too: rows left behind would attach
  // themselves to the integration added again under the same id.
  IntegrationManager third_load = makeManager();
  ASSERT_EQ(third_load.loadFromDatabase(), ERROR_ok);
  ASSERT_EQ(third_load.getIntegration(kIdA, entry), ERROR_ok);
  EXPECT_TRUE(entry.actions.empty());
  EXPECT_EQ(entry.userInfo, "again");
  ASSERT_EQ(third_load.getIntegration(kIdB, entry), ERROR_ok);
  EXPECT_EQ(entry.actions.size(), 1u);
}

TEST_P(IntegrationRows, RowsThatCantBeReadAreLeftOut) {
  ASSERT_TRUE(ready());
  // The first row fails on its id and the second on its base64. The third is kept: braces and
  // upper-case digits are accepted, and dQ== decodes to "u".
  ASSERT_EQ(exec("INSERT INTO integrations (server_id, integration_id, integration_type, integration_user_info) VALUES "
                 "(1, 'not-a-uuid', 1, ''), (1, '00000000-0000-0000-0000-000000000001', 1, '***'), "
                 "(1, '{00000000-0000-0000-0000-0000000000AB}', 100, 'dQ==');"),
            ERROR_ok);
  // The first action writes the id in lower case without braces and still finds its integration,
  // so ids are matched as bytes and not as text. The second names an integration that has no row
  // and is left out.
  ASSERT_EQ(exec("INSERT INTO integration_actions (server_id, integration_id, integration_response_type, "
                 "integration_response_value, integration_action_type, integration_action_value) VALUES "
                 "(1, '00000000-0000-0000-0000-0000000000ab', 1, 'v', 1, '5'), "
                 "(1, '00000000-0000-0000-0000-0000000000ff', 1, 'v', 1, '6');"),
            ERROR_ok);
  IntegrationManager manager = makeManager();
  ASSERT_EQ(manager.loadFromDatabase(), ERROR_ok);
  ASSERT_EQ(manager.integrations().size(), 1u);
  IntegrationEntry entry;
  ASSERT_EQ(manager.getIntegration(std::string(15, '\0') + "\xab", entry), ERROR_ok);
  EXPECT_EQ(entry.userInfo, "u");
  ASSERT_EQ(entry.actions.size(), 1u);
  EXPECT_EQ(entry.actions[0].actionValue, "5");
}

INSTANTIATE_TEST_SUITE_P(Backends, IntegrationRows, ::testing::ValuesIn(dbtest::kSchemaBackends), dbtest::backendName);

using IntegrationMemberships = IntegrationBase;

TEST_P(IntegrationMemberships, ResponsesEarnActionsWhileTheyHold) {
  ASSERT_TRUE(ready());
  IntegrationManager manager = makeManager();
  ASSERT_EQ(manager.addIntegration({kIdA, 100, "", {}}), ERROR_ok);
  ASSERT_EQ(manager.addIntegration({kIdB, 1, "", {}}), ERROR_ok);
  addAction(manager, kIdA, 100, "gold", "7");
  addAction(manager, kIdA, 0, "", "8");
  addAction(manager, kIdA, 100, "gold", "12abc");
  addAction(manager, kIdA, 100, "gold", "abc");
  uint64_t ignored = 0;
  ASSERT_EQ(manager.addIntegrationAction(kIdA, 100, "gold", 2, "9", ignored), ERROR_ok);
  struct Case {
    const char* name;
    Response response;
    IntegrationActionKeys keys;
  };
  // A key is the action type with the action's text, not a group number. "abc" and type 2
  // therefore match here although no group comes of them later.
  const IntegrationActionKeys gold = {{1, "12abc"}, {1, "7"}, {1, "abc"}, {2, "9"}};
  // Exactly 86,400 seconds still counts and 86,401 does not. A timestamp in the future counts as
  // fresh: a plain unsigned subtraction of UINT64_MAX from 1,800,000,000 would wrap to
  // 1,800,000,001 and look long expired. The last case matches the action stored with response
  // type 0 and an empty value.
  const Case cases[] = {
      {"fresh", {kIdA, 100, nowSeconds, true, 100, "gold"}, gold},
      {"86,399 s old", {kIdA, 100, nowSeconds - 86'399, true, 100, "gold"}, gold},
      {"one day old", {kIdA, 100, nowSeconds - 86'400, true, 100, "gold"}, gold},
      {"86,401 s old", {kIdA, 100, nowSeconds - 86'401, true, 100, "gold"}, {}},
      {"far future", {kIdA, 100, UINT64_MAX, true, 100, "gold"}, gold},
      {"other type", {kIdA, 1, nowSeconds, true, 100, "gold"}, {}},
      {"unknown id", {std::string(16, 'q'), 100, nowSeconds, true, 100, "gold"}, {}},
      {"value differs", {kIdA, 100, nowSeconds, true, 100, "gold "}, {}},
      {"no specifier", {kIdA, 100, nowSeconds, false, 0, ""}, {{1, "8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::IntegrationResponseList list;
    ASSERT_TRUE(list.ParseFromString(responseList({c.response})));
    EXPECT_EQ(manager.matchActions(list), c.keys);
  }

  // Earned groups: 7 and 12 (from "12abc"); "abc" and action type 2 do nothing.
  clients.online = {{1, ""}};
  ASSERT_EQ(manager.setClientIntegrations(50, 1, responseList({{kIdA, 100, nowSeconds, true, 100, "gold"}})), ERROR_ok);
  // Group 12 comes before 7 because the keys are ordered by their text, and "12abc" sorts before
  // "7".
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"+12@50", "+7@50"}));
  // A changed list: removals go out before additions.
  ASSERT_EQ(manager.setClientIntegrations(50, 1, responseList({{kIdA, 100, nowSeconds, false, 0, ""}})), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"-12@50", "-7@50", "+8@50"}));
  // The two bytes are a number without an end, so parsing fails. The list set before stays in
  // force, as the next check shows.
  EXPECT_EQ(manager.setClientIntegrations(50, 1, "\xff\xff"), ERROR_invalid_parameter);
  EXPECT_EQ(manager.collectClientActions(50), (IntegrationActionKeys{{1, "8"}}));
  // An empty list withdraws what the connection earned.
  ASSERT_EQ(manager.setClientIntegrations(50, 1, ""), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"-8@50"}));
}

TEST_P(IntegrationMemberships, OneKeyOneMembershipOverIntegrationsAndConnections) {
  ASSERT_TRUE(ready());
  IntegrationManager manager = makeManager();
  ASSERT_EQ(manager.addIntegration({kIdA, 100, "", {}}), ERROR_ok);
  ASSERT_EQ(manager.addIntegration({kIdB, 1, "", {}}), ERROR_ok);
  addAction(manager, kIdA, 1, "sub", "7");
  addAction(manager, kIdB, 1, "sub", "7");
  const Response viaA{kIdA, 100, nowSeconds, true, 1, "sub"};
  const Response viaB{kIdB, 1, nowSeconds, true, 1, "sub"};

  // Two integrations' actions with one key: one membership; losing one
  // response keeps it.
  ASSERT_EQ(manager.setClientIntegrations(50, 1, responseList({viaA, viaB})), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"+7@50"}));
  ASSERT_EQ(manager.setClientIntegrations(50, 1, responseList({viaB})), ERROR_ok);
  EXPECT_TRUE(groups.take().empty());

  // A second connection of the same database id that earns nothing does not
  // keep the group once the first leaves; one that earns it does.
  ASSERT_EQ(manager.setClientIntegrations(50, 2, responseList({})), ERROR_ok);
  ASSERT_EQ(manager.setClientIntegrations(60, 3, responseList({viaA})), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"+7@60"}));
  // Connection 4 earns a key that database id 60 already holds, so no second grant goes out. The
  // next take() shows only the withdrawal for 50.
  ASSERT_EQ(manager.setClientIntegrations(60, 4, responseList({viaB})), ERROR_ok);
  // No client is online in this test, so the lookup fails and updateClient forgets the connection.
  // Database id 50 is left with connection 2, which earned nothing, while 60 still has connection
  // 4.
  manager.updateClient(50, 1);
  manager.updateClient(60, 3);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"-7@50"}));
  manager.updateClient(50, 2);
  manager.updateClient(60, 4);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"-7@60"}));
  // Connections that earned nothing are tracked as well, so connection 2 has to be gone too.
  EXPECT_TRUE(manager.trackedClients().empty());
}

TEST_P(IntegrationMemberships, ReevaluationFollowsActionsAndDropsConnectionsThatWentAway) {
  ASSERT_TRUE(ready());
  IntegrationManager manager = makeManager();
  ASSERT_EQ(manager.addIntegration({kIdA, 100, "", {}}), ERROR_ok);
  const uint64_t seven = addAction(manager, kIdA, 1, "one", "7");
  const std::string earnsSeven = responseList({{kIdA, 100, nowSeconds, true, 1, "one"}});
  const std::string earnsEight = responseList({{kIdA, 100, nowSeconds, true, 1, "two"}});
  clients.online = {{1, earnsSeven}, {2, earnsEight}};
  ASSERT_EQ(manager.setClientIntegrations(50, 1, earnsSeven), ERROR_ok);
  // No action asks for "two" yet, so this connection is tracked without earning anything.
  ASSERT_EQ(manager.setClientIntegrations(50, 2, earnsEight), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"+7@50"}));

  // A new action reaches the connection that presented its response; the
  // connection that went meanwhile is dropped with what only it earned.
  addAction(manager, kIdA, 1, "two", "8");
  // From here the lookup answers false for connection 1, which is what makes the re-evaluation
  // drop it.
  clients.online.erase(1);
  manager.reevaluateAll();
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"-7@50", "+8@50"}));
  EXPECT_EQ(manager.collectClientActions(50), (IntegrationActionKeys{{1, "8"}}));

  // Deleting an action: re-evaluation withdraws; a connection whose
  // property is empty keeps its earlier set.
  ASSERT_EQ(manager.deleteIntegrationAction(seven), ERROR_ok);
  // Connection 2 is online with an empty property, which re-evaluation takes as nothing new.
  // Passing "" to setClientIntegrations would withdraw instead.
  clients.online = {{2, ""}, {3, earnsEight}};
  ASSERT_EQ(manager.setClientIntegrations(60, 3, earnsEight), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"+8@60"}));
  // Deleting the integration re-evaluates by itself. Connection 3 still presents its response, but
  // no action matches it any more, so 60 loses group 8 while 50 keeps its earlier key.
  ASSERT_EQ(manager.deleteIntegration(kIdA), ERROR_ok);
  EXPECT_EQ(groups.take(), (std::vector<std::string>{"-8@60"}));
  EXPECT_EQ(manager.collectClientActions(50), (IntegrationActionKeys{{1, "8"}}));
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IntegrationMemberships, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

TEST(IntegrationTexts, GroupOfAnActionAndIdText) {
  // Leading blanks and a plus sign are skipped and reading stops at the first character that is
  // not a digit. Text without digits gives 0, and so does a number above the 64-bit range, instead
  // of the largest value. 0 stands for no group.
  const std::pair<std::string, uint64_t> groups[] = {
      {"12", 12}, {"12abc", 12}, {"  +12", 12}, {"abc", 0}, {"", 0}, {"-", 0}, {"99999999999999999999", 0},
  };
  for (const auto& [value, group] : groups) EXPECT_EQ(integrationActionGroup(1, value), group) << value;
  EXPECT_EQ(integrationActionGroup(2, "12"), 0u);

  const std::string bytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  EXPECT_EQ(integrationIdText(bytes), "00112233-4455-6677-8899-aabbccddeeff");
  // Hyphens may be left out altogether, but not misplaced: the sixth text has all 32 digits, split
  // 7 and 5 instead of 8 and 4, and is refused. The seventh is one digit short.
  const std::pair<std::string, bool> texts[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", true},   {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"{00112233-4455-6677-8899-aabbccddeeff}", true}, {"00112233445566778899aabbccddeeff", true},
      {"00112233-4455-6677-8899-aabbccddeefg", false},  {"0011223-34455-6677-8899-aabbccddeeff", false},
      {"00112233-4455-6677-8899-aabbccddeef", false},   {"", false},
  };
  for (const auto& [text, ok] : texts) {
    std::string id;
    EXPECT_EQ(parseIntegrationIdText(text, id), ok) << text;
    if (ok) {
      EXPECT_EQ(id, bytes) << text;
    }
  }
}

}  // namespace
