// What a voice client is told about its permissions and may ask about them,
// on a server with its real packet handler: the needed-permission values
// (first only those off their defaults, later only changes, one command per
// send), where a permission is set (permfind) and every entry that takes
// part in a client's value in a channel (permoverview).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/permissions/permission_operations.h"

namespace admission_test {
namespace {

// The records of a notify command: name -> value per record.
std::vector<std::map<std::string, std::string>> records(const std::string& command) {
  std::vector<std::map<std::string, std::string>> out;
  const size_t space = command.find(' ');
  std::string rest = space == std::string::npos ? std::string() : command.substr(space + 1);
  size_t at = 0;
  // The search stops at the end of the text as well as at a '|', so the last record needs no
  // separator after it. For "a|b" (length 3) `at` goes 0, 2, 4 and two records come out; a command
  // without parameters still gives one empty record.
  while (at <= rest.size()) {
    const size_t end = std::min(rest.find('|', at), rest.size());
    ParameterParser record;
    record.parseString("x " + rest.substr(at, end - at));
    std::map<std::string, std::string> fields;
    for (const char* name : {"permid", "permvalue"}) {
      if (record.hasParameter(name)) fields[name] = record.getStringOnce(name);
    }
    out.push_back(fields);
    at = end + 1;
  }
  return out;
}

// Starts the server for each test and wraps the calls the tests repeat. The helpers that read or
// change server state take the server lock themselves, and the tests call them, and wait for
// commands, outside their own lock blocks.
class PermissionQueries : public AdmissionTest {
 protected:
  void SetUp() override {
    AdmissionTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startServer());
  }

  // Waits for the end of the channel list, not just for initserver, before it hands the client
  // out. The checks are EXPECTs because gtest's ASSERT macros need a function that returns void;
  // after a failed join the client is still returned.
  ProtocolClient& joined(const std::string& address, const std::string& nickname) {
    ProtocolClient& client = newClient(address);
    EXPECT_EQ(join(client, nickname).rfind("initserver", 0), 0u);
    EXPECT_TRUE(client.waitForCommand("channellistfinished").has_value());
    return client;
  }
  uint64_t databaseIdOf(ProtocolClient& client) {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getClient(client.clientId())->getDatabaseID();
  }
  uint64_t defaultChannel() {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getDefaultChannelID();
  }
  int32_t resolved(uint64_t databaseId, uint64_t channelId, uint32_t permissionId, int32_t unset = 0) {
    VirtualServerBase::ServerLock lock(*server);
    return server->permissions().resolveClientPermission(databaseId, channelId, permissionId, unset);
  }
  // Takes no lock: the caller has to hold a ServerLock for as long as it uses the result, as the
  // uses below do.
  PermissionManager& permissions() { return server->permissionManager(); }
  // A failed ASSERT only leaves this helper, not the test, so calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  void setClientPerm(uint64_t databaseId, const char* name, int32_t value) {
    VirtualServerBase::ServerLock lock(*server);
    ASSERT_EQ(permissions().clientPerms().addClientPerm(
                  databaseId, PermissionItem{static_cast<int32_t>(getPermissionIdByName(name)), value, false, false}),
              ERROR_ok);
  }
  // Triggers the send directly. The result is ERROR_ok whether or not there was anything to send,
  // so a test has to look at the client's next command to tell the two apart.
  ResultCode sendNeeded(uint16_t clientId) {
    VirtualServerBase::ServerLock lock(*server);
    return server->permissions().sendNeededPermissions(clientId);
  }
};

