// End-to-end: permissions administered through raw ServerQuery on the real
// kl3server. A voice client V sits in the default channel C while an
// administrator sets, lists and deletes channel, client and channel-client
// permissions, asks where permissions come from, and watches V's talk power,
// needed permissions and hints follow. The permission reset and the flat
// tables also run on PostgreSQL and MariaDB.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "query_answer.h"
#include "common/ids/permission_ids.h"
#include "query_session.h"
#include "server_database.h"
#include "server_fixture.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ProtocolClient;

const std::string kOk = "error id=0 msg=ok";

using query_answer::fieldOf;
using query_answer::firstLine;
using query_answer::unescapedFieldOf;

// The values of a field in a ServerQuery answer, each once.
std::set<std::string> queryFields(const std::string& answer, const std::string& name) {
  const std::vector<std::string> values = query_answer::fieldsOf(answer, name);
  return {values.begin(), values.end()};
}

class PermissionAdminTest : public VoiceServerTest {
 protected:
  void start(bool hints) {
    if (hints) setup.arguments.push_back("hints_enabled=1");
    ASSERT_NO_FATAL_FAILURE(startServer());
    admin = adminSessionAs("admin");
    v = joinAs("127.0.0.2", "victor");
    ASSERT_TRUE(v);
    vId = std::to_string(v->clientId());
    const std::string info = admin->command("clientinfo clid=" + vId);
    dbId = fieldOf(info, "client_database_id");
    channel = fieldOf(info, "cid");
    ASSERT_NE(dbId, "<none>") << info;
  }

  // Everything sent to V before the answer to a command it sends now has
  // arrived once this returns (commands arrive in order).
  void syncVoice() {
    v->sendCommand("clientupdate return_code=sync");
    ASSERT_TRUE(v->waitForCommand("error ", 10000));
  }

  // C needs a talk power of 40, which V lacks, and V may ask to talk.
  void needTalkPower() {
    ASSERT_EQ(admin->result("channeladdperm cid=" + channel + " permsid=i_client_needed_talk_power permvalue=40"), kOk);
    const auto edited = v->waitForCommand("notifychanneledited cid=" + channel, 10000);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(unescapedFieldOf(*edited, "channel_needed_talk_power"), "40") << *edited;
    ASSERT_EQ(admin->result("clientaddperm cldbid=" + dbId + " permsid=b_client_request_talker permvalue=1 permskip=0"),
              kOk);
  }

  // V asks to talk; what that sent V is read away.
  void requestTalk() {
    v->sendCommand("clientupdate client_talk_request=1 client_talk_request_msg=please return_code=r");
    const auto requested = v->waitForCommand("error ", 10000);
    ASSERT_TRUE(requested.has_value());
    ASSERT_EQ(requested->rfind("error id=0 ", 0), 0u) << *requested;
    ASSERT_NO_FATAL_FAILURE(drain("notifyclientupdated"));
    const std::string info = admin->command("clientinfo clid=" + vId);
    // The request holds the time it was made.
    ASSERT_NE(fieldOf(info, "client_talk_request"), "0") << info;
  }

  // Everything of `word` sent to V so far is read away.
  void drain(const std::string& word) {
    ASSERT_NO_FATAL_FAILURE(syncVoice());
    while (v->waitForCommand(word, 0)) {}
  }

  std::unique_ptr<QuerySession> admin;
  std::unique_ptr<ProtocolClient> v;
  std::string vId, dbId, channel;
};

