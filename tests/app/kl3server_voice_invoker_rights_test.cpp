// End-to-end, on every database back end: voice clients are judged by their
// own rights. One table of commands is sent by serveradmin over ServerQuery,
// by a voice client in the server's "Server Admin" group and by a voice
// client of the default "Guest" group. The administrator's voice client gets
// what serveradmin gets, the guest what its group allows, and every refusal
// names the permission that was missing. The file-service tokens of the two
// voice clients carry their own file rights and quotas.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "query_answer.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/ids/permission_ids.h"
#include "common/text/parameter_parser.h"
#include "query_session.h"
#include "server_database.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "support/temp_dir.h"
#include "voice_process_test.h"

namespace {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using protocol_test::VersionKey;

constexpr const char* kAdminPassword = "voice-rights-secret";
const std::string kOk = "error id=0 msg=ok";

const std::string kHttpFileSettings =
    "[settings]\n"
    "api url = https://files.example.test/api\n"
    "token duration seconds = 3600\n"
    "key name = key-1\n"
    "key value = c2VjcmV0LWtleQ==\n"
    "[default]\n"
    "max file size = 1048576\n";

using query_answer::fieldOf;

// "0", the error id, or for a refusal "2568 <name of failed_permid>".
std::string outcomeOf(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  if (at == std::string::npos) return "no answer: " + answer;
  const std::string line = answer.substr(at, answer.find_first_of("\n\r", at) - at);
  const std::string id = fieldOf(line, "id");
  if (id != "2568") return id;
  const std::string failed = fieldOf(line, "failed_permid");
  return failed == "<none>" ? "2568 without failed_permid"
                            : "2568 " + getPermissionName(static_cast<uint32_t>(std::stoul(failed)));
}

// An expected outcome that only says the rights let the command through.
const std::string kNotRefused = "anything but 2568";

// The outcome unless `expected` is kNotRefused and the outcome is no
// refusal: then the two compare equal.
std::string judged(const std::string& outcome, const std::string& expected) {
  return expected == kNotRefused && outcome.rfind("2568", 0) != 0 ? kNotRefused : outcome;
}

// The claims of a signed token, its middle part decoded.
std::string tokenClaims(const std::string& token) {
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "<not a token: " + token + ">";
  std::string text = token.substr(first + 1, second - first - 1);
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::vector<unsigned char> bytes(text.size());
  int error = 0;
  const size_t size = cryptBase64Decode(text.data(), text.size(), bytes.data(), bytes.size(), &error);
  return error != 0 ? "<bad base64>" : std::string(bytes.begin(), bytes.begin() + static_cast<long>(size));
}

// What a token lets its holder do: the file codes and the per-client quota.
struct FileRights {
  std::string codes;
  std::string clientQuota;
  std::string maxFileSize;
};

FileRights fileRightsOf(const std::string& token) {
  const std::string claims = tokenClaims(token);
  std::smatch codes, quota;
  FileRights rights;
  rights.codes = std::regex_search(claims, codes, std::regex("/perm\":\\[([^\\]]*)\\]")) ? codes[1].str() : claims;
  rights.clientQuota = std::regex_search(claims, quota, std::regex("/uq\":\\{([^}]*)\\}")) ? quota[1].str() : claims;
  std::smatch size;
  rights.maxFileSize = std::regex_search(claims, size, std::regex("/fs\":(-?\\d+)")) ? size[1].str() : claims;
  return rights;
}

class VoiceInvokerRights : public ::testing::WithParamInterface<DatabaseKind>, public VoiceProcessTest {
 protected:
  void SetUp() override {
    database = std::make_unique<ServerDatabase>(GetParam(), dir.path());
    ASSERT_NO_FATAL_FAILURE(prepareTestDatabase(*database));
    if (IsSkipped()) return;
    key = VersionKey::make();
    {
      std::ofstream settings(dir.path() / "http_ft.ini");
      settings << kHttpFileSettings;
    }
    std::vector<std::string> args = database->serverArguments();
    args.push_back(std::string("serveradmin_password=") + kAdminPassword);
    args.push_back("http_file_transfer_settings_file=http_ft.ini");
    server = std::make_unique<ServerProcess>(
        dir.path(), args,
        std::vector<std::string>{"KL3_CLIENT_VERSION_KEY=" + cryptBase64Encode(key.publicKey.data(), 32)});
    ASSERT_TRUE(server->waitUntilRunning()) << server->out() << server->err() << serverLogs(dir.path());
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(server->voicePort());
    ASSERT_TRUE(ServerProcess::waitFor([&] { return serverLogs(dir.path()).find(listening) != std::string::npos; }))
        << serverLogs(dir.path());
    admin = std::make_unique<QuerySession>(server->queryPort());
    ASSERT_EQ(admin->result(std::string("login serveradmin ") + kAdminPassword), kOk);
    ASSERT_EQ(admin->result("use sid=1 client_nickname=admin"), kOk);
    ASSERT_EQ(admin->result("serveredit virtualserver_file_storage_class=default"), kOk);
    // A guest sends the whole table at once; the flood guard stays out of it.
    ASSERT_EQ(admin->result("serveredit virtualserver_antiflood_points_needed_command_block=100000 "
                            "virtualserver_antiflood_points_needed_ip_block=200000"),
              kOk);

    boss = joinVoiceClient("127.0.0.2", server->voicePort(), key, fieldsNamed("boss"));
    guest = joinVoiceClient("127.0.0.3", server->voicePort(), key, fieldsNamed("guest"));
    ASSERT_TRUE(boss && guest);
    bossDbId = databaseIdOf(*boss);
    guestDbId = databaseIdOf(*guest);
    defaultChannel = fieldOf(admin->command("clientinfo clid=" + std::to_string(guest->clientId())), "cid");
    const std::string groups = admin->command("servergrouplist");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(groups, found, std::regex("sgid=(\\d+) name=Server\\\\sAdmin type=1"))) << groups;
    ASSERT_EQ(admin->result("servergroupaddclient sgid=" + found[1].str() + " cldbid=" + bossDbId), kOk);
  }