// Picks one listed permission that is at its default at the join, raises it with a client entry,
// then removes that entry, and checks the one command each step gives. The order matters: each
// step is compared with what the step before it left as last sent.
TEST_P(PermissionQueries, NeededPermissionsStartOffTheirDefaultsAndThenFollowChanges) {
  ProtocolClient& v = joined("127.0.0.2", "victor");
  const uint64_t databaseId = databaseIdOf(v);
  const uint64_t channel = defaultChannel();
  const std::vector<NeededPermission>& list = getNeededPermissionsList();

  // At the join: one command, the values off their defaults in list order.
  const auto first = v.waitForCommand("notifyclientneededpermissions", 10000);
  ASSERT_TRUE(first.has_value());
  std::map<uint32_t, std::string> sent;
  std::vector<uint32_t> order;
  for (const auto& record : records(*first)) {
    const uint32_t id = static_cast<uint32_t>(std::stoul(record.at("permid")));
    sent[id] = record.at("permvalue");
    order.push_back(id);
  }
  std::vector<uint32_t> expectedOrder;
  uint32_t unchanged = 0;  // a list entry at its default
  for (const NeededPermission& needed : list) {
    // The default is passed as the value for an unset permission, so one that no entry sets comes
    // out equal to it and counts as unchanged.
    const int32_t value = resolved(databaseId, channel, needed.id, needed.defaultValue);
    if (value == needed.defaultValue) {
      EXPECT_EQ(sent.count(needed.id), 0u) << needed.id;
      // The first entry at its default serves as the probe below: it was not in the join command,
      // so a later command that names it must come from the change.
      if (unchanged == 0) unchanged = needed.id;
      continue;
    }
    expectedOrder.push_back(needed.id);
    // An id that was not sent makes operator[] add an empty string, which never equals a number's
    // text, so the check fails as wanted.
    EXPECT_EQ(sent[needed.id], std::to_string(value)) << needed.id;
  }
  EXPECT_EQ(order, expectedOrder) << *first;
  ASSERT_NE(unchanged, 0u);
  int32_t unchangedDefault = 0;
  for (const NeededPermission& needed : list) {
    if (needed.id == unchanged) unchangedDefault = needed.defaultValue;
  }

  // Nothing changed: nothing is sent (the next command holds only the
  // change made after this call).
  EXPECT_EQ(sendNeeded(v.clientId()), ERROR_ok);
  // An offset from the default guarantees a real change whatever that default is: 0 becomes 7, 75
  // becomes 82.
  const int32_t raised = unchangedDefault + 7;
  ASSERT_NO_FATAL_FAILURE(setClientPerm(databaseId, getPermissionName(unchanged).c_str(), raised));
  ASSERT_EQ(resolved(databaseId, channel, unchanged, unchangedDefault), raised);
  EXPECT_EQ(sendNeeded(v.clientId()), ERROR_ok);
  const auto changed = v.waitForCommand("notifyclientneededpermissions", 10000);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, "notifyclientneededpermissions permid=" + std::to_string(unchanged) +
                          " permvalue=" + std::to_string(raised));

  // Back at its default: that is a change too.
  {
    VirtualServerBase::ServerLock lock(*server);
    // The entry is deleted, not set to the default, so the value has to fall back by itself.
    ASSERT_EQ(permissions().clientPerms().delClientPerm(databaseId, static_cast<int32_t>(unchanged)), ERROR_ok);
  }
  EXPECT_EQ(sendNeeded(v.clientId()), ERROR_ok);
  const auto back = v.waitForCommand("notifyclientneededpermissions", 10000);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "notifyclientneededpermissions permid=" + std::to_string(unchanged) +
                       " permvalue=" + std::to_string(unchangedDefault));

  EXPECT_EQ(sendNeeded(0), ERROR_invalid_clientid);
  EXPECT_EQ(sendNeeded(static_cast<uint16_t>(v.clientId() + 100)), ERROR_invalid_clientid);
}

// One permission set once at every kind of place: permfind lists the places
// grouped by kind, permoverview the entries with their values, and only the
// asked permission's.
class PlacesOfAPermission : public PermissionQueries {
 protected:
  // The base SetUp has to run first, since it starts the server that everything here uses. Each
  // place gets its own value (1 server group, 2 client, 3 channel, 4 channel group, 5 client in
  // the channel), so a listed value shows its source.
  void SetUp() override {
    PermissionQueries::SetUp();
    v = &joined("127.0.0.2", "victor");
    databaseId = databaseIdOf(*v);
    channel = defaultChannel();
    permission = static_cast<int32_t>(getPermissionIdByName("b_client_force_push_to_talk"));
    VirtualServerBase::ServerLock lock(*server);
    // A client that has just joined is in the two default groups, so entries put on them count for
    // victor without any assignment.
    serverGroup = permissions().defaultServerGroup();
    channelGroup = permissions().defaultChannelGroup();
    ASSERT_EQ(permissions().serverGroups().addPerm(serverGroup, permission, 1, {}, true), ERROR_ok);
    ASSERT_EQ(permissions().clientPerms().addClientPerm(databaseId, PermissionItem{permission, 2, false, false}),
              ERROR_ok);
    ASSERT_EQ(permissions().channelPerms().addChannelPerm(channel, PermissionItem{permission, 3, false, false}),
              ERROR_ok);
    ASSERT_EQ(permissions().channelGroups().addPerm(channelGroup, permission, 4, {}, true), ERROR_ok);
    ASSERT_EQ(permissions().channelClientPerms().addChannelClientPerm(channel, databaseId,
                                                                      PermissionItem{permission, 5, false, false}),
              ERROR_ok);
  }
  std::string p() const { return " p=" + std::to_string(permission); }

  ProtocolClient* v = nullptr;
  uint64_t databaseId = 0;
  uint64_t channel = 0;
  int32_t permission = 0;
  uint64_t serverGroup = 0;
  uint64_t channelGroup = 0;
};