TEST_F(PermissionAdminTest, ClientPermissionsReachTheClientAndTheLists) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_EQ(admin->result("clientaddperm cldbid=" + dbId + " permsid=i_client_talk_power permvalue=50 permskip=0"),
            kOk);
  const auto updated = v->waitForCommand("notifyclientupdated clid=" + vId, 10000);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(unescapedFieldOf(*updated, "client_talk_power"), "50") << *updated;
  EXPECT_EQ(firstLine(admin->command("clientpermlist cldbid=" + dbId + " -permsid")),
            "cldbid=" + dbId + " permsid=i_client_talk_power permvalue=50 permnegated=0 permskip=0");
  // The same entry again changes nothing.
  ASSERT_EQ(admin->result("clientaddperm cldbid=" + dbId + " permsid=i_client_talk_power permvalue=50 permskip=0"),
            kOk);

  EXPECT_EQ(admin->result("channeladdperm cid=" + channel + " permsid=b_channel_join_ignore_password permvalue=1"),
            "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(admin->result("channelclientpermlist cid=999999 cldbid=" + dbId),
            "error id=1281 msg=database\\sempty\\sresult\\sset");
  EXPECT_EQ(admin->result("channeldelperm cid=" + channel + " permsid=i_channel_min_depth"), kOk);
  EXPECT_EQ(admin->result("clientdelperm cldbid=" + dbId + " permsid=i_channel_min_depth"), kOk);
  EXPECT_EQ(admin->result("clientpermlist cldbid=999999"), "error id=512 msg=invalid\\sclientID");
  EXPECT_EQ(admin->result("channelpermlist cid=999999"), "error id=768 msg=invalid\\schannelID");

  // Channel-client entries, listed by number (grants print above 32768).
  ASSERT_EQ(admin->result("channelclientaddperm cid=" + channel + " cldbid=" + dbId +
                          " permsid=i_client_poke_power permvalue=3|permid=32769 permvalue=7"),
            kOk);
  const std::string list = admin->command("channelclientpermlist cid=" + channel + " cldbid=" + dbId);
  EXPECT_EQ(queryFields(list, "permid"),
            (std::set<std::string>{std::to_string(getPermissionIdByName("i_client_poke_power")), "32769"}))
      << list;
  ASSERT_EQ(admin->result("channelclientdelperm cid=" + channel + " cldbid=" + dbId + " permid=32769"), kOk);
  EXPECT_EQ(queryFields(admin->command("channelclientpermlist cid=" + channel + " cldbid=" + dbId), "permid").size(),
            1u);

  // Three entries, the second refused: without -continueonerror the third
  // is not tried; with it, it is, and the result stays the error.
  const std::string entries = " permsid=i_client_poke_power permvalue=1 permskip=0|permid=0 permvalue=1 permskip=0";
  EXPECT_EQ(admin->result("clientaddperm cldbid=" + dbId + entries), "error id=2562 msg=invalid\\spermission\\sID");
  EXPECT_EQ(admin->result("clientpermlist cldbid=" + dbId)
                .find("permid=" + std::to_string(getPermissionIdByName("i_client_poke_power"))),
            std::string::npos);
}

TEST_F(PermissionAdminTest, ContinueOnErrorGoesOnPastARefusedEntry) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string poke = std::to_string(getPermissionIdByName("i_client_poke_power"));
  const std::string ban = std::to_string(getPermissionIdByName("i_client_ban_power"));
  // The default channel's own entry since its creation.
  const std::string modify = std::to_string(getPermissionIdByName("i_channel_needed_permission_modify_power"));
  const std::string list = " permid=" + poke +
                           " permvalue=1|permsid=b_channel_join_ignore_password permvalue=1|permid=" + ban +
                           " permvalue=2";
  EXPECT_EQ(admin->result("channeladdperm cid=" + channel + list), "error id=1538 msg=invalid\\sparameter");
  std::string stored = admin->command("channelpermlist cid=" + channel);
  EXPECT_EQ(queryFields(stored, "permid"), (std::set<std::string>{poke, modify})) << stored;
  EXPECT_EQ(admin->result("channeladdperm cid=" + channel + " -continueonerror" + list),
            "error id=1538 msg=invalid\\sparameter");
  stored = admin->command("channelpermlist cid=" + channel);
  EXPECT_EQ(queryFields(stored, "permid"), (std::set<std::string>{poke, ban, modify})) << stored;
}

