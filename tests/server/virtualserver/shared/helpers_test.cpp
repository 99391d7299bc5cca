// The shared helpers of a VirtualServer on a stored server: log names of
// stored clients, traffic counters, the default group's channel rights, the
// stale temporary-password filter and the command flood check.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/permission_ids.h"
#include "common/variables/client_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/base/antiflood.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Checks helper functions of a server that has been initialised from stored data. SetUp() builds
// the server and remembers its default channel, and joinTree() puts named clients into that
// channel for the tests that need one. The tests call a helper and compare its result with the
// server's properties, its database row or a worked-out number, taking the server lock where they
// reach into the channel tree or the properties directly.
class VirtualServerHelpers : public VirtualServerDatabase {
 protected:
  void SetUp() override {
    // The base fixture goes first, since makeServer() and ready() depend on what it sets up.
    VirtualServerDatabase::SetUp();
    if (!ready()) return;
    server = makeServer();
    // The default channel is looked up after this, so a failed initialisation has to stop SetUp()
    // here.
    ASSERT_EQ(initStored(*server), ERROR_ok);
    VirtualServerBase::ServerLock lock(*server);
    channelId = server->chanClients()->getDefaultChannelID();
  }

  uint16_t joinTree(const std::string& name) { return vstest::addTreeClient(*server, channelId, name); }

  std::shared_ptr<VirtualServer> server;
  uint64_t channelId = 0;
};

TEST_P(VirtualServerHelpers, StoredClientsAreNamedFromTheIdentityCache) {
  const uint16_t id = joinTree("Bob");
  uint64_t databaseId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    // The log name is looked up by database id, which is not the id joinTree() returns.
    databaseId = server->chanClients()->getClient(id)->getDatabaseID();
  }
  EXPECT_EQ(server->describeClientForLog(databaseId), "'Bob'(id:" + std::to_string(databaseId) + ")");
  // Id 0 stands for the server itself. An id that no client has still gives a readable text that
  // keeps the number.
  EXPECT_EQ(server->describeClientForLog(0), "'server'(id:0)");
  EXPECT_EQ(server->describeClientForLog(424242), "'<invalid client>'(id:424242)");
}

TEST_P(VirtualServerHelpers, TransferredBytesCountInMemoryAndInTheServerRow) {
  // The first argument counts as upload, the second as download. Over both calls that makes 100 +
  // 20 = 120 and 7 + 3 = 10, added to the month and the total alike.
  ASSERT_EQ(server->traffic().addTransferredBytes(100, 7), ERROR_ok);
  ASSERT_EQ(server->traffic().addTransferredBytes(20, 3), ERROR_ok);
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded), 120u);
    EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_total_bytes_uploaded), 120u);
    EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded), 10u);
    EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_total_bytes_downloaded), 10u);
  }
  // No save is requested in between, so the counters must already be in the row when
  // addTransferredBytes() returns.
  EXPECT_EQ(rows("SELECT server_month_upload, server_total_upload, server_month_download, server_total_download "
                 "FROM servers WHERE server_id = " +
                 std::to_string(serverId) + ";"),
            (std::vector<std::vector<std::string>>{{"120", "120", "10", "10"}}));
}

TEST_P(VirtualServerHelpers, OnlyAPlainGrantOfTheDefaultGroupLetsItCreateChannels) {
  const uint64_t group = 8;
  PermissionManager& permissions = server->permissionManager();
  const char* names[] = {"b_channel_create_permanent", "b_channel_create_semi_permanent", "b_channel_create_temporary"};
  for (const char* name : names) {
    // Whether the group held it or not (1283), it is gone afterwards.
    permissions.serverGroupDelPerm(group, static_cast<int32_t>(getPermissionIdByName(name))).ignore();
  }
  // With all three creation rights removed the answer must be no, which gives the cases below a
  // known start.
  EXPECT_FALSE(server->channels().defaultGroupCanCreateChannels());

  const auto temporary = static_cast<int32_t>(getPermissionIdByName("b_channel_create_temporary"));
  // Each case overwrites the same permission. A negated 1 and a plain 0 do not grant; a plain 1
  // does, and it comes last so that an answer stuck at no would be noticed.
  const struct {
    int32_t value;
    bool negated;
    bool grants;
  } cases[] = {{1, true, false}, {0, false, false}, {1, false, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(permissions.serverGroupAddPerm(group, temporary, c.value, {.negated = c.negated}), ERROR_ok);
    EXPECT_EQ(server->channels().defaultGroupCanCreateChannels(), c.grants) << c.value << " negated " << c.negated;
  }
}

TEST_P(VirtualServerHelpers, TemporaryPasswordsMadeUnderAnotherKeyAreDropped) {
  TemporaryPassword current;
  current.plaintext = "secret";
  // The hash is made from the plaintext and the server's key. The foreign entry has the same
  // plaintext but another key, so the hash alone marks it as stale.
  current.hash = server->hashWithServerKey(sha1Base64("secret"));
  TemporaryPassword foreign;
  foreign.plaintext = "secret";
  foreign.hash = sha1Base64(sha1Base64("secret") + "another server's key");
  // Shares its hash with the first entry and differs in the description. Both must be kept, in
  // their order, so the filter does not remove duplicates.
  TemporaryPassword later = current;
  later.description = "second";

  const std::vector<TemporaryPassword> kept = server->records().dropStaleTemporaryPasswords({current, foreign, later});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].hash, current.hash);
  EXPECT_EQ(kept[0].description, "");
  EXPECT_EQ(kept[1].description, "second");
}

TEST_P(VirtualServerHelpers, TheFloodCheckChargesVoiceClientsOfTheTreeButNeverQuerySessions) {
  const uint16_t voiceClient = joinTree("flooder");
  {
    VirtualServerBase::OnlineClient session(900, "query-flooder", channelId, true);
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(60, session);
  }
  const FloodCost heavy{AntiFlood::CATEGORY_COMMAND, 100};
  // The first 100 points stay below the threshold of 150, so there is no wait yet.
  EXPECT_EQ(server->checkCommandFlood(voiceClient, heavy), 0);
  // 200 points against a threshold of 150, 5 points a second: (200 - 50) / 5 s,
  // less what decayed between the two calls.
  const int64_t wait = server->checkCommandFlood(voiceClient, heavy);
  EXPECT_LE(wait, 30000);
  // The full wait is 30 s, or 30000 ms. The lower bound allows 5 s between the calls, in which 25
  // points decay.
  EXPECT_GT(wait, 25000);
  // Five calls add up to 500 points, far beyond what made the voice client wait.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server->checkCommandFlood(60, heavy), 0);
  // A command that costs nothing passes even though this client is still over the threshold.
  EXPECT_EQ(server->checkCommandFlood(voiceClient, FloodCost{AntiFlood::CATEGORY_COMMAND, 0}), 0);
  EXPECT_EQ(server->checkCommandFlood(4242, heavy), 0) << "unknown clients";
}

INSTANTIATE_TEST_SUITE_P(Sqlite, VirtualServerHelpers, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
