// End-to-end: identity data of voice clients on the real kl3server. Victor
// drops or proves his myKorvalink id, presents signed badges and avatar
// sets under a certificate of the test trust root (the server takes the
// root from its setting), and sends integration data; Wendy watches what
// the server tells the clients that see him. A ServerQuery session may use
// only the commands that are not for voice clients alone.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "crypto/native_base64.h"
#include "query_answer.h"
#include "query_session.h"
#include "support/identity_proof_maker.h"
#include "support/mykl_data_signer.h"
#include "support/protocol_client_voice.h"
#include "support/revocation_service.h"
#include "voice_server_fixture.h"

namespace {

using identity_test::LinkSpec;
using identity_test::MyklSigner;
using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;

const std::string kOk = "error id=0 msg=ok";
const std::string kUuid1 = "0b4fd4a1-3c5e-4f6a-8b7c-9d0e1f2a3b4c";
const std::string kUuid2 = "1c2d3e4f-5a6b-7c8d-9e0f-a1b2c3d4e5f6";
const std::string kUuid3 = "DEADBEEF-0000-1111-2222-333344445555";

using query_answer::unescapedFieldOf;

class IdentityDataTest : public VoiceServerTest {
 protected:
  void SetUp() override {
    signer = std::make_unique<MyklSigner>();
    start({}, signer->rootKeyBase64());
  }

  // Starts the server trusting certificates under `rootKey`; Victor and
  // Wendy join.
  void start(const std::vector<std::string>& arguments, const std::string& rootKey) {
    setup.environment = {"KL3_CERTIFICATE_ROOT_KEY=" + rootKey};
    ASSERT_NO_FATAL_FAILURE(startServer(arguments));
    v = voiceClient("127.0.0.2", "victor", "");
    w = voiceClient("127.0.0.3", "wendy", "");
    ASSERT_TRUE(v && w);
    vId = std::to_string(v->clientId());
  }

  std::unique_ptr<ProtocolClient> voiceClient(const std::string& address, const std::string& nickname,
                                              const std::string& extra) {
    ClientInitFields fields;
    fields.nickname = nickname;
    fields.extra = extra;
    return joinVoiceClient(address, voicePort(), key, fields, &init);
  }

  // What Wendy is told next about Victor's `name`.
  std::string seenByWendy(const std::string& name) {
    std::optional<std::string> line;
    while ((line = w->waitForCommand("notifyclientupdated", 10000))) {
      if (unescapedFieldOf(*line, "clid") == vId && unescapedFieldOf(*line, name) != "<none>")
        return unescapedFieldOf(*line, name);
    }
    return "<nothing>";
  }

  static std::string value(const std::string& bytes) { return escapeCommandString(bytes); }