TEST_F(PermissionAdminTest, ReachingTheNeededTalkPowerEndsTalkerStatus) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_NO_FATAL_FAILURE(needTalkPower());
  const std::string givePower = "clientaddperm cldbid=" + dbId + " permsid=i_client_talk_power permvalue=50 permskip=0";

  // A talker that reaches the needed power is a talker no more.
  ASSERT_EQ(admin->result("clientedit clid=" + vId + " client_is_talker=1"), kOk);
  ASSERT_NO_FATAL_FAILURE(drain("notifyclientupdated"));
  ASSERT_EQ(admin->result(givePower), kOk);
  const auto talker = v->waitForCommand("notifyclientupdated clid=" + vId, 10000);
  ASSERT_TRUE(talker.has_value());
  EXPECT_EQ(*talker, "notifyclientupdated clid=" + vId + " client_talk_power=50 client_is_talker=0");

  // A pending request ends the same way: one update with the new power, the
  // request off and its text as a bare key.
  ASSERT_EQ(admin->result("clientdelperm cldbid=" + dbId + " permsid=i_client_talk_power"), kOk);
  ASSERT_NO_FATAL_FAILURE(requestTalk());
  ASSERT_EQ(admin->result(givePower), kOk);
  const auto requester = v->waitForCommand("notifyclientupdated clid=" + vId, 10000);
  ASSERT_TRUE(requester.has_value());
  EXPECT_EQ(unescapedFieldOf(*requester, "client_talk_power"), "50") << *requester;
  EXPECT_TRUE(std::regex_search(*requester, std::regex(" client_talk_request_msg( |$)"))) << *requester;
  EXPECT_EQ(unescapedFieldOf(*requester, "client_talk_request"), "0") << *requester;
  // (V's own empty clientupdate of the sync is told back bare.)
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  const auto more = v->waitForCommand("notifyclientupdated clid=" + vId + " ", 0);
  EXPECT_FALSE(more.has_value()) << *more;
  const std::string info = admin->command("clientinfo clid=" + vId);
  EXPECT_EQ(fieldOf(info, "client_talk_request"), "0") << info;
  EXPECT_EQ(fieldOf(info, "client_is_talker"), "0") << info;
}

TEST_F(PermissionAdminTest, QueriesAboutPermissions) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  EXPECT_EQ(firstLine(admin->command("permidgetbyname permsid=i_needed_modify_power_icon_manage")),
            "permsid=i_needed_modify_power_icon_manage permid=32915");
  EXPECT_EQ(admin->result("permidgetbyname permsid=no_such_permission"), "error id=2562 msg=invalid\\spermission\\sID");
  EXPECT_EQ(admin->result("permget permid=0"), "error id=2562 msg=invalid\\spermission\\sID");
  const std::string got = admin->command("permget permid=32769|permsid=b_serverinstance_permission_list");
  EXPECT_EQ(fieldOf(got, "permsid"), getPermissionName(32769)) << got;
  EXPECT_EQ(admin->result("permget permid=32769|permsid=no_such_permission"),
            "error id=2562 msg=invalid\\spermission\\sID");

  EXPECT_EQ(admin->result("permfind permsid=b_client_force_push_to_talk"),
            "error id=2562 msg=invalid\\spermission\\sID");
  ASSERT_EQ(
      admin->result("clientaddperm cldbid=" + dbId + " permsid=b_client_force_push_to_talk permvalue=1 permskip=0"),
      kOk);
  const std::string found = firstLine(admin->command("permfind permsid=b_client_force_push_to_talk"));
  EXPECT_EQ(found,
            "t=1 id1=" + dbId + " id2=0 p=" + std::to_string(getPermissionIdByName("b_client_force_push_to_talk")));

  const std::string groups = admin->command("serverinfo");
  const std::string defaultGroup = fieldOf(groups, "virtualserver_default_server_group");
  const std::string overview =
      firstLine(admin->command("permoverview cldbid=" + dbId + " cid=" + channel + " permid=0 return_code=7"));
  EXPECT_EQ(overview.rfind("return_code=7 t=0 id1=" + defaultGroup + " id2=0 ", 0), 0u) << overview;
  EXPECT_NE(overview.find("t=1 id1=" + dbId + " id2=0 p=" +
                          std::to_string(getPermissionIdByName("b_client_force_push_to_talk")) + " v=1 n=0 s=0"),
            std::string::npos)
      << overview;
  EXPECT_EQ(admin->result("permoverview cldbid=" + dbId + " cid=" + channel + " permsid=no_such_permission"),
            "error id=2562 msg=invalid\\spermission\\sID");

  const std::string catalogue = admin->command("permissionlist");
  EXPECT_NE(catalogue.find("permid=1 permname="), std::string::npos);
  EXPECT_EQ(admin->result("permissionlist -new"), kOk);
}

