// A virtual server's integration manager in place: made and loaded with
// the server, its request signer signing with the protocol key, its
// memberships landing in the server's groups, a leaving connection taking
// along what only it earned, and a group named by an action kept.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_integration_common.pb.h"
#include "server/integrations/integration_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver_fixture.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace {

namespace proto = com::korvalink::mykorvalink::proto::integration;
using vstest::VirtualServerDatabase;

const std::string kId(16, '\x42');

std::string earning(const std::string& value) {
  proto::IntegrationResponseList list;
  proto::IntegrationResponse* response = list.mutable_data()->add_list();
  response->set_integration_id(kId);
  response->set_type(proto::TEST_INTEGRATION);
  response->set_cache_valid_timestamp(static_cast<uint64_t>(std::time(nullptr)));
  response->mutable_response_specifier()->set_specifier_type(proto::SUBSCRIPTION_TYPE);
  response->mutable_response_specifier()->set_value(value);
  return list.SerializeAsString();
}

class IntegrationWiring : public VirtualServerDatabase {};

TEST_P(IntegrationWiring, MembershipsFollowTheConnectionsOfADatabaseId) {
  auto server = makeServer();
  ASSERT_EQ(initStored(*server), ERROR_ok);
  uint64_t groupId = 0;
  ASSERT_EQ(server->groups().serverGroupAdd(0, "subscribers", GroupType::Regular, groupId), ERROR_ok);
  const uint64_t channelId = server->chanClients()->getDefaultChannelID();
  const uint16_t first = vstest::addTreeClient(*server, channelId, "one", "uid-same");
  const uint16_t second = vstest::addTreeClient(*server, channelId, "two", "uid-same");
  uint64_t databaseId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    databaseId = server->chanClients()->getClient(first)->getDatabaseID();
    ASSERT_EQ(server->chanClients()->getClient(second)->getDatabaseID(), databaseId);
    IntegrationManager* manager = server->integrations().integrationManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_EQ(manager->addIntegration({kId, 100, "", {}}), ERROR_ok);
    uint64_t actionId = 0;
    ASSERT_EQ(manager->addIntegrationAction(kId, 1, "gold", 1, std::to_string(groupId), actionId), ERROR_ok);

    // The request signer signs info + id + BE64(time) + unique id with the protocol key.
    const IntegrationRequestSignature signature = manager->requestSigner()("info", "id", "unique");
    std::string text = "infoid";
    for (int shift = 56; shift >= 0; shift -= 8) text.push_back(static_cast<char>(signature.timestamp >> shift));
    text += "unique";
    ed25519::Signature_t bytes{};
    ASSERT_EQ(signature.signature.size(), bytes.size());
    std::memcpy(bytes.data(), signature.signature.data(), bytes.size());
    const std::string pair = server->getVariableAsString(server_prop::virtualserver_protocol_verify_keypair);
    const std::vector<uint8_t> keys = nativeBase64DecodeBytes(pair.data(), pair.size());
    ed25519::Public_Key_t publicKey{};
    ASSERT_EQ(keys.size(), 64u);
    std::memcpy(publicKey.data(), keys.data(), publicKey.size());
    EXPECT_EQ(ed25519Verify(bytes, reinterpret_cast<const uint8_t*>(text.data()), text.size(), publicKey), 0);

    // The first connection earns the group, the second earns nothing.
    ASSERT_EQ(manager->setClientIntegrations(databaseId, first, earning("gold")), ERROR_ok);
    ASSERT_EQ(manager->setClientIntegrations(databaseId, second, earning("silver")), ERROR_ok);
    EXPECT_TRUE(server->permissionManager().getClientServerGroups(databaseId).contains(groupId));
  }
  EXPECT_EQ(server->groups().serverGroupDel(0, groupId, true), ERROR_permission_used_by_integration);

  // The server made a new manager from the stored rows at start: a second
  // one reads the same integration with its action.
  {
    VirtualServerBase::ServerLock lock(*server);
    auto reloaded = server->integrations().createIntegrationManager();
    IntegrationEntry entry;
    ASSERT_EQ(reloaded->getIntegration(kId, entry), ERROR_ok);
    EXPECT_EQ(entry.actions.size(), 1u);
  }

  // The earning connection leaves: the group goes although the other stays.
  ASSERT_EQ(server->admission().clientDisconnect(3, "reasonmsg=gone", first, {.skipSelf = true}), ERROR_ok);
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_FALSE(server->permissionManager().getClientServerGroups(databaseId).contains(groupId));
    EXPECT_NE(server->chanClients()->getClient(second), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IntegrationWiring, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
