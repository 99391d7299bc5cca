// End-to-end: group memberships on the real kl3server as a voice client
// sees them. An administrator's ServerQuery session adds voice client V to
// server groups (by group and by client) and gives it a channel group; V
// and the clients of its channel are told, the lists show it, and the group
// lists after a change reach voice clients only.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/text/parameter_parser.h"
#include "query_session.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"
#include "voice_process_test.h"

namespace {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;

constexpr const char* kAdminPassword = "group-members-secret";
const std::string kOk = "error id=0 msg=ok";

std::string queryField(const std::string& answer, const std::string& name) {
  std::smatch found;
  if (!std::regex_search(answer, found, std::regex("(^|[ |])" + name + "=([^ |\n\r]*)"))) return "<none>";
  return found[2];
}

class GroupMembersTest : public VoiceProcessTest {
 protected:
  void SetUp() override {
    key = VersionKey::make();
    server = std::make_unique<ServerProcess>(
        dir.path(), std::vector<std::string>{"serveradmin_password=" + std::string(kAdminPassword)},
        std::vector<std::string>{"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)});
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err();
    const std::string voiceListening = "listening on 127.0.0.1:" + std::to_string(server->voicePort());
    ASSERT_TRUE(
        ServerProcess::waitFor([&] { return serverLogs(dir.path()).find(voiceListening) != std::string::npos; }));

    admin = std::make_unique<QuerySession>(server->queryPort());
    ASSERT_EQ(admin->result(std::string("login serveradmin ") + kAdminPassword), kOk);
    ASSERT_EQ(admin->result("use sid=1 client_nickname=admin"), kOk);
    adminId = queryField(admin->command("whoami"), "client_id");

    v = std::make_unique<ProtocolClient>("127.0.0.2", "127.0.0.1", server->voicePort(), randomSlot());
    ClientInitFields fields;
    fields.nickname = "victor";
    const std::string init = protocol_test::joinServer(*v, key, fields, 20000);
    ASSERT_EQ(init.rfind("initserver ", 0), 0u) << init;
    ASSERT_TRUE(v->waitForCommand("channellistfinished", 10000));
    vId = std::to_string(v->clientId());
    const std::string info = admin->reply("clientinfo clid=" + vId);
    vDbId = queryField(info, "client_database_id");
    vUid = queryField(info, "client_unique_identifier");
    channel = queryField(info, "cid");
    ASSERT_NE(vDbId, "<none>") << info;
  }
  void TearDown() override {
    v.reset();
    admin.reset();
    if (server) server->stopWith(SIGTERM);
  }

  std::string addGroup(const std::string& kind, const std::string& name) {
    const std::string answer = admin->command(kind + "add name=" + name);
    EXPECT_NE(answer.find(kOk), std::string::npos) << answer;
    return queryField(answer, kind == "servergroup" ? "sgid" : "cgid");
  }

  // The next command of a kind that holds `text`.
  std::optional<std::string> nextHolding(const std::string& word, const std::string& text) {
    std::optional<std::string> line;
    while ((line = v->waitForCommand(word, 10000)) && line->find(text) == std::string::npos) {
    }
    return line;
  }

  TempDir dir;
  VersionKey key;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<QuerySession> admin;
  std::unique_ptr<ProtocolClient> v;
  std::string adminId, vId, vDbId, vUid, channel;
};

TEST_F(GroupMembersTest, AddingByGroupTellsTheChannelAndTheListsShowIt) {
  const std::string group = addGroup("servergroup", "QA");
  // The changed group list reaches the voice client, not the query session.
  ASSERT_TRUE(nextHolding("notifyservergrouplist", "name=QA"));
  EXPECT_EQ(admin->drain().find("notifyservergrouplist"), std::string::npos);

  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + group + " cldbid=" + vDbId), kOk);
  const auto added = v->waitForCommand("notifyservergroupclientadded", 10000);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, "notifyservergroupclientadded invokerid=" + adminId +
                        " invokername=admin invokeruid=serveradmin sgid=" + group + " clid=" + vId +
                        " name=victor cluid=" + vUid);
  EXPECT_NE(admin->reply("clientinfo clid=" + vId).find("client_servergroups=" + group), std::string::npos);
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + group + " -names"),
            "cldbid=" + vDbId + " client_nickname=victor client_unique_identifier=" + vUid);
  EXPECT_NE(admin->reply("servergroupsbyclientid cldbid=" + vDbId).find("name=QA sgid=" + group + " cldbid=" + vDbId),
            std::string::npos);

  ASSERT_EQ(admin->result("servergroupdelclient sgid=" + group + " cldbid=" + vDbId), kOk);
  EXPECT_TRUE(nextHolding("notifyservergroupclientdeleted", "sgid=" + group + " clid=" + vId));
}