// Hint words: bits of what the observer may do to a channel or a client.
constexpr unsigned kJoin = 1, kDeleteForced = 4, kDelete = 8, kSubscribe = 16, kFileDownload = 128;
constexpr unsigned kKickFromServer = 1, kKickFromChannel = 2, kBan = 4, kMove = 8, kPrivateMessage = 16;

TEST_F(PermissionAdminTest, HintsOnlyWhenEnabledAndOnlyChangedWords) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // After the join V hears about the one channel, and about no client: it
  // is alone with the administrator's ServerQuery client, which is never a
  // hint target.
  const auto first = v->waitForCommand("notifychannelpermhints", 10000);
  ASSERT_TRUE(first.has_value());
  const std::string word = unescapedFieldOf(*first, "flags");
  ASSERT_EQ(*first, "notifychannelpermhints cid=" + channel + " flags=" + word);
  const unsigned guest = static_cast<unsigned>(std::stoul(word));
  EXPECT_EQ(guest & (kJoin | kSubscribe | kFileDownload), kJoin | kSubscribe | kFileDownload) << guest;
  EXPECT_EQ(guest & (kDeleteForced | kDelete), 0u) << guest;
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  EXPECT_FALSE(v->waitForCommand("notifyclientpermhints", 0));
  EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));

  // A second client: V hears about it once, never about itself; W hears
  // about V and gets the guest's channel word. V's channel word did not
  // change, so V is not told it again.
  auto w = joinAs("127.0.0.3", "wendy");
  ASSERT_TRUE(w);
  const std::string wId = std::to_string(w->clientId());
  const auto aboutW = v->waitForCommand("notifyclientpermhints", 10000);
  ASSERT_TRUE(aboutW.has_value());
  const std::string wWord = unescapedFieldOf(*aboutW, "flags");
  ASSERT_EQ(*aboutW, "notifyclientpermhints clid=" + wId + " flags=" + wWord);
  const unsigned onW = static_cast<unsigned>(std::stoul(wWord));
  EXPECT_EQ(onW & kPrivateMessage, kPrivateMessage) << onW;
  EXPECT_EQ(onW & (kKickFromServer | kKickFromChannel | kBan | kMove), 0u) << onW;
  const auto aboutV = w->waitForCommand("notifyclientpermhints", 10000);
  ASSERT_TRUE(aboutV.has_value());
  EXPECT_EQ(*aboutV, "notifyclientpermhints clid=" + vId + " flags=" + wWord);
  const auto wChannels = w->waitForCommand("notifychannelpermhints", 10000);
  ASSERT_TRUE(wChannels.has_value());
  EXPECT_EQ(*wChannels, *first);
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));
  EXPECT_FALSE(v->waitForCommand("notifyclientpermhints", 0));

  // A change of V's own rights sends only the word that changed: the right
  // to delete permanent channels (V's delete power reaches C's needed one).
  ASSERT_EQ(
      admin->result("clientaddperm cldbid=" + dbId + " permsid=b_channel_delete_permanent permvalue=1 permskip=0"),
      kOk);
  const auto changed = v->waitForCommand("notifychannelpermhints", 10000);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, "notifychannelpermhints cid=" + channel + " flags=" + std::to_string(guest | kDelete));
  // The same value again: nothing to tell.
  ASSERT_EQ(
      admin->result("clientaddperm cldbid=" + dbId + " permsid=b_channel_delete_permanent permvalue=1 permskip=0"),
      kOk);
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));
  EXPECT_FALSE(v->waitForCommand("notifyclientpermhints", 0));
  // Back to nothing: the word drops back and is told, bit gone.
  ASSERT_EQ(admin->result("clientdelperm cldbid=" + dbId + " permsid=b_channel_delete_permanent"), kOk);
  const auto back = v->waitForCommand("notifychannelpermhints", 10000);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *first);
}

