#pragma once
// A real kl3server whose default virtual server admits the test's voice
// clients: it trusts the fixture's version key, and a start returns once the
// voice port listens. Voice clients join from 127.0.0.x addresses.

#include <memory>
#include <string>

#include "server_fixture.h"
#include "support/protocol_client_voice.h"
#include "voice_process_test.h"

class VoiceServerTest : public VoiceProcessTest, public ServerFixture {
 protected:
  VoiceServerTest() {
    setup.versionKey = true;
    setup.waitForVoicePort = true;
  }

  // A voice client from `address` that has not joined yet.
  std::unique_ptr<protocol_test::ProtocolClient> client(const std::string& address) {
    return std::make_unique<protocol_test::ProtocolClient>(address, setup.listenAddress, voicePort(), randomSlot());
  }

  // The server's answer to `c` joining under `nickname`, with a privilege
  // key `token` when given (its initserver line when admitted).
  std::string join(protocol_test::ProtocolClient& c, const std::string& nickname, const std::string& token = "") {
    protocol_test::ClientInitFields fields;
    fields.nickname = nickname;
    fields.token = token;
    return protocol_test::joinServer(c, key, fields, 20000);
  }

  // A voice client from `address` that joined the default server under
  // `nickname` and holds the channel list; null when it did not get that far.
  // `init` receives the server's initserver line.
  std::unique_ptr<protocol_test::ProtocolClient> joinAs(const std::string& address, const std::string& nickname,
                                                        std::string* init = nullptr) {
    protocol_test::ClientInitFields fields;
    fields.nickname = nickname;
    return joinVoiceClient(address, voicePort(), key, fields, init, setup.listenAddress);
  }
};