TEST_F(GroupMembersTest, AddingByClientGoesOnAfterARefusalOnlyWhenAsked) {
  const std::string defaultGroup = queryField(admin->reply("serverinfo"), "virtualserver_default_server_group");
  const std::string first = addGroup("servergroup", "First");
  const std::string second = addGroup("servergroup", "Second");
  const std::string forbidden = "error id=2564 msg=access\\sto\\sdefault\\sgroup\\sis\\sforbidden";
  EXPECT_EQ(admin->result("clientaddservergroup cldbid=" + vDbId + " sgid=" + defaultGroup + "|sgid=" + first),
            forbidden);
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + first), "");
  EXPECT_EQ(admin->result("clientaddservergroup cldbid=" + vDbId + " sgid=" + defaultGroup +
                          " -continueonerror|sgid=" + second),
            forbidden);
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + second), "cldbid=" + vDbId);
  EXPECT_TRUE(nextHolding("notifyservergroupclientadded", "sgid=" + second + " clid=" + vId));
  EXPECT_EQ(admin->result("clientdelservergroup cldbid=" + vDbId + " sgid=" + second), kOk);
  EXPECT_TRUE(nextHolding("notifyservergroupclientdeleted", "sgid=" + second + " clid=" + vId));
}

TEST_F(GroupMembersTest, ChannelGroupsAreSetListedAndFallBackWhenDeleted) {
  const std::string group = addGroup("channelgroup", "CG");
  ASSERT_EQ(admin->result("setclientchannelgroup cgid=" + group + " cid=" + channel + " cldbid=" + vDbId), kOk);
  const auto changed = nextHolding("notifyclientchannelgroupchanged", "cgid=" + group);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, "notifyclientchannelgroupchanged invokerid=" + adminId +
                          " invokername=admin invokeruid=serveradmin cgid=" + group + " cid=" + channel +
                          " clid=" + vId + " cgi=" + channel);
  EXPECT_EQ(admin->reply("channelgroupclientlist cid=" + channel),
            "cid=" + channel + " cldbid=" + vDbId + " cgid=" + group);
  EXPECT_EQ(admin->result("channelgroupclientlist cid=999999"), "error id=1281 msg=database\\sempty\\sresult\\sset");

  const std::string defaultGroup = queryField(admin->reply("serverinfo"), "virtualserver_default_channel_group");
  EXPECT_EQ(admin->result("channelgroupdel cgid=" + group + " force=0"), "error id=2567 msg=group\\sis\\snot\\sempty");
  ASSERT_EQ(admin->result("channelgroupdel cgid=" + group + " force=1"), kOk);
  EXPECT_TRUE(nextHolding("notifyclientchannelgroupchanged", "cgid=" + defaultGroup + " cid=" + channel));
  EXPECT_EQ(admin->result("channelgroupclientlist cid=" + channel), "error id=1281 msg=database\\sempty\\sresult\\sset");
}

TEST_F(GroupMembersTest, AVoiceClientCannotTouchQueryGroups) {
  const std::string answer = admin->command("servergroupadd name=Operators type=2");
  const std::string group = queryField(answer, "sgid");
  ASSERT_NE(group, "<none>") << answer;
  v->sendCommand("servergroupaddclient sgid=" + group + " cldbid=" + vDbId + " return_code=r");
  const auto result = v->waitForCommand("error ", 10000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rfind("error id=2 msg=not\\simplemented", 0), 0u) << *result;
}

}  // namespace
