// End-to-end: the address a client list or client info shows is the client's
// own, not the server's. Every listener of the real kl3server sits on
// 127.0.0.5; voice clients, raw ServerQuery sessions, an SSH session and the
// HTTP query come from 127.0.0.9 and 127.0.0.1, and each of them is listed
// with the address it came from, whoever asks and over whichever transport.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>

#include "http_query_client.h"
#include "query_answer.h"
#include "query_session.h"
#include "ssh_client.h"
#include "voice_server_fixture.h"

namespace {

using query_answer::fieldOf;
using query_answer::recordsOf;

const std::string kOk = "error id=0 msg=ok";
const std::string kServerAddress = "127.0.0.5";

class ClientAddressesTest : public VoiceServerTest {
 protected:
  ClientAddressesTest() {
    setup.listenAddress = kServerAddress;
    for (const char* listener :
         {"voice_ip", "query_ip", "query_ssh_ip", "query_http_ip", "query_https_ip", "filetransfer_ip"})
      setup.arguments.push_back(std::string(listener) + "=" + kServerAddress);
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startServer()); }

  // serveradmin's raw session on server 1 from `address` under `nickname`.
  std::unique_ptr<QuerySession> sessionFrom(const std::string& address, const std::string& nickname) {
    auto session = std::make_unique<QuerySession>(server->queryPort(), address, kServerAddress);
    EXPECT_EQ(session->result("login serveradmin " + std::string(kAdminPassword)), kOk);
    EXPECT_EQ(session->result("use sid=1 client_nickname=" + nickname), kOk);
    return session;
  }

  // nickname -> connection_client_ip of every record of a `clientlist -ip`
  // reply.
  static std::map<std::string, std::string> addressesIn(const std::string& list) {
    std::map<std::string, std::string> addresses;
    for (const std::string& record : recordsOf(list)) {
      if (record.find("clid=") == std::string::npos) continue;
      addresses[fieldOf(record, "client_nickname")] = fieldOf(record, "connection_client_ip");
    }
    return addresses;
  }
};

TEST_F(ClientAddressesTest, EachClientIsListedWithItsOwnAddress) {
  auto admin = sessionFrom("127.0.0.1", "admin");
  // 127.0.0.9 is not on the query allow list: its sessions would wait out
  // the flood guard's default of 10 commands in 3 seconds.
  ASSERT_EQ(admin->result("instanceedit serverinstance_serverquery_flood_commands=1000"), kOk);
  auto far = sessionFrom("127.0.0.9", "far");
  auto voiceFar = joinAs("127.0.0.9", "voicefar");
  auto voiceNear = joinAs("127.0.0.1", "voicenear");
  ASSERT_TRUE(voiceFar && voiceNear);
  std::map<std::string, std::string> expected{
      {"admin", "127.0.0.1"}, {"far", "127.0.0.9"}, {"voicefar", "127.0.0.9"}, {"voicenear", "127.0.0.1"}};

  // Raw ServerQuery, from either address, lists them all alike, and each
  // one's own info agrees.
  for (QuerySession* asker : {admin.get(), far.get()}) {
    EXPECT_EQ(addressesIn(asker->reply("clientlist -ip")), expected);
    for (const std::string& record : recordsOf(asker->reply("clientlist"))) {
      const std::string info = asker->command("clientinfo clid=" + fieldOf(record, "clid"));
      EXPECT_EQ(fieldOf(info, "connection_client_ip"), expected[fieldOf(info, "client_nickname")]) << info;
    }
  }

  // An SSH session from 127.0.0.9 sees itself there too.
  const SshRun ssh = runSsh(kAdminPassword, server->sshPort(), "serveradmin", "-T -b 127.0.0.9",
                            "use sid=1 client_nickname=sshfar\nclientlist -ip\nquit\n", "", "", kServerAddress);
  std::string sshList;
  for (const std::string& line : recordsOf(ssh.output))
    if (line.find("client_nickname=sshfar") != std::string::npos) sshList = line;
  EXPECT_EQ(fieldOf(sshList, "connection_client_ip"), "127.0.0.9") << ssh.output << ssh.errors;
  std::map<std::string, std::string> seenOverSsh = addressesIn(ssh.output);
  seenOverSsh.erase("sshfar");
  EXPECT_EQ(seenOverSsh, expected) << ssh.output;

  // So does the HTTP query's session while its request runs.
  const std::string made = admin->command("apikeyadd scope=manage");
  const std::string key = fieldOf(made, "apikey");
  ASSERT_NE(key, "<none>") << made;
  const auto get = [&](const std::string& path) {
    return curlCall("--interface 127.0.0.9 -H 'X-API-KEY: " + key + "' 'http://" + kServerAddress + ":" +
                    std::to_string(server->httpPort()) + path + "'");
  };
  std::smatch found;
  const HttpReply whoami = get("/byid/1/whoami");
  ASSERT_TRUE(std::regex_search(whoami.body, found, std::regex("\"client_id\":\"(\\d+)\""))) << whoami.body;
  const std::string httpId = found[1];
  const HttpReply list = get("/byid/1/clientlist?-ip");
  ASSERT_EQ(list.status, 200) << list.head << list.body;
  std::map<std::string, std::string> seenOverHttp;
  const std::regex record("\\{[^}]*\\}");
  for (auto it = std::sregex_iterator(list.body.begin(), list.body.end(), record); it != std::sregex_iterator(); ++it) {
    const std::string text = it->str();
    std::smatch id, ip, name;
    if (!std::regex_search(text, id, std::regex("\"clid\":\"(\\d+)\"")) ||
        !std::regex_search(text, ip, std::regex("\"connection_client_ip\":\"([^\"]*)\"")) ||
        !std::regex_search(text, name, std::regex("\"client_nickname\":\"([^\"]*)\"")))
      continue;
    seenOverHttp[id[1] == httpId ? std::string("<http>") : name[1].str()] = ip[1];
  }
  expected["<http>"] = "127.0.0.9";
  EXPECT_EQ(seenOverHttp, expected) << list.body;
}

}  // namespace