// Subscribing to a channel brings the hints of the clients in it; an edit of
// a channel tells its subscribers the words the edit changed.
TEST_F(PermissionAdminTest, SubscriptionsAndChannelEditsRefreshHints) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(drain("notifychannelpermhints"));
  const std::string other =
      fieldOf(admin->command("channelcreate channel_name=elsewhere channel_flag_permanent=1"), "cid");
  ASSERT_NE(other, "<none>");
  auto w = joinAs("127.0.0.3", "wendy");
  ASSERT_TRUE(w);
  const std::string wId = std::to_string(w->clientId());
  const auto aboutW = v->waitForCommand("notifyclientpermhints", 10000);
  ASSERT_TRUE(aboutW.has_value());
  const std::string wWord = unescapedFieldOf(*aboutW, "flags");
  EXPECT_EQ(*aboutW, "notifyclientpermhints clid=" + wId + " flags=" + wWord);

  // W leaves V's view: V forgets what it was told about W, and hears it
  // again once it subscribes to W's new channel, with the word of that
  // channel, which it was not told before (nobody watched it when it was
  // made).
  ASSERT_EQ(admin->result("clientmove clid=" + wId + " cid=" + other), kOk);
  ASSERT_NO_FATAL_FAILURE(drain("notifyclientpermhints"));
  EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));
  v->sendCommand("channelsubscribe cid=" + other);
  const auto again = v->waitForCommand("notifyclientpermhints", 10000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "notifyclientpermhints clid=" + wId + " flags=" + wWord);
  const auto otherHint = v->waitForCommand("notifychannelpermhints", 10000);
  ASSERT_TRUE(otherHint.has_value());
  const std::string otherWord = unescapedFieldOf(*otherHint, "flags");
  ASSERT_EQ(*otherHint, "notifychannelpermhints cid=" + other + " flags=" + otherWord);
  const unsigned permanentWord = static_cast<unsigned>(std::stoul(otherWord));
  EXPECT_EQ(permanentWord & kJoin, kJoin) << permanentWord;

  // Without the right to join semi-permanent channels nothing changes for
  // the permanent channel yet ...
  ASSERT_EQ(
      admin->result("clientaddperm cldbid=" + dbId + " permsid=b_channel_join_semi_permanent permvalue=0 permskip=0"),
      kOk);
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));
  // ... until the channel becomes semi-permanent: its subscribers are told
  // the one word that changed, the join bit gone.
  ASSERT_EQ(admin->result("channeledit cid=" + other + " channel_flag_permanent=0 channel_flag_semi_permanent=1"), kOk);
  const auto edited = v->waitForCommand("notifychannelpermhints", 10000);
  ASSERT_TRUE(edited.has_value());
  EXPECT_EQ(*edited, "notifychannelpermhints cid=" + other + " flags=" + std::to_string(permanentWord & ~kJoin));
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  EXPECT_FALSE(v->waitForCommand("notifyclientpermhints", 0));
}

// A client moved into another channel takes the channel group it has there,
// and a talk request meant for the channel it left ends.
TEST_F(PermissionAdminTest, AMovedClientLeavesItsTalkRequestBehind) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  const std::string other =
      fieldOf(admin->command("channelcreate channel_name=elsewhere channel_flag_permanent=1"), "cid");
  ASSERT_NE(other, "<none>");
  ASSERT_NO_FATAL_FAILURE(needTalkPower());
  ASSERT_NO_FATAL_FAILURE(requestTalk());

  ASSERT_EQ(admin->result("clientmove clid=" + vId + " cid=" + other), kOk);
  const std::string defaultChannelGroup = fieldOf(admin->command("serverinfo"), "virtualserver_default_channel_group");
  const auto group = v->waitForCommand("notifyclientchannelgroupchanged", 10000);
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(unescapedFieldOf(*group, "cgid"), defaultChannelGroup) << *group;
  EXPECT_EQ(unescapedFieldOf(*group, "cid"), other) << *group;
  EXPECT_EQ(unescapedFieldOf(*group, "clid"), vId) << *group;
  const auto updated = v->waitForCommand("notifyclientupdated clid=" + vId, 10000);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(unescapedFieldOf(*updated, "client_talk_request"), "0") << *updated;
  EXPECT_TRUE(std::regex_search(*updated, std::regex(" client_talk_request_msg( |$)"))) << *updated;
  const std::string info = admin->command("clientinfo clid=" + vId);
  EXPECT_EQ(fieldOf(info, "client_talk_request"), "0") << info;
}

