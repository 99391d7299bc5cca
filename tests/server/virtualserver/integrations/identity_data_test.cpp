// Identity data of connected clients with the identity list fresh: a proof
// made for the client's connection gives it its id and the clients that see
// it are told; a revoked user key keeps the old id; no proof clears it. The
// avatar set of a client with an id verifies over that id.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/encryption/connection_crypto.h"
#include "common/packet/packet_types.h"
#include "common/variables/client_properties.h"
#include "identity/mykorvalink_data_checks.h"
#include "identity/revoke_list.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "support/identity_proof_maker.h"
#include "support/mykl_data_signer.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace admission_test {
namespace {

class IdentityData : public AdmissionTest {
 protected:
  void SetUp() override {
    AdmissionTest::SetUp();
    if (!ready() || HasFatalFailure()) return;
    startServer();
    IdentityProofClocks clocks;
    clocks.monotonicSeconds = [] { return int64_t{5000}; };
    clocks.wallSeconds = [] { return identity_test::ProofMaker::kNotBefore + 10; };
    lists.identities.publish({}, 4000);
    VirtualServerBase::ServerLock lock(*server);
    server->admission().setIdentityProofCheck(&lists, clocks);
  }

  // A proof for the keys the client's connection ended up with.
  std::shared_ptr<const MyKorvalinkIdProof> proofFor(ProtocolClient& client, const identity_test::ProofMaker& maker) {
    std::shared_ptr<Connection> connection = packetHandler->getConnection(client.clientId(), {});
    if (!connection) return nullptr;
    PacketKeyNonce keys;
    if (!connection->getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, INIT1, 0, keys) ||
        keys.state != PacketKeyNonce::DERIVED) {
      return nullptr;
    }
    return std::make_shared<const MyKorvalinkIdProof>(maker.proof(keys.bytes));
  }

  std::string storedId(uint16_t clientId) {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getClient(clientId)->getVariableAsString(client_prop::client_mykorvalink_id);
  }

  // What the watcher is told next about `clientId`'s `name`.
  static std::string told(ProtocolClient& watcher, uint16_t clientId, const std::string& name) {
    std::optional<std::string> line;
    while ((line = watcher.waitForCommand("notifyclientupdated", 5000))) {
      if (field(*line, "clid") == std::to_string(clientId) && field(*line, name) != "<none>") return field(*line, name);
    }
    return "<nothing>";
  }

  RevocationLists lists;
};

TEST_P(IdentityData, AProofForTheConnectionSetsTheIdAndTheViewersAreTold) {
  if (!ready()) return;
  // The data signer's chain first: the proof maker installs its own root.
  identity_test::MyklSigner signer;
  const identity_test::SignedChain chain = signer.chain({identity_test::LinkSpec{}});
  identity_test::ProofMaker maker;
  const std::string idText = nativeBase64Encode(maker.id.data(), maker.id.size());
  ProtocolClient& holder = newClient("127.0.0.30");
  ProtocolClient& watcher = newClient("127.0.0.31");
  ASSERT_EQ(join(holder, "holder").rfind("initserver", 0), 0u);
  ASSERT_EQ(join(watcher, "watcher").rfind("initserver", 0), 0u);
  const uint16_t id = holder.clientId();
  auto proof = proofFor(holder, maker);
  ASSERT_TRUE(proof);

  EXPECT_EQ(server->integrations().updateMyKorvalinkId(proof, id), ERROR_ok);
  EXPECT_EQ(told(watcher, id, "client_mykorvalink_id"), idText);
  EXPECT_EQ(storedId(id), idText);
  EXPECT_EQ(log.count(" changed myKorvalink ID"), 1u);

  // The avatar set verifies over the id the client now holds.
  const std::string idBytes(maker.id.begin(), maker.id.end());
  const std::string avatar =
      identity_test::MyklSigner::avatar(chain, {{2, "a"}, {4, "b"}}, 8, idBytes).SerializeAsString();
  EXPECT_EQ(server->integrations().updateMyKorvalinkData(
                id, client_prop::client_mykorvalink_avatar,
                [&](const Client& client) {
                  return verifyAvatarData(client.getVariableAsString(client_prop::client_mykorvalink_id), avatar,
                                          chain.signer());
                }),
            ERROR_ok);
  EXPECT_EQ(told(watcher, id, "client_mykorvalink_avatar"), "2,a;4,b");
  EXPECT_EQ(server->integrations().clearMyKorvalinkData(id, client_prop::client_mykorvalink_avatar), ERROR_ok);
  EXPECT_EQ(told(watcher, id, "client_mykorvalink_avatar"), "");

  // A revoked user key: refused, the old id stays, nobody is told.
  lists.identities.publish({maker.userPublicKey()}, 4000);
  watcher.clearReceived();
  EXPECT_EQ(server->integrations().updateMyKorvalinkId(proof, id), ERROR_mykorvalink_id_is_invalid);
  EXPECT_EQ(log.count("failed to update myKorvalink ID"), 1u);
  EXPECT_EQ(storedId(id), idText);
  EXPECT_FALSE(watcher.waitForCommand("notifyclientupdated", 300).has_value());

  // No proof clears it.
  EXPECT_EQ(server->integrations().updateMyKorvalinkId(nullptr, id), ERROR_ok);
  EXPECT_EQ(told(watcher, id, "client_mykorvalink_id"), "");
  EXPECT_EQ(log.count(" cleared myKorvalink ID"), 1u);
  EXPECT_EQ(storedId(id), "");

  // Clients that are gone.
  EXPECT_EQ(server->integrations().updateMyKorvalinkId(nullptr, 999), ERROR_connection_lost);
  EXPECT_EQ(server->integrations().clearMyKorvalinkData(999, client_prop::client_signed_badges),
            ERROR_invalid_clientid);
  VirtualServerBase::ServerLock lock(*server);
  EXPECT_EQ(server->integrations().newIntegrationRequestData(999, "x"), ERROR_invalid_clientid);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, IdentityData, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
}  // namespace admission_test