  void TearDown() override {
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  static ClientInitFields fieldsNamed(const std::string& nickname) {
    ClientInitFields fields;
    fields.nickname = nickname;
    return fields;
  }
  std::string databaseIdOf(const ProtocolClient& client) {
    return fieldOf(admin->command("clientinfo clid=" + std::to_string(client.clientId())), "client_database_id");
  }

  // The signed token a channel-file request of a voice client brings.
  static std::string voiceToken(ProtocolClient& client, const std::string& request) {
    client.sendCommand("ftgetchannelfilehttptoken " + request + " return_code=t");
    const std::optional<std::string> token = client.waitForCommand("notifychannelfilehttptoken", 10000);
    const std::optional<std::string> result = client.waitForCommand("error ", 10000);
    EXPECT_TRUE(result && result->rfind("error id=0 ", 0) == 0) << request << ": " << result.value_or("<none>");
    return token ? fieldOf(*token, "jwt") : "<no token>";
  }

  TempDir dir;
  std::unique_ptr<ServerDatabase> database;
  VersionKey key;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<QuerySession> admin;
  std::unique_ptr<ProtocolClient> boss;   // in "Server Admin"
  std::unique_ptr<ProtocolClient> guest;  // in "Guest" only
  std::string bossDbId, guestDbId, defaultChannel;
};

TEST_P(VoiceInvokerRights, EachInvokerGetsWhatItsOwnGroupsAllow) {
  ASSERT_EQ(admin->result("customset cldbid=" + guestDbId + " ident=team value=red"), kOk);
  // {WHO} stands for the sender's name, {GUEST} for the guest's database id
  // and {CID} for the default channel.
  const struct {
    std::string command;
    std::string serverAdmin;  // serveradmin over ServerQuery
    std::string adminVoice;   // the voice client in "Server Admin"
    std::string guestVoice;
  } table[] = {
      {"serverinfo", "0", "0", "0"},
      {"channellist", "0", "0", "0"},
      {"channelinfo cid={CID}", "0", "0", "0"},
      {"channelfind pattern=Default", "0", "0", "0"},
      {"permget permsid=i_client_talk_power", "0", "0", "0"},
      {"privilegekeylist", "0", "0", "2568 b_virtualserver_token_list"},
      {"tokenlist", "0", "0", "2568 b_virtualserver_token_list"},
      {"clientdblist", "0", "0", "2568 b_virtualserver_client_dblist"},
      {"clientdbinfo cldbid={GUEST}", "0", "0", "2568 b_virtualserver_client_dbinfo"},
      {"clientdbfind pattern=guest", "0", "0", "2568 b_virtualserver_client_dbsearch"},
      {"clientdbedit cldbid={GUEST} client_description=set\\sby\\s{WHO}", "0", "0",
       "2568 b_client_modify_dbproperties"},
      {"custominfo cldbid={GUEST}", "0", "0", "2568 b_client_custom_info_view"},
      {"customsearch ident=team pattern=red", "0", "0", "2568 b_virtualserver_custom_search"},
      {"logadd loglevel=4 logmsg=written\\sby\\s{WHO}", "0", "0", "2568 b_virtualserver_log_add"},
      {"logview lines=5", "0", "0", "2568 b_virtualserver_log_view"},
      // Only the rights are looked at here: whatever follows them, the
      // administrator is not refused.
      {"serversnapshotcreate", "0", kNotRefused, "2568 b_virtualserver_snapshot_create"},
      // Only the instance's own groups may ignore grants, and a name lookup
      // is an instance right the server groups do not give.
      {"permidgetbyname permsid=b_client_info_view", "0", "2568 b_serverinstance_permission_list",
       "2568 b_serverinstance_permission_list"},
      {"servergroupautoaddperm sgtype=10 permsid=i_client_talk_power permvalue=5 permnegated=0 permskip=0", "0",
       "2568 b_permission_modify_power_ignore", "2568 b_permission_modify_power_ignore"},
      {"ftgetchannelfilehttptoken cid={CID} cpw=", "0", "0", "0"},
      // The default channel needs a modify power of 50 for its permissions.
      {"channeladdperm cid={CID} permsid=i_channel_needed_description_view_power permvalue=10", "0", "0",
       "2568 i_channel_permission_modify_power"},
      // An administrator makes a channel without a password; a guest may
      // make none. Last: a voice client moves into its new channel.
      {"channelcreate channel_name=open\\sby\\s{WHO}", "0", "0", "2568 b_channel_create_temporary"},
  };
  for (const auto& row : table) {
    const auto expand = [&](const std::string& who) {
      std::string text = row.command;
      const std::pair<std::string, std::string> fills[] = {
          {"{WHO}", who}, {"{GUEST}", guestDbId}, {"{CID}", defaultChannel}};
      for (const auto& [mark, value] : fills) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) text.replace(at, mark.size(), value);
      }
      return text;
    };
    SCOPED_TRACE(row.command);
    EXPECT_EQ(judged(outcomeOf(admin->command(expand("serveradmin"))), row.serverAdmin), row.serverAdmin)
        << "serveradmin over ServerQuery";
    EXPECT_EQ(judged(outcomeOf(voiceResult(*boss, expand("boss"))), row.adminVoice), row.adminVoice)
        << "the Server Admin voice client";
    EXPECT_EQ(judged(outcomeOf(voiceResult(*guest, expand("guest"))), row.guestVoice), row.guestVoice)
        << "the guest voice client";
  }
  // The stored edits of the two that were allowed.
  const std::string guestRecord = admin->command("clientdbinfo cldbid=" + guestDbId);
  EXPECT_EQ(fieldOf(guestRecord, "client_description"), "set\\sby\\sboss") << guestRecord;
  const std::string channels = admin->command("channellist");
  EXPECT_NE(channels.find("channel_name=open\\sby\\sserveradmin"), std::string::npos) << channels;
  EXPECT_NE(channels.find("channel_name=open\\sby\\sboss"), std::string::npos) << channels;
  EXPECT_EQ(channels.find("channel_name=open\\sby\\sguest"), std::string::npos) << channels;
}

