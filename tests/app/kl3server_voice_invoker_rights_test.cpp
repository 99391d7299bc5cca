// End-to-end, on every database back end: voice clients are judged by their
// own rights. One table of commands is sent by serveradmin over ServerQuery,
// by a voice client in the server's "Server Admin" group and by a voice
// client of the default "Guest" group. The administrator's voice client gets
// what serveradmin gets, the guest what its group allows, and every refusal
// names the permission that was missing. The file-service tokens of the two
// voice clients carry their own file rights and quotas.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "query_answer.h"
#include "refusal_outcome.h"
#include "common/crypt/common_crypt_functions.h"
#include "support/protocol_client_voice.h"
#include "support/settings_file.h"
#include "voice_database_fixture.h"

namespace {

using protocol_test::ProtocolClient;
using query_answer::fieldOf;
using query_answer::outcomeOf;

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

class VoiceInvokerRights : public VoiceDatabaseTest {
 protected:
  VoiceInvokerRights() { setup.arguments = {"http_file_transfer_settings_file=http_ft.ini"}; }
  void beforeStart() override { writeSettingsFile(dir.path() / "http_ft.ini", httpFileServiceSettings()); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VoiceDatabaseTest::SetUp());
    if (IsSkipped()) return;
    ASSERT_EQ(admin->result("serveredit virtualserver_file_storage_class=default"), kOk);

    boss = joinAs("127.0.0.2", "boss");
    guest = joinAs("127.0.0.3", "guest");
    ASSERT_TRUE(boss && guest);
    bossDbId = databaseIdOf(*boss);
    guestDbId = databaseIdOf(*guest);
    defaultChannel = clientField(guest->clientId(), "cid");
    ASSERT_EQ(admin->result("servergroupaddclient sgid=" + serverGroupNamed("Server\\sAdmin") + " cldbid=" + bossDbId),
              kOk);
  }

  // The signed token a channel-file request of a voice client brings.
  static std::string voiceToken(ProtocolClient& client, const std::string& request) {
    client.sendCommand("ftgetchannelfilehttptoken " + request + " return_code=t");
    const std::optional<std::string> token = client.waitForCommand("notifychannelfilehttptoken", 10000);
    const std::optional<std::string> result = client.waitForCommand("error ", 10000);
    EXPECT_TRUE(result && result->rfind("error id=0 ", 0) == 0) << request << ": " << result.value_or("<none>");
    return token ? fieldOf(*token, "jwt") : "<no token>";
  }

  std::unique_ptr<ProtocolClient> boss;   // in "Server Admin"
  std::unique_ptr<ProtocolClient> guest;  // in "Guest" only
  std::string bossDbId, guestDbId, defaultChannel;
};