TEST_F(PermissionAdminTest, NoHintsWithoutTheSwitch) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_EQ(admin->result("clientaddperm cldbid=" + dbId + " permsid=i_channel_modify_power permvalue=100 permskip=0"),
            kOk);
  ASSERT_NO_FATAL_FAILURE(syncVoice());
  EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));
  EXPECT_FALSE(v->waitForCommand("notifyclientpermhints", 0));
}

// The reset and the flat tables on every database back end.
class PermissionResetTest : public AdminOnEveryDatabase {};

TEST_P(PermissionResetTest, ResetRebuildsTheGroupsFromTheTemplates) {
  const std::string channel = fieldOf(admin->command("whoami"), "client_channel_id");
  ASSERT_EQ(admin->result("channeladdperm cid=" + channel + " permsid=i_channel_min_depth permvalue=2"), kOk);
  // Beside the default channel's own entry.
  const std::string listed = firstLine(admin->command("channelpermlist cid=" + channel + " -permsid"));
  EXPECT_NE(listed.find("permsid=i_channel_min_depth permvalue=2 permnegated=0 permskip=0"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("permsid=i_channel_needed_permission_modify_power permvalue=50"), std::string::npos) << listed;
  const bool sqlite = GetParam() == DatabaseKind::sqlite;
  const std::string groupQuery = "SELECT group_id FROM groups_server WHERE server_id = 1;";
  const std::string before = sqlite ? sqliteQuery(dir.path(), groupQuery) : std::string();
  if (sqlite) {
    ASSERT_FALSE(before.empty());
  }

  const std::string answer = admin->command("permreset return_code=reset");
  ASSERT_NE(answer.find(kOk), std::string::npos) << answer;
  EXPECT_NE(answer.find(kOk + " return_code=reset"), std::string::npos) << answer;
  const std::string token = fieldOf(answer, "token");
  EXPECT_EQ(token.size(), 40u) << answer;

  ASSERT_TRUE(ServerProcess::waitFor(
      [&] { return fieldOf(admin->command("serverlist"), "virtualserver_status") == "online"; }));
  // The stop let the session go of the server; it selects it again.
  EXPECT_EQ(fieldOf(admin->command("whoami"), "virtualserver_id"), "0");
  EXPECT_EQ(admin->result("use sid=1 client_nickname=admin"), kOk);
  EXPECT_EQ(fieldOf(admin->command("whoami"), "virtualserver_id"), "1");
  // The channel's own permissions went with the rest, but for the needed
  // modify power the default channel was made with.
  const std::string channelPerms = admin->command("channelpermlist cid=" + channel + " -permsid");
  EXPECT_EQ(channelPerms.find("i_channel_min_depth"), std::string::npos) << channelPerms;
  EXPECT_EQ(
      firstLine(channelPerms),
      "cid=" + channel + " permsid=i_channel_needed_permission_modify_power permvalue=50 permnegated=0 permskip=0");
  // The server's own groups were deleted and copied again from the
  // templates: none of the old group rows is left.
  if (sqlite) {
    const std::string after = sqliteQuery(dir.path(), groupQuery);
    EXPECT_FALSE(after.empty());
    for (size_t at = 0; at < before.size();) {
      const size_t end = before.find('\n', at);
      const std::string id = before.substr(at, end - at);
      if (!id.empty()) {
        EXPECT_EQ(("\n" + after).find("\n" + id + "\n"), std::string::npos) << after;
      }
      at = end == std::string::npos ? before.size() : end + 1;
    }
  }
}

KL3_ON_EVERY_DATABASE(PermissionResetTest);

}  // namespace