TEST_P(VoiceInvokerRights, FileTokensCarryTheInvokersOwnCodesAndQuotas) {
  const std::string request = "cid=" + defaultChannel + " cpw=";
  const std::string queryAnswer = admin->command("ftgetchannelfilehttptoken " + request);
  ASSERT_NE(queryAnswer.find(kOk), std::string::npos) << queryAnswer;
  const FileRights serverAdmin = fileRightsOf(fieldOf(queryAnswer, "jwt"));
  const FileRights adminVoice = fileRightsOf(voiceToken(*boss, request));
  const FileRights guestVoice = fileRightsOf(voiceToken(*guest, request));

  const std::string everything = "\"upload\",\"getfile\",\"deletefile\",\"listfiles\",\"meta/user\",\"meta/server\"";
  EXPECT_EQ(serverAdmin.codes, everything);
  EXPECT_EQ(adminVoice.codes, everything);
  // Guests may upload, download and browse but not delete; 256 MiB down
  // and 32 MiB up.
  EXPECT_EQ(guestVoice.codes, "\"upload\",\"getfile\",\"listfiles\",\"meta/user\",\"meta/server\"");
  EXPECT_EQ(serverAdmin.clientQuota.substr(0, serverAdmin.clientQuota.find(",\"store\"")), "\"read\":-1,\"write\":-1");
  EXPECT_EQ(adminVoice.clientQuota, serverAdmin.clientQuota);
  EXPECT_EQ(guestVoice.clientQuota.substr(0, guestVoice.clientQuota.find(",\"store\"")),
            "\"read\":268435456,\"write\":33554432");

  // Avatars: a guest's own limit of 100 KiB; the administrator has none, so
  // the storage class's 1 MiB holds.
  EXPECT_EQ(fileRightsOf(voiceToken(*guest, "scid=1")).maxFileSize, "102400");
  EXPECT_EQ(fileRightsOf(voiceToken(*boss, "scid=1")).maxFileSize, "1048576");
}

INSTANTIATE_TEST_SUITE_P(Databases, VoiceInvokerRights,
                         ::testing::Values(DatabaseKind::sqlite, DatabaseKind::postgresql, DatabaseKind::mariadb),
                         [](const auto& info) { return std::string(databaseKindName(info.param)); });

}  // namespace
