// End-to-end: group memberships on the real kl3server as a voice client
// sees them. An administrator's ServerQuery session adds voice client V to
// server groups (by group and by client) and gives it a channel group; V
// and the clients of its channel are told, the lists show it, and the group
// lists after a change reach voice clients only. Changes of a group's
// permissions, copies and deletions reach its members' talk power, groups
// and permission hints.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "query_answer.h"
#include "query_session.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ProtocolClient;

// Has no line end, so result() answers can be compared with it as a whole, while addGroup() looks
// for it inside a longer answer.
const std::string kOk = "error id=0 msg=ok";

using query_answer::fieldOf;

// Gives each test a fresh pair: a ServerQuery session that makes the changes and a voice client V
// that witnesses them. Ids are kept as strings because they are only pasted into commands and
// compared with answer text.
class GroupMembersTest : public VoiceServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    admin = adminSessionAs("admin");
    adminId = fieldOf(admin->command("whoami"), "client_id");

    v = joinAs("127.0.0.2", "victor");
    ASSERT_TRUE(v);
    vId = std::to_string(v->clientId());
    // Read before any test touches a group, so talkPower is the starting value V must come back to
    // once its groups are gone.
    const std::string info = admin->reply("clientinfo clid=" + vId);
    vDbId = fieldOf(info, "client_database_id");
    vUid = fieldOf(info, "client_unique_identifier");
    channel = fieldOf(info, "cid");
    talkPower = fieldOf(info, "client_talk_power");
    ASSERT_NE(vDbId, "<none>") << info;
  }
  // Runs even when SetUp stopped early, so each member may still be empty. Both clients are let go
  // before the server is told to stop.
  void TearDown() override {
    v.reset();
    admin.reset();
    if (server) server->stopWith(SIGTERM);
  }

  // The kind doubles as the command prefix: "servergroup" sends servergroupadd and reads sgid,
  // anything else reads cgid. A failed creation is reported but does not end the test.
  std::string addGroup(const std::string& kind, const std::string& name) {
    const std::string answer = admin->command(kind + "add name=" + name);
    EXPECT_NE(answer.find(kOk), std::string::npos) << answer;
    return fieldOf(answer, kind == "servergroup" ? "sgid" : "cgid");
  }

  // The next command of a kind that holds `text`.
  std::optional<std::string> nextHolding(const std::string& word, const std::string& text) {
    std::optional<std::string> line;
    // Lines without the text are used up on the way, so expectations have to follow the order in
    // which V is told. The 10 s apply to each wait, not to the whole search; a time-out leaves the
    // optional empty and ends the loop.
    while ((line = v->waitForCommand(word, 10000)) && line->find(text) == std::string::npos) {}
    return line;
  }

  std::unique_ptr<QuerySession> admin;
  std::unique_ptr<ProtocolClient> v;
  // The next change of V's properties that sets `text` (field=value).
  std::optional<std::string> nextUpdate(const std::string& text) {
    // Splits at the first '=': "client_talk_power=42" gives the field client_talk_power and the
    // value 42. The value is then compared as a whole, so an update to 420 would not pass as a
    // substring search would let it.
    const size_t equals = text.find('=');
    std::optional<std::string> line;
    // The space after the id keeps client 1 from matching a line about client 12.
    while ((line = v->waitForCommand("notifyclientupdated clid=" + vId + " ", 10000))) {
      if (query_answer::unescapedFieldOf(*line, text.substr(0, equals)) == text.substr(equals + 1)) return line;
    }
    return line;
  }

  // Everything sent to V before the answer to a command it sends now has
  // arrived once this returns (commands arrive in order).
  void syncVoice() {
    // Sets no property; only the answer matters, as a marker behind everything sent earlier. Its
    // error id is not looked at.
    v->sendCommand("clientupdate return_code=sync");
    // A failed ASSERT leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(v->waitForCommand("error ", 10000));
  }

  // vId names V's connection and appears as clid in notifications; vDbId names its database entry
  // and is what the membership commands take. channel is where V stands after joining.
  std::string adminId, vId, vDbId, vUid, channel, talkPower;
};