TEST_P(VoiceInvokerRights, EachInvokerGetsWhatItsOwnGroupsAllow) {
  ASSERT_EQ(admin->result("customset cldbid=" + guestDbId + " ident=team value=red"), kOk);
  // {WHO} stands for the sender's name, {GUEST} and {BOSS} for the voice
  // clients' database ids, {CID} for the default channel and {ADMIN} for
  // serveradmin's client.
  const std::string adminClientId = fieldOf(admin->command("whoami"), "client_id");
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
      // The default channel needs a modify power of 50 for its permissions;
      // the refusal names that needed power.
      {"channeladdperm cid={CID} permsid=i_channel_needed_description_view_power permvalue=10", "0", "0",
       "2568 i_channel_needed_permission_modify_power"},
      {"channeldelperm cid={CID} permsid=i_channel_needed_description_view_power", "0", "0",
       "2568 i_channel_needed_permission_modify_power"},
      // The Server Admin's needed modify power (50) is beyond a guest.
      {"clientdelperm cldbid={BOSS} permsid=i_client_talk_power", "0", "0",
       "2568 i_client_needed_permission_modify_power"},
      {"channelclientdelperm cid={CID} cldbid={BOSS} permsid=i_client_talk_power", "0", "0",
       "2568 i_client_needed_permission_modify_power"},
      // Muting a ServerQuery session: nothing to mute, and it is online (only
      // voice clients mute).
      {"clientmute clid={ADMIN}", "256", "0", "0"},
      // An administrator makes a channel without a password; a guest may
      // make none. Last: a voice client moves into its new channel.
      {"channelcreate channel_name=open\\sby\\s{WHO}", "0", "0", "2568 b_channel_create_temporary"},
  };
  for (const auto& row : table) {
    const auto expand = [&](const std::string& who) {
      std::string text = row.command;
      const std::pair<std::string, std::string> fills[] = {{"{WHO}", who},
                                                           {"{GUEST}", guestDbId},
                                                           {"{BOSS}", bossDbId},
                                                           {"{CID}", defaultChannel},
                                                           {"{ADMIN}", adminClientId}};
      for (const auto& [mark, value] : fills) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
          text.replace(at, mark.size(), value);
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
  // Muting the online ServerQuery session told nobody it was gone.
  EXPECT_FALSE(boss->waitForCommand("notifymutedclientdisconnected", 0).has_value());
  EXPECT_FALSE(guest->waitForCommand("notifymutedclientdisconnected", 0).has_value());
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

// Privilege keys made and deleted by voice clients, under both command
// names: the administrator receives its key as "notifytokenadd", a guest is
// refused for lack of the right and the key it aimed at stays.
TEST_P(VoiceInvokerRights, VoiceClientsMakeAndDeleteKeysByTheirRights) {
  const std::string guestGroup = serverGroupNamed("Guest");
  for (const std::string word : {"privilegekey", "token"}) {
    SCOPED_TRACE(word);
    boss->sendCommand(word + "add tokentype=0 tokenid1=" + guestGroup + " tokenid2=0 return_code=k");
    const auto made = boss->waitForCommand("notifytokenadd", 10000);
    ASSERT_TRUE(made.has_value());
    const std::string key = fieldOf(*made, "token");
    EXPECT_EQ(key.size(), 40u) << *made;
    const auto result = boss->waitForCommand("error ", 10000);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->rfind("error id=0 ", 0), 0u) << *result;
    EXPECT_NE(admin->command("privilegekeylist").find("token=" + key), std::string::npos);

    EXPECT_EQ(outcomeOf(voiceResult(*guest, word + "add tokentype=0 tokenid1=" + guestGroup + " tokenid2=0")),
              "2568 b_virtualserver_token_add");
    EXPECT_EQ(outcomeOf(voiceResult(*guest, word + "delete token=" + key)), "2568 b_virtualserver_token_delete");
    EXPECT_NE(admin->command("privilegekeylist").find("token=" + key), std::string::npos) << "the key stays";

    EXPECT_EQ(outcomeOf(voiceResult(*boss, word + "delete token=" + key)), "0");
    EXPECT_EQ(admin->command("privilegekeylist").find("token=" + key), std::string::npos);
    EXPECT_EQ(outcomeOf(voiceResult(*boss, word + "delete token=" + key)), "3") << "gone already";
  }
}

// A channel made by serveradmin needs its modify power (100) for changes of
// its permissions; the Server Admin (75) may neither add nor delete there,
// not even the entry that sets the needed power, while the default channel
// (50) stays open to it.
TEST_P(VoiceInvokerRights, ChannelPermissionDeletesNeedTheChannelsModifyPower) {
  const std::string made = admin->command("channelcreate channel_name=guarded channel_flag_permanent=1");
  ASSERT_EQ(query_answer::resultLine(made), kOk + "\n\r") << made;
  const std::string guarded = fieldOf(made, "cid");
  const std::string list = admin->command("channelpermlist cid=" + guarded + " -permsid");
  ASSERT_NE(list.find("permsid=i_channel_needed_permission_modify_power permvalue=100"), std::string::npos) << list;
  ASSERT_EQ(admin->result("channeladdperm cid=" + guarded + " permsid=i_channel_needed_join_power permvalue=90"), kOk);

  const std::string needed = "2568 i_channel_needed_permission_modify_power";
  const std::string refused[] = {
      "channeladdperm cid=" + guarded + " permsid=i_channel_needed_join_power permvalue=10",
      "channeldelperm cid=" + guarded + " permsid=i_channel_needed_join_power",
      "channeldelperm cid=" + guarded + " permsid=i_channel_needed_permission_modify_power",
  };
  for (const std::string& command : refused) {
    EXPECT_EQ(outcomeOf(voiceResult(*boss, command)), needed) << command;
    EXPECT_EQ(outcomeOf(voiceResult(*guest, command)), needed) << command;
  }
  const std::string after = admin->command("channelpermlist cid=" + guarded + " -permsid");
  EXPECT_NE(after.find("permsid=i_channel_needed_join_power permvalue=90"), std::string::npos) << after;
  EXPECT_NE(after.find("permsid=i_channel_needed_permission_modify_power permvalue=100"), std::string::npos) << after;

  ASSERT_EQ(admin->result("channeladdperm cid=" + defaultChannel +
                          " permsid=i_channel_needed_description_view_power permvalue=5"),
            kOk);
  EXPECT_EQ(outcomeOf(voiceResult(
                *guest, "channeldelperm cid=" + defaultChannel + " permsid=i_channel_needed_description_view_power")),
            needed);
  EXPECT_EQ(outcomeOf(voiceResult(
                *boss, "channeldelperm cid=" + defaultChannel + " permsid=i_channel_needed_description_view_power")),
            "0");
}

// A channel's needed powers are its own: the Server Admin, whose group
// skips channel permissions, still falls short of a channel that needs 100
// to be deleted, moved, edited or to have its client permissions changed,
// and the channel stays as it was.
TEST_P(VoiceInvokerRights, AChannelsNeededPowersHoldForClientsThatSkipChannelPermissions) {
  const std::string made = admin->command("channelcreate channel_name=guarded channel_flag_permanent=1");
  ASSERT_EQ(query_answer::resultLine(made), kOk + "\n\r") << made;
  const std::string guarded = fieldOf(made, "cid");
  ASSERT_EQ(admin->result("channeladdperm cid=" + guarded + " permsid=i_channel_needed_delete_power permvalue=100" +
                          "|permsid=i_channel_needed_modify_power permvalue=100" +
                          "|permsid=i_channel_needed_permission_modify_power permvalue=100"),
            kOk);
  const std::string clientEntry = " cid=" + guarded + " cldbid=" + guestDbId + " permsid=i_client_talk_power";
  ASSERT_EQ(admin->result("channelclientaddperm" + clientEntry + " permvalue=5"), kOk);
  const std::string channelPerms = "channelpermlist cid=" + guarded + " -permsid";
  const std::string clientPerms = "channelclientpermlist cid=" + guarded + " cldbid=" + guestDbId + " -permsid";
  const std::string channelPermsBefore = admin->command(channelPerms);
  const std::string clientPermsBefore = admin->command(clientPerms);

  const struct {
    std::string command;
    std::string outcome;
  } refused[] = {
      {"channeldelete cid=" + guarded + " force=1", "2568 i_channel_needed_delete_power"},
      {"channelmove cid=" + guarded + " cpid=" + defaultChannel, "2568 i_channel_modify_power"},
      {"channeledit cid=" + guarded + " channel_name=renamed", "2568 i_channel_modify_power"},
      {"channelclientaddperm" + clientEntry + " permvalue=10", "2568 i_channel_needed_permission_modify_power"},
      {"channelclientdelperm" + clientEntry, "2568 i_channel_permission_modify_power"},
  };
  for (const auto& row : refused) EXPECT_EQ(outcomeOf(voiceResult(*boss, row.command)), row.outcome) << row.command;

  const std::string channel = query_answer::recordOf(admin->command("channellist"), "cid", guarded);
  EXPECT_EQ(fieldOf(channel, "pid"), "0") << channel;
  EXPECT_EQ(fieldOf(channel, "channel_name"), "guarded") << channel;
  EXPECT_EQ(admin->command(channelPerms), channelPermsBefore);
  EXPECT_EQ(admin->command(clientPerms), clientPermsBefore);
}

// The needed delete power that counts is the higher of the channel's own
// value and what the acting client's groups set: a guest whose group asks
// more than its delete power may not delete, however little the channel
// asks, nor may it when the channel asks more than its group.
TEST_P(VoiceInvokerRights, AChannelDeleteNeedsTheHigherOfTheChannelsAndTheGroupsNeededPower) {
  const std::string guestGroup = serverGroupNamed("Guest");
  const auto setGuestRight = [&](const std::string& name, int value) {
    return admin->result("servergroupaddperm sgid=" + guestGroup + " permsid=" + name +
                         " permvalue=" + std::to_string(value) + " permnegated=0 permskip=0");
  };
  ASSERT_EQ(setGuestRight("b_channel_delete_permanent", 1), kOk);
  ASSERT_EQ(setGuestRight("i_channel_delete_power", 30), kOk);
  const struct {
    std::optional<int> groupNeeds;
    int channelNeeds;  // 0: the channel sets none
    std::string outcome;
  } rows[] = {
      {40, 0, "2568 i_channel_needed_delete_power"},
      {30, 0, "0"},
      {10, 40, "2568 i_channel_needed_delete_power"},
      {std::nullopt, 30, "0"},
      {std::nullopt, 31, "2568 i_channel_needed_delete_power"},
  };
  int made = 0;
  for (const auto& row : rows) {
    const std::string name = "doomed" + std::to_string(++made);
    SCOPED_TRACE(name);
    if (row.groupNeeds) {
      ASSERT_EQ(setGuestRight("i_channel_needed_delete_power", *row.groupNeeds), kOk);
    } else {
      ASSERT_EQ(admin->result("servergroupdelperm sgid=" + guestGroup + " permsid=i_channel_needed_delete_power"), kOk);
    }
    const std::string created = admin->command("channelcreate channel_flag_permanent=1 channel_name=" + name);
    ASSERT_EQ(query_answer::resultLine(created), kOk + "\n\r") << created;
    const std::string cid = fieldOf(created, "cid");
    // The creator's power was written as the channel's own needed power.
    ASSERT_EQ(row.channelNeeds == 0
                  ? admin->result("channeldelperm cid=" + cid + " permsid=i_channel_needed_delete_power")
                  : admin->result("channeladdperm cid=" + cid + " permsid=i_channel_needed_delete_power permvalue=" +
                                  std::to_string(row.channelNeeds)),
              kOk);
    EXPECT_EQ(outcomeOf(voiceResult(*guest, "channeldelete cid=" + cid + " force=0")), row.outcome);
    const bool stays = admin->command("channellist").find("channel_name=" + name) != std::string::npos;
    EXPECT_EQ(stays, row.outcome != "0");
  }
}

// What a joining client's groups and own permissions give it shows from the
// join on: priority speaker from the Guest group and the icon of its own
// permissions, in its info and in the enter view the others get; a
// reconnect shows them again.
TEST_P(VoiceInvokerRights, PermissionDerivedPropertiesShowFromTheJoinOn) {
  const std::string guestGroup = serverGroupNamed("Guest");
  ASSERT_EQ(admin->result("servergroupaddperm sgid=" + guestGroup +
                          " permsid=b_client_is_priority_speaker permvalue=1 permnegated=0 permskip=0"),
            kOk);
  ASSERT_EQ(admin->result("clientaddperm cldbid=" + guestDbId + " permsid=i_icon_id permvalue=4242 permskip=0"), kOk);
  guest->sendCommand("clientdisconnect");
  const auto gone = [&](const std::string& line) { return fieldOf(line, "clid") == std::to_string(guest->clientId()); };
  std::optional<std::string> left;
  while ((left = boss->waitForCommand("notifyclientleftview", 10000)) && !gone(*left)) {}
  ASSERT_TRUE(left.has_value());

  auto returning = client("127.0.0.3");
  returning->useIdentityOf(*guest);
  ASSERT_EQ(join(*returning, "guest").rfind("initserver ", 0), 0u);
  auto newcomer = client("127.0.0.4");
  ASSERT_EQ(join(*newcomer, "newcomer").rfind("initserver ", 0), 0u);
  const struct {
    protocol_test::ProtocolClient& who;
    std::string prioritySpeaker;
    std::string icon;
  } rows[] = {{*returning, "1", "4242"}, {*newcomer, "1", "0"}};
  for (const auto& row : rows) {
    const std::string clid = std::to_string(row.who.clientId());
    SCOPED_TRACE(clid);
    const std::string info = admin->command("clientinfo clid=" + clid);
    EXPECT_EQ(fieldOf(info, "client_is_priority_speaker"), row.prioritySpeaker) << info;
    EXPECT_EQ(fieldOf(info, "client_icon_id"), row.icon) << info;
    std::optional<std::string> entered;
    while ((entered = boss->waitForCommand("notifycliententerview", 10000)) && fieldOf(*entered, "clid") != clid) {}
    ASSERT_TRUE(entered.has_value());
    EXPECT_EQ(fieldOf(*entered, "client_is_priority_speaker"), row.prioritySpeaker) << *entered;
    EXPECT_EQ(fieldOf(*entered, "client_icon_id"), row.icon) << *entered;
  }
}

KL3_ON_EVERY_DATABASE(VoiceInvokerRights);

}  // namespace
