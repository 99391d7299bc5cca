// End-to-end: voice clients join the real kl3server's default virtual server
// over UDP from 127.0.0.x addresses, see each other and talk; the server is
// given a test version key through its KL3_CLIENT_VERSION_KEY setting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/common_crypt_functions.h"
#include "common/parameter_parser.h"
#include "common/randomnumber.h"
#include "common/tomcrypt_test_registry.h"
#include "crypto/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"

namespace {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;
using protocol_test::VoiceClient;

std::string field(const std::string& command, const std::string& name) {
  ParameterParser p;
  p.parseString(command);
  return p.hasParameter(name) ? p.getStringOnce(name) : std::string("<none>");
}

// Every log file of the server, for the report of a failed test.
std::string allLogs(const std::filesystem::path& dir) {
  std::string all;
  if (!std::filesystem::exists(dir / "logs")) return all;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) all += readWholeFile(entry.path());
  return all;
}

class AdmissionProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerTomcryptForTests(rijndaelDescriptor());
    startProcessCrypto(Cryptlib());
  }
  static void TearDownTestSuite() { stopProcessCrypto(); }
  static RandomNumberSlot& randomSlot() {
    static RandomNumberSlot* slot = new RandomNumberSlot;
    return *slot;
  }

  void SetUp() override {
    // The scripts come from the source tree the test runner names, which
    // does not depend on the directory the test binary was built from.
    if (const char* source = std::getenv("KL3_SOURCE_DIR")) {
      std::filesystem::copy(std::filesystem::path(source) / "sql", dir.path() / "sql",
                            std::filesystem::copy_options::recursive);
    }
    key = VersionKey::make();
    server = std::make_unique<ServerProcess>(
        dir.path(), std::vector<std::string>{},
        std::vector<std::string>{"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)});
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err();
    // The voice port is bound once the default server is up, after the
    // handshake puzzles are ready.
    ASSERT_TRUE(ServerProcess::waitFor([&] { return allLogs(dir.path()).find("listening on") != std::string::npos; }))
        << allLogs(dir.path());
  }

  std::unique_ptr<ProtocolClient> client(const std::string& address) {
    return std::make_unique<ProtocolClient>(address, "127.0.0.1", server->voicePort(), randomSlot());
  }
  std::string join(ProtocolClient& c, const std::string& nickname) {
    ClientInitFields fields;
    fields.nickname = nickname;
    return protocol_test::joinServer(c, key, fields, 20000);
  }

  TempDir dir;
  VersionKey key;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(AdmissionProcessTest, ClientsJoinSeeEachOtherAndTalk) {
  auto a = client("127.0.0.2");
  const std::string init = join(*a, "alice");
  ASSERT_EQ(init.rfind("initserver ", 0), 0u) << init << allLogs(dir.path());
  EXPECT_EQ(field(init, "acn"), "alice");
  EXPECT_EQ(field(init, "aclid"), std::to_string(a->clientId()));
  EXPECT_EQ(field(init, "pv"), "7");
  const auto list = a->waitForCommand("channellist ", 10000);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(a->waitForCommand("channellistfinished", 10000).has_value());
  const std::string channelId = field(*list, "cid");

  auto b = client("127.0.0.3");
  ASSERT_EQ(join(*b, "bob").rfind("initserver ", 0), 0u);
  ASSERT_TRUE(b->waitForCommand("channellistfinished", 10000).has_value());
  std::optional<std::string> enter;
  while ((enter = a->waitForCommand("notifycliententerview", 10000)) &&
         field(*enter, "clid") != std::to_string(b->clientId())) {
  }
  ASSERT_TRUE(enter.has_value());
  EXPECT_EQ(enter->rfind("notifycliententerview cfid=0 ctid=" + channelId + " reasonid=0 ", 0), 0u) << *enter;

  VoiceClient voiceA(*a), voiceB(*b);
  voiceA.sendVoice(300, 4, "frame");
  std::vector<protocol_test::ForwardedVoice> heard;
  for (int i = 0; i < 20 && heard.empty(); ++i) heard = voiceB.forwarded(100);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].voicePacketId, 300);
  EXPECT_EQ(heard[0].talkerId, a->clientId());
  EXPECT_EQ(heard[0].codec, 4);
  EXPECT_EQ(std::string(heard[0].data.begin(), heard[0].data.end()), "frame");
  EXPECT_TRUE(voiceA.forwarded(300).empty());
}

TEST_F(AdmissionProcessTest, ForgedVersionsAreRefused) {
  struct Case {
    const char* address;
    std::string signature;
    std::string version;
    const char* id;
  };
  const Case cases[] = {
      {"127.0.0.4", std::string(86, 'A') + "==", protocol_test::kTestVersion, "525"},
      {"127.0.0.5", "not-base64!", protocol_test::kTestVersion, "1"},
      {"127.0.0.6", "", "3.5.0 [Build: 1500000000]", "522"},
  };
  for (const Case& c : cases) {
    auto x = client(c.address);
    ClientInitFields fields;
    fields.signature = c.signature;
    fields.version = c.version;
    const std::string answer = protocol_test::joinServer(*x, key, fields, 20000);
    EXPECT_EQ(field(answer, "id"), c.id) << c.address << " " << answer;
  }
}

}  // namespace