TEST_F(GroupMembersTest, AddingByGroupTellsTheChannelAndTheListsShowIt) {
  const std::string group = addGroup("servergroup", "QA");
  // The changed group list reaches the voice client, not the query session.
  ASSERT_TRUE(nextHolding("notifyservergrouplist", "name=QA"));
  // Asked only after V has its list, so that the absence is not just a matter of looking too
  // early.
  EXPECT_EQ(admin->drain().find("notifyservergrouplist"), std::string::npos);

  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + group + " cldbid=" + vDbId), kOk);
  const auto added = v->waitForCommand("notifyservergroupclientadded", 10000);
  ASSERT_TRUE(added);
  // Compared as a whole line, which pins the order of the fields as well as their values.
  EXPECT_EQ(*added, "notifyservergroupclientadded invokerid=" + adminId +
                        " invokername=admin invokeruid=serveradmin sgid=" + group + " clid=" + vId +
                        " name=victor cluid=" + vUid);
  // One update with the new groups and what follows from them (the guest
  // group's values are gone).
  const auto announced = v->waitForCommand("notifyclientupdated clid=" + vId + " client_servergroups=", 10000);
  ASSERT_TRUE(announced);
  // Equality, not a search: the new group stands alone, without the default group listed beside
  // it.
  EXPECT_EQ(fieldOf(*announced, "client_servergroups"), group) << *announced;
  EXPECT_NE(admin->reply("clientinfo clid=" + vId).find("client_servergroups=" + group), std::string::npos);
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + group + " -names"),
            "cldbid=" + vDbId + " client_nickname=victor client_unique_identifier=" + vUid);
  EXPECT_NE(admin->reply("servergroupsbyclientid cldbid=" + vDbId).find("name=QA sgid=" + group + " cldbid=" + vDbId),
            std::string::npos);

  ASSERT_EQ(admin->result("servergroupdelclient sgid=" + group + " cldbid=" + vDbId), kOk);
  EXPECT_TRUE(nextHolding("notifyservergroupclientdeleted", "sgid=" + group + " clid=" + vId));
  // Losing the last assigned group puts V back into the default one, whose id is read from the
  // server rather than assumed.
  const std::string defaultGroup = fieldOf(admin->reply("serverinfo"), "virtualserver_default_server_group");
  EXPECT_TRUE(nextUpdate("client_servergroups=" + defaultGroup));
}

TEST_F(GroupMembersTest, AddingByClientGoesOnAfterARefusalOnlyWhenAsked) {
  const std::string defaultGroup = fieldOf(admin->reply("serverinfo"), "virtualserver_default_server_group");
  const std::string first = addGroup("servergroup", "First");
  const std::string second = addGroup("servergroup", "Second");
  const std::string forbidden = "error id=2564 msg=access\\sto\\sdefault\\sgroup\\sis\\sforbidden";
  // The refused default group comes first in the list, so the fate of the second entry shows
  // whether the command went on. Here it did not: First stays without members.
  EXPECT_EQ(admin->result("clientaddservergroup cldbid=" + vDbId + " sgid=" + defaultGroup + "|sgid=" + first),
            forbidden);
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + first), "");
  // With the option the answer is still the refusal, yet Second gains V. An error result therefore
  // does not mean that nothing was changed.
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
  // A channel that does not exist gets the same answer as one without entries, as the last check
  // of this test shows.
  EXPECT_EQ(admin->result("channelgroupclientlist cid=999999"), "error id=1281 msg=database\\sempty\\sresult\\sset");

  const std::string defaultGroup = fieldOf(admin->reply("serverinfo"), "virtualserver_default_channel_group");
  // V's membership blocks the deletion until force=1, which deletes the group and moves V to the
  // default channel group.
  EXPECT_EQ(admin->result("channelgroupdel cgid=" + group + " force=0"), "error id=2567 msg=group\\sis\\snot\\sempty");
  ASSERT_EQ(admin->result("channelgroupdel cgid=" + group + " force=1"), kOk);
  EXPECT_TRUE(nextHolding("notifyclientchannelgroupchanged", "cgid=" + defaultGroup + " cid=" + channel));
  // The fallback leaves no entry behind: V holds the default group, but the channel's list is
  // empty.
  EXPECT_EQ(admin->result("channelgroupclientlist cid=" + channel),
            "error id=1281 msg=database\\sempty\\sresult\\sset");
}

