// Identity proofs as a client presents them: a proof made for this
// connection holds; every broken part of it, an old or missing revocation
// list and every revoked key is refused with its own log line.

#include "identity/mykorvalink_proof.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/connection/connection.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/connection_crypto.h"
#include "common/packet/packet_types.h"
#include "common/recording_log_sink.h"
#include "common/text/parameter_parser.h"
#include "crypto/crypto_fixture.h"
#include "identity/revoke_list.h"
#include "support/identity_proof_maker.h"

namespace {

using identity_test::Binding;
using identity_test::ProofMaker;

// Passed to the verifier and expected back on its log lines.
constexpr uint64_t kServerId = 7;
// Seconds on the monotonic clock, which measures the list's age; certificate validity runs on the
// wall clock.
constexpr int64_t kListTime = 100000;

// Both ends of one connection after the key exchange.
struct KeyedConnection {
  std::shared_ptr<Connection> server;
  Binding binding{};  // what the client signs, from its own copy of the keys

  // The seed fills the shared IV and the secret, so different seeds give different keys. Seed 5
  // starts the IV at 5 and the secret at 15; seed 9 starts them at 9 and 27.
  explicit KeyedConnection(uint8_t seed) {
    server = std::make_shared<Connection>(1, nullptr, PeerEndpoint(boost::asio::ip::make_address("127.0.0.2"), 9000));
    ConnectionCrypto client;
    uint8_t iv[ConnectionCrypto::kSharedIVSize];
    uint8_t secret[64];
    for (size_t i = 0; i < sizeof iv; ++i) iv[i] = static_cast<uint8_t>(seed + i);
    for (size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<uint8_t>(seed * 3 + i);
    {
      // The server side's crypto state is set up under the connection's lock, which the block
      // releases before the client's half begins.
      ConnectionLock guard(*server);
      server->setCryptoMode(ConnectionCrypto::kCryptoModeNew);
      server->setSharedIVPart(iv, 0, sizeof iv);
      server->initCrypto(secret, "client key");
    }
    // Repeats the server's steps with the same values on a separate object. The client's binding
    // then equals the server's own derivation only if both arrive at the same keys.
    client.setCryptoMode(ConnectionCrypto::kCryptoModeNew);
    client.setSharedIVPart(iv, 0, sizeof iv);
    client.initCrypto(secret, "client key");
    PacketKeyNonce keys;
    // The arguments pick the one packet key that the proof is bound to; a signature made over any
    // other key is refused as invalid.
    client.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, INIT1, 0, keys);
    binding = keys.bytes;
  }
};

// A good proof, a fresh list and two settable clocks form the starting point, and each test
// disturbs a part of it. The verify helper returns the id text together with the log line, so
// tests check the reason as well as the refusal.
class IdentityProof : public CryptoFixture {
 protected:
  // The connection's key derivation hashes with the registered SHA-256.
  static void SetUpTestSuite() { registerTomcryptForTests(); }

  void SetUp() override {
    CryptoFixture::SetUp();
    maker = std::make_unique<ProofMaker>();
    // Only the identity list is published here; proofs are accepted although the certificate list
    // never loaded.
    lists.identities.publish({}, kListTime);
    // The clocks read the members when called, so a test can move time after this point.
    clocks.monotonicSeconds = [this] { return monotonicNow; };
    clocks.wallSeconds = [this] { return wallNow; };
  }
  void TearDown() override {
    maker.reset();
    CryptoFixture::TearDown();
  }

  // The verifier's answer and the one line it logged (empty on success).
  std::pair<std::string, std::string> verify(const MyKorvalinkIdProof& proof, Connection& connection,
                                             const RevocationLists* with) {
    // Lives for one verification, so lines from an earlier call cannot mix in.
    RecordingLogSink sink;
    const std::string id = verifyMyKorvalinkIdProof(proof, with, connection, kServerId, clocks);
    std::string line;
    for (const LoggedLine& l : sink.lines) {
      EXPECT_EQ(l.level, LOG_INFO);
      EXPECT_EQ(l.channel, "VirtualServerBase");
      EXPECT_EQ(l.serverId, kServerId);
      // Lines are joined without a separator, so an unexpected second line breaks an exact
      // comparison.
      line += l.text;
    }
    return {id, line};
  }

