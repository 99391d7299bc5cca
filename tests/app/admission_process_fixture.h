#pragma once
// The real kl3server with a test version key (its KL3_CLIENT_VERSION_KEY
// setting) and a known serveradmin password, voice clients that join its
// default virtual server from 127.0.0.x addresses, and the administrator's
// raw ServerQuery session on it.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "query_answer.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/text/parameter_parser.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "query_line.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"
#include "voice_process_test.h"

namespace admission_process {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;

inline const char* const kOk = "error id=0 msg=ok\n\r";

inline std::string field(const std::string& command, const std::string& name) {
  ParameterParser p;
  p.parseString(command);
  return p.hasParameter(name) ? p.getStringOnce(name) : std::string("<none>");
}

using query_answer::fieldOf;

class AdmissionProcessTest : public VoiceProcessTest {
 protected:
  void SetUp() override {
    key = VersionKey::make();
    start({});
  }

  // Starts the server in the test's directory; `extraArgs` add to the
  // password setting.
  void start(const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{"serveradmin_password=" + std::string(kAdminPassword)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // A restart finds the earlier run's lines in the same log files.
    auto listeningLines = [this](const std::string& line) {
      const std::string logs = serverLogs(dir.path());
      size_t count = 0;
      for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++count;
      return count;
    };
    const size_t earlier = m_voicePort != 0 ? listeningLines("listening on 127.0.0.1:" + std::to_string(m_voicePort)) : 0;
    server = std::make_unique<ServerProcess>(
        dir.path(), args,
        std::vector<std::string>{"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)},
        std::vector<std::string>{}, program);
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err();
    // The voice port is bound once the default server is up, after the
    // handshake puzzles are ready. The file service logs "listening on"
    // earlier: a datagram sent then meets a port nobody listens on yet.
    const std::string voiceListening = "listening on 127.0.0.1:" + std::to_string(voicePort());
    ASSERT_TRUE(ServerProcess::waitFor([&] { return listeningLines(voiceListening) > earlier; }))
        << serverLogs(dir.path());
  }

  // Stops the server and starts it again on the same database and voice port.
  void restart() {
    m_admin.reset();
    ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    m_voicePort = voicePort();
    server.reset();
    start({"default_voice_port=" + std::to_string(m_voicePort)});
  }

  // The administrator's ServerQuery session on the default server.
  QueryLine& admin() {
    if (!m_admin) {
      m_admin = std::make_unique<QueryLine>(server->queryPort());
      EXPECT_EQ(m_admin->command(std::string("login serveradmin ") + kAdminPassword), kOk);
      EXPECT_EQ(m_admin->command("use 1"), kOk);
    }
    return *m_admin;
  }
  std::string serverEdit(const std::string& change) { return admin().command("serveredit " + change); }
  // Voice clients on the default server, as its info tells.
  int voiceClientsOnline() {
    const std::string info = admin().command("serverinfo");
    const std::string all = fieldOf(info, "virtualserver_clientsonline");
    const std::string query = fieldOf(info, "virtualserver_queryclientsonline");
    if (all == "<none>" || query == "<none>") {
      ADD_FAILURE() << info;
      return -1;
    }
    return std::stoi(all) - std::stoi(query);
  }

  std::unique_ptr<ProtocolClient> client(const std::string& address) {
    return std::make_unique<ProtocolClient>(address, "127.0.0.1", voicePort(), randomSlot());
  }
  std::string join(ProtocolClient& c, const std::string& nickname) {
    ClientInitFields fields;
    fields.nickname = nickname;
    return protocol_test::joinServer(c, key, fields, 20000);
  }

  static constexpr const char* kAdminPassword = "admission-secret";

  // The binary start() runs.
  std::string program = "kl3server";

  TempDir dir;
  VersionKey key;
  std::unique_ptr<ServerProcess> server;

  // The default server's voice port, kept across restarts.
  uint16_t voicePort() const { return m_voicePort != 0 ? m_voicePort : server->voicePort(); }

 private:
  std::unique_ptr<QueryLine> m_admin;
  uint16_t m_voicePort = 0;
};

}  // namespace admission_process