  std::unique_ptr<MyklSigner> signer;
  std::string init;
  std::unique_ptr<ProtocolClient> v, w;
  std::string vId;
};

TEST_F(IdentityDataTest, IdsAreDroppedOrRefusedWithoutAFreshIdentityList) {
  EXPECT_EQ(voiceResult(*v, "updatemyklid"), kOk);
  EXPECT_EQ(seenByWendy("client_mykorvalink_id"), "");

  // No list was downloaded or stored: no proof holds, and nobody is told.
  std::string proof;
  {
    identity_test::ProofMaker maker;
    proof = identity_test::ProofMaker::parameters(maker.proof({}));
  }
  w->clearReceived();
  EXPECT_EQ(voiceResult(*v, "updatemyklid " + proof), "error id=4608 msg=myKorvalink\\sID\\sis\\sinvalid");
  const std::string logs = serverLogs(dir.path());
  EXPECT_NE(logs.find("rejecting mykorvalinkid: revoke list out of date"), std::string::npos);
  EXPECT_NE(logs.find("failed to update myKorvalink ID"), std::string::npos);
  EXPECT_FALSE(w->waitForCommand("notifyclientupdated", 300).has_value());

  QuerySession query(server->queryPort());
  ASSERT_EQ(query.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  ASSERT_EQ(query.result("use sid=1"), kOk);
  EXPECT_EQ(query.result("updatemyklid"), "error id=1793 msg=Connection\\slost");
  EXPECT_EQ(query.result("updatemykldata mykl_signed_badge="), "error id=256 msg=command\\snot\\sfound");
  EXPECT_EQ(query.result("integrationlist"), "error id=256 msg=command\\snot\\sfound");
}

TEST_F(IdentityDataTest, BadgesUnderAUserCertificateKeepThoseThatVerify) {
  // Victor holds no id: his badges are signed over an empty one.
  const identity_test::SignedChain chain = signer->chain({LinkSpec{}});
  auto b1 = MyklSigner::badge(chain, kUuid1, 1, "");
  auto b2 = MyklSigner::badge(chain, kUuid2, 2, "");
  auto b3 = MyklSigner::badge(chain, kUuid3, 3, "");
  auto badSecond = b2;
  badSecond.set_sign(MyklSigner::badge(chain, kUuid2, 99, "").sign());
  const std::string certificate = "mykl_certificate=" + value(chain.bytes);

  EXPECT_EQ(voiceResult(*v, "updatemykldata " + certificate +
                                " mykl_signed_badge=" + value(MyklSigner::badgeList({b1, badSecond, b3}))),
            kOk);
  EXPECT_EQ(seenByWendy("client_signed_badges"), kUuid1 + "," + kUuid3);

  auto longThird = b3;
  longThird.set_sign(b3.sign() + "!");
  EXPECT_EQ(voiceResult(*v, "updatemykldata " + certificate +
                                " mykl_signed_badge=" + value(MyklSigner::badgeList({b1, b2, longThird}))),
            kOk);
  EXPECT_EQ(seenByWendy("client_signed_badges"), "");

  EXPECT_EQ(
      voiceResult(*v, "updatemykldata " + certificate + " mykl_signed_badge=" + value(MyklSigner::badgeList({b1, b2}))),
      kOk);
  EXPECT_EQ(seenByWendy("client_signed_badges"), kUuid1 + "," + kUuid2);

  // A certificate ending in an address link changes nothing, and still
  // answers 0; an empty value clears all the same.
  const std::string addressCertificate = "mykl_certificate=" + value(signer->chain({LinkSpec{1}}).bytes);
  w->clearReceived();
  EXPECT_EQ(voiceResult(*v, "updatemykldata " + addressCertificate +
                                " mykl_signed_badge=" + value(MyklSigner::badgeList({b3})) + " mykl_avatar=x"),
            kOk);
  EXPECT_FALSE(w->waitForCommand("notifyclientupdated", 300).has_value());
  EXPECT_EQ(voiceResult(*v, "updatemykldata " + addressCertificate + " mykl_signed_badge="), kOk);
  EXPECT_EQ(seenByWendy("client_signed_badges"), "");

  // A uuid that is no UUID can't be checked: nothing changes.
  auto notUuid = b1;
  notUuid.mutable_badge()->set_uuid("badge-one");
  w->clearReceived();
  EXPECT_EQ(voiceResult(
                *v, "updatemykldata " + certificate + " mykl_signed_badge=" + value(MyklSigner::badgeList({notUuid}))),
            "error id=1538 msg=invalid\\sparameter");
  EXPECT_FALSE(w->waitForCommand("notifyclientupdated", 300).has_value());

  // Without an id no avatar set verifies; an empty value clears.
  const auto avatar = MyklSigner::avatar(chain, {{2, "a"}, {4, "b"}}, 5, "");
  EXPECT_EQ(voiceResult(*v, "updatemykldata " + certificate + " mykl_avatar=" + value(avatar.SerializeAsString())),
            kOk);
  EXPECT_EQ(seenByWendy("client_mykorvalink_avatar"), "");
}

TEST_F(IdentityDataTest, IntegrationDataIsAnsweredToTheInvokerOnly) {
  w->clearReceived();
  EXPECT_EQ(voiceResult(*v, "newintegrationrequestdata client_integration=abc"), kOk);
  const auto answer = v->waitForCommand("notifynewintegrationrequestdata", 10000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(unescapedFieldOf(*answer, "integrationrequestdata"), "");
  EXPECT_FALSE(w->waitForCommand("notifynewintegrationrequestdata", 300).has_value());
  EXPECT_EQ(voiceResult(*v, "newintegrationrequestdata"), "error id=1539 msg=parameter\\snot\\sfound");
  // A server without integrations lists none, to the invoker alone.
  EXPECT_EQ(voiceResult(*v, "integrationlist"), kOk);
  const auto list = v->waitForCommand("notifyintegrationlist", 10000);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, "notifyintegrationlist return_code=r");
  EXPECT_FALSE(w->waitForCommand("notifyintegrationlist", 300).has_value());
  EXPECT_EQ(voiceResult(*v, "integrationadd integrationid=x type=1"), "error id=1539 msg=parameter\\snot\\sfound");
}

TEST_F(IdentityDataTest, ClientinitCannotClaimBadgesOrAnAvatar) {
  auto claimer =
      voiceClient("127.0.0.4", "claimer", "client_signed_badges=" + kUuid1 + " client_mykorvalink_avatar=2,a");
  ASSERT_TRUE(claimer);
  EXPECT_EQ(unescapedFieldOf(init, "client_signed_badges"), "") << init;
  EXPECT_EQ(unescapedFieldOf(init, "client_mykorvalink_avatar"), "") << init;
}

// With the identity list downloaded, a proof made for Victor's own
// connection under the server's root gives him his id, and Wendy is told;
// a proof whose user key the list names is refused first, and an avatar
// set signed over the id he then holds verifies.
class IdentityProofTest : public IdentityDataTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    const auto& root = service.signer();
    maker = std::make_unique<identity_test::ProofMaker>(root.rootKey(), root.rootSecret());
    revokedUser = std::make_unique<identity_test::ProofMaker>(root.rootKey(), root.rootSecret());
    const std::string listed(revokedUser->userKey.begin(), revokedUser->userKey.end());
    service.serveList("/revocation-certificates", {}, "max-age=3600");
    service.serveList("/revocation-mykorvalinkid", {listed}, "max-age=3600");
    start({"revocation_host=" + service.host(), "http_ca_file=" + service.caFile()}, maker->rootKeyBase64());
  }