// Every change of a group V holds, or of V's place in it, brings V's talk
// power and groups up to date, told to V's channel.
TEST_F(GroupMembersTest, GroupChangesReachTheMembersTalkPowerAndGroups) {
  const std::string defaultServerGroup = fieldOf(admin->reply("serverinfo"), "virtualserver_default_server_group");
  const std::string defaultChannelGroup = fieldOf(admin->reply("serverinfo"), "virtualserver_default_channel_group");
  const std::string serverGroup = addGroup("servergroup", "Talkers");
  const std::string serverSource = addGroup("servergroup", "Louder");
  const std::string channelGroup = addGroup("channelgroup", "Speakers");
  const std::string channelSource = addGroup("channelgroup", "Shouters");
  const auto talk = [](const std::string& value) { return " permsid=i_client_talk_power permvalue=" + value; };
  // The copy sources get their values up front and V never joins them, so 55 and 35 can reach V
  // only through the copies.
  ASSERT_EQ(admin->result("servergroupaddperm sgid=" + serverSource + talk("55") + " permnegated=0 permskip=0"), kOk);
  // Kept in the database, the membership outlives a copy over the group.
  ASSERT_EQ(admin->result("channelgroupaddperm cgid=" + channelGroup + talk("33") +
                          "|permsid=b_group_is_permanent permvalue=1"),
            kOk);
  ASSERT_EQ(admin->result("channelgroupaddperm cgid=" + channelSource + talk("35")), kOk);
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + serverGroup + " cldbid=" + vDbId), kOk);

  // Each step builds on the state left by the one before, so the order matters. The talk powers
  // run 42, 55, 33, 34, 35, all different, so an update left from an earlier step cannot satisfy a
  // later one. The two deletions are checked by the group V falls back to.
  const struct {
    std::string command;
    std::string update;  // what V's channel is told about V
  } steps[] = {
      {"servergroupaddperm sgid=" + serverGroup + talk("42") + " permnegated=0 permskip=0", "client_talk_power=42"},
      {"servergroupcopy ssgid=" + serverSource + " tsgid=" + serverGroup + " name=Copied type=1",
       "client_talk_power=55"},
      {"servergroupdel sgid=" + serverGroup + " force=1", "client_servergroups=" + defaultServerGroup},
      {"setclientchannelgroup cgid=" + channelGroup + " cid=" + channel + " cldbid=" + vDbId, "client_talk_power=33"},
      {"channelgroupaddperm cgid=" + channelGroup + talk("34"), "client_talk_power=34"},
      {"channelgroupcopy scgid=" + channelSource + " tcgid=" + channelGroup + " name=Copied type=1",
       "client_talk_power=35"},
      {"channelgroupdel cgid=" + channelGroup + " force=1", "client_channel_group_id=" + defaultChannelGroup},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(admin->result(step.command), kOk);
    EXPECT_TRUE(nextUpdate(step.update));
  }
  // With both groups deleted nothing granted by the steps may linger: talk power and server groups
  // are back at their starting values.
  EXPECT_NE(admin->reply("clientinfo clid=" + vId).find("client_talk_power=" + talkPower), std::string::npos);
  EXPECT_NE(admin->reply("clientinfo clid=" + vId).find("client_servergroups=" + defaultServerGroup + " "),
            std::string::npos);
}

class GroupHintsTest : public GroupMembersTest {
 protected:
  // Set in the constructor because SetUp already starts the server with these arguments.
  GroupHintsTest() { setup.arguments = {"hints_enabled=1"}; }
};