TEST_P(PlacesOfAPermission, PermFindListsThePlacesByKind) {
  const std::string d = std::to_string(databaseId);
  const std::string c = std::to_string(channel);
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->permissions().permFind(v->clientId(), {permission}), ERROR_insufficient_client_permissions);
  }
  ASSERT_NO_FATAL_FAILURE(setClientPerm(databaseId, "b_virtualserver_permission_find", 1));
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->permissions().permFind(v->clientId(), {permission}), ERROR_ok);
    // A known permission that the fixture sets nowhere gives an error of its own instead of an
    // empty list.
    EXPECT_EQ(server->permissions().permFind(v->clientId(),
                                             {static_cast<int32_t>(getPermissionIdByName("i_channel_min_depth"))}),
              ERROR_invalid_permission_id);
    EXPECT_EQ(server->permissions().permFind(0, {permission}), ERROR_invalid_clientid);
  }
  const auto found = v->waitForCommand("notifypermfind", 10000);
  ASSERT_TRUE(found.has_value());
  // What id1 and id2 hold depends on t: group and 0 for t=0, client and 0 for t=1, channel and 0
  // for t=2, 0 and group for t=3, channel and client for t=4.
  EXPECT_EQ(*found, "notifypermfind t=0 id1=" + std::to_string(serverGroup) + " id2=0" + p() + "|t=1 id1=" + d +
                        " id2=0" + p() + "|t=2 id1=" + c + " id2=0" + p() +
                        "|t=3 id1=0 id2=" + std::to_string(channelGroup) + p() + "|t=4 id1=" + c + " id2=" + d + p());
}

TEST_P(PlacesOfAPermission, PermOverviewShowsEveryEntryFromItsSource) {
  const std::string d = std::to_string(databaseId);
  const std::string c = std::to_string(channel);
  const std::string g = std::to_string(channelGroup);
  ASSERT_NO_FATAL_FAILURE(setClientPerm(databaseId, "b_client_permissionoverview_own", 1));
  ASSERT_NO_FATAL_FAILURE(setClientPerm(databaseId, "b_client_permissionoverview_view", 0));
  {
    VirtualServerBase::ServerLock lock(*server);
    // The "7" comes back as return_code in the answer to this call; the answer for channel 999999
    // has no such field.
    EXPECT_EQ(server->permissions().permOverview(v->clientId(), databaseId, channel, permission, "7"), ERROR_ok);
    // In a channel that does not exist only the channel group is found:
    // the default one.
    EXPECT_EQ(server->permissions().permOverview(v->clientId(), databaseId, 999999, permission, ""), ERROR_ok);
    // Another client's entries need the view permission.
    EXPECT_EQ(server->permissions().permOverview(v->clientId(), databaseId + 1000, channel, permission, ""),
              ERROR_insufficient_client_permissions);
  }
  const auto overview = v->waitForCommand("notifypermoverview", 10000);
  ASSERT_TRUE(overview.has_value());
  // Unlike permfind, the t=3 record holds the channel in id1 as well as the group in id2. v runs
  // from 1 to 5 as t runs from 0 to 4, the values set in SetUp.
  EXPECT_EQ(*overview, "notifypermoverview cldbid=" + d + " cid=" + c + " return_code=7 t=0 id1=" +
                           std::to_string(serverGroup) + " id2=0" + p() + " v=1 n=0 s=0|t=1 id1=" + d + " id2=0" + p() +
                           " v=2 n=0 s=0|t=2 id1=" + c + " id2=0" + p() + " v=3 n=0 s=0|t=3 id1=" + c + " id2=" + g +
                           p() + " v=4 n=0 s=0|t=4 id1=" + c + " id2=" + d + p() + " v=5 n=0 s=0");
  const auto elsewhere = v->waitForCommand("notifypermoverview", 10000);
  ASSERT_TRUE(elsewhere.has_value());
  // The entries bound to the real channel, t=2 with 3 and t=4 with 5, are gone. The server
  // group's, the client's own and the channel group's stay, the last with the asked channel id in
  // id1.
  EXPECT_EQ(*elsewhere, "notifypermoverview cldbid=" + d + " cid=999999 t=0 id1=" + std::to_string(serverGroup) +
                            " id2=0" + p() + " v=1 n=0 s=0|t=1 id1=" + d + " id2=0" + p() +
                            " v=2 n=0 s=0|t=3 id1=999999 id2=" + g + p() + " v=4 n=0 s=0");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PermissionQueries, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);
INSTANTIATE_TEST_SUITE_P(Sqlite, PlacesOfAPermission, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
}  // namespace admission_test