  revocation_test::RevocationService service;
  std::unique_ptr<identity_test::ProofMaker> maker;
  std::unique_ptr<identity_test::ProofMaker> revokedUser;
};

TEST_F(IdentityProofTest, AProofForTheOwnConnectionGivesTheIdAndAvatarsSignedOverItVerify) {
  ASSERT_TRUE(ServerProcess::waitFor([&] {
    return serverLogs(dir.path()).find("myKorvalink identifier revocation list was downloaded successfully") !=
           std::string::npos;
  })) << serverLogs(dir.path());
  EXPECT_EQ(voiceResult(*v, "updatemyklid " + identityProof(*v, *revokedUser)),
            "error id=4608 msg=myKorvalink\\sID\\sis\\sinvalid");
  EXPECT_NE(serverLogs(dir.path()).find("rejecting mykorvalinkid: user public key revoked"), std::string::npos);

  w->clearReceived();
  EXPECT_EQ(voiceResult(*v, "updatemyklid " + identityProof(*v, *maker)), kOk);
  EXPECT_EQ(seenByWendy("client_mykorvalink_id"), nativeBase64Encode(maker->id.data(), maker->id.size()));

  // An avatar set signed over the id he now holds verifies.
  MyklSigner data(service.signer().rootKey(), service.signer().rootSecret());
  const identity_test::SignedChain chain = data.chain({LinkSpec{}});
  const std::string idBytes(maker->id.begin(), maker->id.end());
  const auto avatar = MyklSigner::avatar(chain, {{2, "a"}, {4, "b"}}, 5, idBytes);
  EXPECT_EQ(voiceResult(*v, "updatemykldata mykl_certificate=" + value(chain.bytes) +
                                " mykl_avatar=" + value(avatar.SerializeAsString())),
            kOk);
  EXPECT_EQ(seenByWendy("client_mykorvalink_avatar"), "2,a;4,b");
}

}  // namespace