// What V may do to its channel follows the groups it holds: every change
// that moves b_channel_delete_permanent for V sends fresh hints, a change
// that moves nothing sends none.
TEST_F(GroupHintsTest, GroupChangesRecomputeTheMembersHints) {
  // The hints sent without any group change are awaited first, which also shows that the feature
  // is switched on.
  ASSERT_TRUE(v->waitForCommand("notifychannelpermhints", 10000));
  const std::string serverGroup = addGroup("servergroup", "Deleters");
  const std::string channelGroup = addGroup("channelgroup", "Cleaners");
  const std::string deleteRight = " permsid=b_channel_delete_permanent permvalue=1";
  // Both groups get the right while V is in neither, so V's first gain is the membership step
  // below.
  ASSERT_EQ(admin->result("servergroupaddperm sgid=" + serverGroup + deleteRight + " permnegated=0 permskip=0"), kOk);
  ASSERT_EQ(admin->result("channelgroupaddperm cgid=" + channelGroup + deleteRight), kOk);

  // Whether V has the right after each step: yes, no, yes, yes, no, then the same for the channel
  // group. A hint is due exactly where this flips; the repeated addperm commands leave it at yes
  // and expect none. Reordering the steps changes which ones flip.
  const struct {
    std::string command;
    bool hinted;
  } steps[] = {
      {"servergroupaddclient sgid=" + serverGroup + " cldbid=" + vDbId, true},
      {"servergroupdelperm sgid=" + serverGroup + " permsid=b_channel_delete_permanent", true},
      {"servergroupaddperm sgid=" + serverGroup + deleteRight + " permnegated=0 permskip=0", true},
      {"servergroupaddperm sgid=" + serverGroup + deleteRight + " permnegated=0 permskip=0", false},
      {"servergroupdel sgid=" + serverGroup + " force=1", true},
      {"setclientchannelgroup cgid=" + channelGroup + " cid=" + channel + " cldbid=" + vDbId, true},
      {"channelgroupdelperm cgid=" + channelGroup + " permsid=b_channel_delete_permanent", true},
      {"channelgroupaddperm cgid=" + channelGroup + deleteRight, true},
      {"channelgroupaddperm cgid=" + channelGroup + deleteRight, false},
      {"channelgroupdel cgid=" + channelGroup + " force=1", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    // First lets everything already sent arrive, then empties the queue without waiting, so a
    // leftover hint cannot be taken for this step's.
    ASSERT_NO_FATAL_FAILURE(syncVoice());
    while (v->waitForCommand("notifychannelpermhints", 0)) {}
    ASSERT_EQ(admin->result(step.command), kOk);
    if (step.hinted) {
      const auto hint = v->waitForCommand("notifychannelpermhints", 10000);
      ASSERT_TRUE(hint);
      EXPECT_NE(hint->find("cid=" + channel + " "), std::string::npos) << *hint;
    } else {
      // Proves absence without sitting out a time-out: a hint caused by the command would have
      // arrived before the answer to V's own command, so a wait of 0 is enough.
      ASSERT_NO_FATAL_FAILURE(syncVoice());
      EXPECT_FALSE(v->waitForCommand("notifychannelpermhints", 0));
    }
  }
}

TEST_F(GroupMembersTest, AVoiceClientCannotTouchQueryGroups) {
  // Sent directly because addGroup() has no way to pass a type.
  const std::string answer = admin->command("servergroupadd name=Operators type=2");
  const std::string group = fieldOf(answer, "sgid");
  ASSERT_NE(group, "<none>") << answer;
  v->sendCommand("servergroupaddclient sgid=" + group + " cldbid=" + vDbId + " return_code=r");
  const auto result = v->waitForCommand("error ", 10000);
  ASSERT_TRUE(result);
  // Only the start of the line is compared, leaving room for what follows the message, such as the
  // return code.
  EXPECT_EQ(result->rfind("error id=2 msg=not\\simplemented", 0), 0u) << *result;
}

}  // namespace
