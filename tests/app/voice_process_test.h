#pragma once
// Base of the end-to-end tests whose protocol clients speak to a real
// kl3server: the ciphers registered (the processor's AES form of "rijndael"
// first) and the process crypto started once per suite, one random
// generator slot for every client of the binary, and joining a voice client
// and reading its command results.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "support/identity_proof_maker.h"
#include "support/protocol_client_voice.h"
#include "support/test_random_slot.h"

// `Base` is the gtest fixture below: ::testing::Test, or a fixture of its
// own (a parameterised one among them).
template <class Base = ::testing::Test>
class VoiceProcessBase : public Base {
 protected:
  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    startProcessCrypto(Cryptlib());
  }
  static void TearDownTestSuite() { stopProcessCrypto(); }
  static RandomNumberSlot& randomSlot() { return testRandomSlot(); }

  // A client from `address` that joined the server on `serverAddress`
  // `voicePort` and received the whole channel list; null when it did not
  // get that far. `init` receives the server's initserver line.
  static std::unique_ptr<protocol_test::ProtocolClient> joinVoiceClient(
      const std::string& address, uint16_t voicePort, const protocol_test::VersionKey& key,
      const protocol_test::ClientInitFields& fields, std::string* init = nullptr,
      const std::string& serverAddress = "127.0.0.1") {
    auto client = std::make_unique<protocol_test::ProtocolClient>(address, serverAddress, voicePort, randomSlot());
    const std::string answer = protocol_test::joinServer(*client, key, fields, 20000);
    if (init) *init = answer;
    EXPECT_EQ(answer.rfind("initserver ", 0), 0u) << answer;
    if (!client->waitForCommand("channellistfinished", 10000)) return nullptr;
    return client;
  }

  // The proof parameters of `maker`'s id for the connection of `client`,
  // whose keys the handshake set up; "<no keys>" before that.
  static std::string identityProof(protocol_test::ProtocolClient& client, const identity_test::ProofMaker& maker) {
    const auto binding = client.firstServerCommandKeyNonce();
    return binding ? identity_test::ProofMaker::parameters(maker.proof(*binding)) : std::string("<no keys>");
  }

  // The result line a voice client gets for its command, the return code
  // taken out; with a return code the server answers a success too.
  static std::string voiceResult(protocol_test::ProtocolClient& client, const std::string& command) {
    client.sendCommand(command + " return_code=r");
    auto answer = client.waitForCommand("error ", 10000);
    if (!answer) return "<no answer>";
    const size_t at = answer->find(" return_code=r");
    return at == std::string::npos ? *answer : answer->erase(at, std::string(" return_code=r").size());
  }
};

using VoiceProcessTest = VoiceProcessBase<>;