  std::unique_ptr<ProofMaker> maker;
  RevocationLists lists;
  IdentityProofClocks clocks;
  int64_t monotonicNow = kListTime + 10;
  int64_t wallNow = ProofMaker::kNotBefore + 1000;
  KeyedConnection connection{5};
};

// The accepted id comes back as base64 text, and success logs nothing.
TEST_F(IdentityProof, AProofForThisConnectionGivesTheIdText) {
  const auto [id, line] = verify(maker->proof(connection.binding), *connection.server, &lists);
  EXPECT_EQ(id, nativeBase64Encode(maker->id.data(), maker->id.size()));
  EXPECT_EQ(line, "");
}

TEST_F(IdentityProof, EveryBrokenPartIsRefusedWithItsReason) {
  KeyedConnection other(9);
  // Returns a function that builds a valid proof first and then damages it. The change is captured
  // by value because the returned function outlives this call, and the proof is not made until the
  // row runs.
  auto withProof = [this](std::function<void(MyKorvalinkIdProof&)> change) {
    return [this, change](MyKorvalinkIdProof& p) {
      p = maker->proof(connection.binding);
      change(p);
    };
  };
  struct Case {
    const char* what;
    std::function<void(MyKorvalinkIdProof&)> make;
    std::function<void()> before;
    // Compared as a prefix.
    const char* line;
  };
  // The wording separates the two signatures: a proof bound to another connection fails the one
  // over the connection's key, while a changed time or id fails the public one. A chain of the
  // byte 1 alone parses but has no links, and the byte 7 does not parse. Keys of the certificate
  // and of the user are both looked up in the identity list.
  const Case cases[] = {
      {"id of 32 bytes", withProof([](MyKorvalinkIdProof& p) { p.id.pop_back(); }), nullptr,
       "rejecting mykorvalinkid: data is invalid"},
      {"short user key", withProof([](MyKorvalinkIdProof& p) { p.userPublicKey.resize(31); }), nullptr,
       "rejecting mykorvalinkid: data is invalid"},
      {"signature of 63 bytes", withProof([](MyKorvalinkIdProof& p) { p.publicSignature.pop_back(); }), nullptr,
       "rejecting mykorvalinkid: data is invalid"},
      {"list one second past its age", withProof([](MyKorvalinkIdProof&) {}),
       [this] { monotonicNow = kListTime + kRevocationListMaxAgeSeconds + 1; },
       "rejecting mykorvalinkid: revoke list out of date"},
      {"chain that does not parse", withProof([](MyKorvalinkIdProof& p) { p.certificateChain = {7}; }), nullptr,
       "rejecting mykorvalinkid: certificate error "},
      {"chain without links", withProof([](MyKorvalinkIdProof& p) { p.certificateChain = {1}; }), nullptr,
       "rejecting mykorvalinkid: certificate chain is empty"},
      {"revoked certificate key", withProof([](MyKorvalinkIdProof&) {}),
       [this] { lists.identities.publish({maker->signerKey()}, kListTime); },
       "rejecting mykorvalinkid: certificate public key revoked"},
      {"before the certificate's start", withProof([](MyKorvalinkIdProof&) {}),
       [this] { wallNow = ProofMaker::kNotBefore - 1; }, "rejecting mykorvalinkid: certificate expired"},
      {"at the certificate's end", withProof([](MyKorvalinkIdProof&) {}), [this] { wallNow = ProofMaker::kNotAfter; },
       "rejecting mykorvalinkid: certificate expired"},
      {"revoked user key", withProof([](MyKorvalinkIdProof&) {}),
       [this] { lists.identities.publish({maker->userPublicKey()}, kListTime); },
       "rejecting mykorvalinkid: user public key revoked"},
      {"made for another connection", [&](MyKorvalinkIdProof& p) { p = maker->proof(other.binding); }, nullptr,
       "rejecting mykorvalinkid: invalid signature"},
      {"another time than signed", withProof([](MyKorvalinkIdProof& p) { ++p.acTime; }), nullptr,
       "rejecting mykorvalinkid: invalid public signature"},
      {"another id than signed", withProof([](MyKorvalinkIdProof& p) { p.id[32] ^= 1; }), nullptr,
       "rejecting mykorvalinkid: invalid public signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clocks and list go back to good values for each row, since an earlier row's step may have
    // moved them.
    monotonicNow = kListTime + 10;
    wallNow = ProofMaker::kNotBefore + 1000;
    lists.identities.publish({}, kListTime);
    // An empty function marks a row that needs no change in its surroundings.
    if (c.before) c.before();
    MyKorvalinkIdProof proof;
    c.make(proof);
    const auto [id, line] = verify(proof, *connection.server, &lists);
    EXPECT_EQ(id, "");
    // Searching from position 0 makes this a starts-with test; the certificate error line carries
    // further detail after the shared text.
    EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
  }
}

TEST_F(IdentityProof, TheListMustHaveLoadedAndBeAtMostItsAgeOld) {
  const MyKorvalinkIdProof proof = maker->proof(connection.binding);
  const std::string outOfDate = "rejecting mykorvalinkid: revoke list out of date";
  // No lists at all and a list that was never published give the same line, so a server without
  // revocation data refuses proofs.
  EXPECT_EQ(verify(proof, *connection.server, nullptr).second, outOfDate);
  RevocationLists never;
  EXPECT_EQ(verify(proof, *connection.server, &never).second, outOfDate);
  // Only the identity list counts.
  never.certificates.publish({}, kListTime);
  EXPECT_EQ(verify(proof, *connection.server, &never).second, outOfDate);
  // The age limit is inclusive: exactly the maximum passes here, and one second more was refused
  // in the table above.
  monotonicNow = kListTime + kRevocationListMaxAgeSeconds;
  EXPECT_NE(verify(proof, *connection.server, &lists).first, "");
}

TEST_F(IdentityProof, AConnectionWithoutExchangedKeysProvesNothing) {
  // This connection never ran initCrypto, so the server has no key to check the signature against.
  // The failure has its own wording, without the "rejecting" prefix.
  Connection fresh(2, nullptr, PeerEndpoint(boost::asio::ip::make_address("127.0.0.3"), 9001));
  EXPECT_EQ(verify(maker->proof(connection.binding), fresh, &lists).second,
            "failed to get key from client connection encryption");
}

TEST_F(IdentityProof, ParametersAreReadFromBase64AndBadTextReadsAsNothing) {
  const MyKorvalinkIdProof made = maker->proof(connection.binding);
  ParameterParser command;
  // Sends the proof through the command text and back, so writing and reading must agree on names
  // and encoding.
  command.parseString("clientinit " + ProofMaker::parameters(made));
  const MyKorvalinkIdProof read = readMyKorvalinkIdProof(command);
  EXPECT_EQ(read.id, made.id);
  EXPECT_EQ(read.acTime, made.acTime);
  EXPECT_EQ(read.userPublicKey, made.userPublicKey);
  EXPECT_EQ(read.authSignature, made.authSignature);
  EXPECT_EQ(read.publicSignature, made.publicSignature);
  EXPECT_EQ(read.certificateChain, made.certificateChain);
  // Field equality alone would not show that the proof still works, so the copy is verified too.
  EXPECT_EQ(verify(read, *connection.server, &lists).first, nativeBase64Encode(made.id.data(), made.id.size()));

  ParameterParser broken;
  // Reading does not judge lengths: AAAA decodes to three bytes and is kept, leaving the refusal
  // to the verifier. The other bad values turn into empty data or zero, and the missing chain
  // stays empty.
  broken.parseString("clientinit myKorvalinkId=*** acTime=soon userPubKey=AAAA");
  const MyKorvalinkIdProof bad = readMyKorvalinkIdProof(broken);
  EXPECT_TRUE(bad.id.empty());
  EXPECT_EQ(bad.acTime, 0u);
  EXPECT_EQ(bad.userPublicKey.size(), 3u);
  EXPECT_TRUE(bad.certificateChain.empty());
}

}  // namespace
