// End-to-end, on every database back end: what a client's groups give it
// follows every change of them at once. A voice client that uses a privilege
// key is heard in a channel that needs talk power the moment its answer
// arrives, its viewers and clientinfo show its new groups, and whispers to
// its old and new groups reach it as its groups now say; taking the group
// away (removal, channel-group reset, group delete) undoes all of it, and a
// group copied over its group takes effect the same way. ServerQuery
// sessions on a server carry their groups, channel group, talk power and
// needed view power, an unlogged one as the server's "ServerQuery Guest"
// entry, and voice clients see the whole entry.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ids/permission_ids.h"
#include "support/protocol_client_voice.h"
#include "voice_database_fixture.h"

namespace {

using protocol_test::ForwardedVoice;
using protocol_test::ProtocolClient;
using protocol_test::VoiceClient;
using query_answer::dataOf;
using query_answer::fieldOf;

// Voice and whisper types of forwarded packets.
constexpr uint8_t kOpus = 4;
constexpr uint8_t kWhisperServerGroup = 0;
constexpr uint8_t kWhisperChannelGroup = 1;
constexpr uint8_t kWhisperWholeServer = 0;

// Reads `viewer`'s notifyclientupdated lines about `clid` until one sets
// `name` to `value`; false when none does within 10 s.
bool seesUpdate(ProtocolClient& viewer, uint16_t clid, const std::string& name, const std::string& value) {
  for (int i = 0; i < 100; ++i) {
    const std::optional<std::string> update = viewer.waitForCommand("notifyclientupdated", 100);
    if (update && fieldOf(*update, "clid") == std::to_string(clid) && fieldOf(*update, name) == value) return true;
  }
  return false;
}

class RightsFollowChanges : public VoiceDatabaseTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VoiceDatabaseTest::SetUp());
    if (IsSkipped()) return;
    const std::string serverInfo = admin->command("serverinfo");
    guestGroup = fieldOf(serverInfo, "virtualserver_default_server_group");
    defaultChannelGroup = fieldOf(serverInfo, "virtualserver_default_channel_group");
    talker = joinAs("127.0.0.2", "talker");
    listener = joinAs("127.0.0.3", "listener");
    boss = joinAs("127.0.0.4", "boss");
    ASSERT_TRUE(talker && listener && boss);
    talkerDbId = databaseIdOf(*talker);
    channel = clientField(talker->clientId(), "cid");
    ASSERT_EQ(admin->result("servergroupaddclient sgid=" + serverGroupNamed("Server\\sAdmin") +
                            " cldbid=" + databaseIdOf(*boss)),
              kOk);
    // Speaking in the default channel takes a talk power of 50.
    ASSERT_EQ(admin->result("channeladdperm cid=" + channel + " permsid=i_client_needed_talk_power permvalue=50"), kOk);
    ASSERT_TRUE(listener->waitForCommand("notifychanneledited", 10000).has_value());
  }

  // A new group of the kind ("server" or "channel") that gives a talk power
  // of 80; its id.
  std::string speakersGroup(const std::string& kind) {
    const std::string made = admin->command(kind + "groupadd name=Speakers");
    const std::string id = fieldOf(made, kind == "server" ? "sgid" : "cgid");
    const std::string extra = kind == "server" ? " permnegated=0 permskip=0" : "";
    EXPECT_EQ(admin->result(kind + "groupaddperm " + (kind == "server" ? "sgid=" : "cgid=") + id +
                            " permsid=i_client_talk_power permvalue=80" + extra),
              kOk);
    return id;
  }

  std::string makeKey(const std::string& type, const std::string& group, const std::string& channelId) {
    const std::string answer =
        admin->command("privilegekeyadd tokentype=" + type + " tokenid1=" + group + " tokenid2=" + channelId);
    EXPECT_NE(answer.find(kOk), std::string::npos) << answer;
    return fieldOf(answer, "token");
  }

  // Every voice client answers what waited for it (pings above all, so a
  // slow run does not lose one) and forgets the voice it was sent.
  void settle() {
    for (ProtocolClient* client : {talker.get(), listener.get(), boss.get()}) {
      client->pump(0);
      client->clearReceived();
    }
  }
  // Whether `receiver` gets a voice or whisper packet of `talkerId` (up to
  // 10 s; "not heard" after a quiet second); the others stay answered.
  bool hears(ProtocolClient& receiver, uint16_t talkerId, bool expectHeard) {
    VoiceClient voice(receiver);
    const int rounds = expectHeard ? 100 : 10;
    bool heard = false;
    for (int i = 0; i < rounds && !heard; ++i) {
      for (const ForwardedVoice& packet : voice.forwarded(100)) heard = heard || packet.talkerId == talkerId;
      for (ProtocolClient* other : {talker.get(), listener.get(), boss.get()})
        if (other != &receiver) other->pump(0);
    }
    receiver.clearReceived();
    return heard;
  }
  // The talker speaks; whether the listener hears it.
  bool listenerHearsTalker(bool expectHeard) {
    settle();
    VoiceClient(*talker).sendVoice(voicePacket++, kOpus, "words");
    return hears(*listener, talker->clientId(), expectHeard);
  }
  // The boss whispers to the server's members of a group (whisper type);
  // whether the talker and the listener hear it.
  std::pair<bool, bool> whisperReaches(uint8_t type, const std::string& group, bool talkerHears, bool listenerHears) {
    settle();
    VoiceClient(*boss).sendWhisper(voicePacket++, kOpus, type, kWhisperWholeServer, std::stoull(group), "psst");
    const bool first = hears(*talker, boss->clientId(), talkerHears);
    const bool second = hears(*listener, boss->clientId(), listenerHears);
    return {first, second};
  }

  std::unique_ptr<ProtocolClient> talker, listener, boss;
  std::string talkerDbId, channel, guestGroup, defaultChannelGroup;
  uint16_t voicePacket = 100;
};

TEST_P(RightsFollowChanges, AServerGroupKeyTakesEffectAtOnceAndLeavesWithTheGroup) {
  const std::string speakers = speakersGroup("server");
  // A permission a voice client is told of (one of its needed permissions).
  ASSERT_EQ(admin->result("servergroupaddperm sgid=" + speakers +
                          " permsid=i_client_max_avatar_filesize permvalue=4096 permnegated=0 permskip=0"),
            kOk);
  const std::string key = makeKey("0", speakers, "0");
  ASSERT_EQ(admin->result("servernotifyregister event=tokenused"), kOk);
  EXPECT_FALSE(listenerHearsTalker(false)) << "a guest lacks the talk power";
  EXPECT_EQ(whisperReaches(kWhisperServerGroup, guestGroup, true, true), std::make_pair(true, true));

  ASSERT_EQ(voiceResult(*talker, "privilegekeyuse token=" + key), "error id=0 msg=ok");
  EXPECT_TRUE(
      admin->sees("notifytokenused clid=" + std::to_string(talker->clientId()) + " cldbid=" + talkerDbId + " cluid="))
      << "the session registered for used keys is told";
  // Heard at once: the answer comes after the voice path has the new power.
  EXPECT_TRUE(listenerHearsTalker(true));
  EXPECT_EQ(clientField(talker->clientId(), "client_servergroups"), speakers);
  EXPECT_EQ(clientField(talker->clientId(), "client_talk_power"), "80");
  std::optional<std::string> added;
  while ((added = listener->waitForCommand("notifyservergroupclientadded", 10000)) &&
         fieldOf(*added, "clid") != std::to_string(talker->clientId())) {}
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(fieldOf(*added, "sgid"), speakers) << *added;
  EXPECT_TRUE(seesUpdate(*listener, talker->clientId(), "client_talk_power", "80"));
  // The talker's own view: its groups and its needed permissions.
  const std::string avatarSize =
      "permid=" + std::to_string(getPermissionIdByName("i_client_max_avatar_filesize")) + " permvalue=4096";
  std::optional<std::string> needed;
  while ((needed = talker->waitForCommand("notifyclientneededpermissions", 10000)) &&
         needed->find(avatarSize) == std::string::npos) {}
  EXPECT_TRUE(needed.has_value()) << "the talker is told its new needed permissions";
  EXPECT_TRUE(seesUpdate(*talker, talker->clientId(), "client_servergroups", speakers));
  // Whispers follow the groups: the talker left Guest for Speakers.
  EXPECT_EQ(whisperReaches(kWhisperServerGroup, speakers, true, false), std::make_pair(true, false));
  EXPECT_EQ(whisperReaches(kWhisperServerGroup, guestGroup, false, true), std::make_pair(false, true));
  EXPECT_EQ(admin->command("privilegekeylist").find("token=" + key), std::string::npos) << "the key is used up";

  ASSERT_EQ(admin->result("servergroupdelclient sgid=" + speakers + " cldbid=" + talkerDbId), kOk);
  EXPECT_FALSE(listenerHearsTalker(false));
  EXPECT_TRUE(seesUpdate(*listener, talker->clientId(), "client_talk_power", "0"));
  EXPECT_EQ(clientField(talker->clientId(), "client_servergroups"), guestGroup);
  EXPECT_EQ(whisperReaches(kWhisperServerGroup, guestGroup, true, true), std::make_pair(true, true));
  EXPECT_EQ(whisperReaches(kWhisperServerGroup, speakers, false, false), std::make_pair(false, false));
}

TEST_P(RightsFollowChanges, AChannelGroupKeyTakesEffectInItsChannel) {
  const std::string speakers = speakersGroup("channel");
  const std::string key = makeKey("1", speakers, channel);
  ASSERT_EQ(voiceResult(*talker, "privilegekeyuse token=" + key), "error id=0 msg=ok");
  EXPECT_TRUE(listenerHearsTalker(true));
  EXPECT_EQ(clientField(talker->clientId(), "client_channel_group_id"), speakers);
  EXPECT_EQ(clientField(talker->clientId(), "client_talk_power"), "80");
  const auto changed = listener->waitForCommand("notifyclientchannelgroupchanged", 10000);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(fieldOf(*changed, "cgid"), speakers) << *changed;
  EXPECT_EQ(fieldOf(*changed, "clid"), std::to_string(talker->clientId())) << *changed;
  EXPECT_TRUE(seesUpdate(*listener, talker->clientId(), "client_talk_power", "80"));
  EXPECT_EQ(whisperReaches(kWhisperChannelGroup, speakers, true, false), std::make_pair(true, false));
  // The membership is stored: it is listed.
  const std::string members = admin->command("channelgroupclientlist cid=" + channel + " cgid=" + speakers);
  EXPECT_EQ(fieldOf(members, "cldbid"), talkerDbId) << members;

  ASSERT_EQ(
      admin->result("setclientchannelgroup cgid=" + defaultChannelGroup + " cid=" + channel + " cldbid=" + talkerDbId),
      kOk);
  EXPECT_FALSE(listenerHearsTalker(false));
  EXPECT_TRUE(seesUpdate(*listener, talker->clientId(), "client_talk_power", "0"));
  EXPECT_EQ(clientField(talker->clientId(), "client_channel_group_id"), defaultChannelGroup);
  EXPECT_EQ(whisperReaches(kWhisperChannelGroup, speakers, false, false), std::make_pair(false, false));
}

// A group deleted under a member, and a group copied over a member's group.
TEST_P(RightsFollowChanges, DeletedAndCopiedGroupsReachTheirMembers) {
  const std::string speakers = speakersGroup("server");
  ASSERT_EQ(voiceResult(*talker, "privilegekeyuse token=" + makeKey("0", speakers, "0")), "error id=0 msg=ok");
  ASSERT_TRUE(listenerHearsTalker(true));
  ASSERT_EQ(admin->result("servergroupdel sgid=" + speakers + " force=1"), kOk);
  EXPECT_FALSE(listenerHearsTalker(false));
  EXPECT_TRUE(seesUpdate(*listener, talker->clientId(), "client_talk_power", "0"));
  EXPECT_EQ(clientField(talker->clientId(), "client_servergroups"), guestGroup);

  // An empty group the talker joins gives nothing, until the speakers'
  // permissions are copied over it.
  const std::string quiet = fieldOf(admin->command("servergroupadd name=Quiet"), "sgid");
  const std::string loud = speakersGroup("server");
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + quiet + " cldbid=" + talkerDbId), kOk);
  EXPECT_FALSE(listenerHearsTalker(false));
  ASSERT_EQ(admin->result("servergroupcopy ssgid=" + loud + " tsgid=" + quiet + " name=Quiet type=1"), kOk);
  EXPECT_TRUE(listenerHearsTalker(true));
  EXPECT_EQ(clientField(talker->clientId(), "client_talk_power"), "80");
}

TEST_P(RightsFollowChanges, ServerQuerySessionsCarryTheirRightsOnAServer) {
  // serveradmin's second session: what clientinfo shows is what its rights
  // say, and the voice clients receive the whole entry.
  QuerySession second(server->queryPort());
  ASSERT_EQ(second.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  ASSERT_EQ(second.result("use sid=1 client_nickname=second"), kOk);
  const uint16_t secondId = static_cast<uint16_t>(std::stoul(fieldOf(second.command("whoami"), "client_id")));
  const std::string info = admin->command("clientinfo clid=" + std::to_string(secondId));
  const auto ownValue = [&](const char* name) {
    return fieldOf(second.command(std::string("permget permsid=") + name), "permvalue");
  };
  const std::string talkPower = ownValue("i_client_talk_power");
  const std::string viewPower = ownValue("i_client_needed_serverquery_view_power");
  EXPECT_NE(talkPower, "0");
  EXPECT_NE(viewPower, "0");
  EXPECT_EQ(fieldOf(info, "client_talk_power"), talkPower) << info;
  EXPECT_EQ(fieldOf(info, "client_needed_serverquery_view_power"), viewPower) << info;
  EXPECT_EQ(fieldOf(info, "client_channel_group_id"), defaultChannelGroup) << info;
  EXPECT_NE(fieldOf(info, "client_servergroups"), "") << info;
  EXPECT_NE(fieldOf(info, "client_servergroups"), "<none>") << info;
  std::optional<std::string> entered;
  while ((entered = listener->waitForCommand("notifycliententerview", 10000)) &&
         fieldOf(*entered, "clid") != std::to_string(secondId)) {}
  ASSERT_TRUE(entered.has_value());
  EXPECT_EQ(fieldOf(*entered, "client_type"), "1") << *entered;
  EXPECT_EQ(fieldOf(*entered, "client_needed_serverquery_view_power"), viewPower) << *entered;
  EXPECT_EQ(fieldOf(*entered, "client_talk_power"), talkPower) << *entered;
  EXPECT_EQ(fieldOf(*entered, "client_servergroups"), fieldOf(info, "client_servergroups")) << *entered;
  EXPECT_EQ(fieldOf(*entered, "client_channel_group_id"), defaultChannelGroup) << *entered;

  // A session that is not logged in is the server's "ServerQuery Guest":
  // judged by the instance's guest group and the server's default group.
  const std::string queryGuestGroup = fieldOf(admin->command("instanceinfo"), "serverinstance_guest_serverquery_group");
  ASSERT_EQ(admin->result("servergroupaddperm sgid=" + queryGuestGroup +
                          " permsid=b_virtualserver_select permvalue=1 permnegated=0 permskip=0"),
            kOk);
  QuerySession anonymous(server->queryPort());
  ASSERT_EQ(anonymous.result("use sid=1 client_nickname=anonymous"), kOk);
  const std::string anonymousId = fieldOf(anonymous.command("whoami"), "client_id");
  const std::string guestEntry = fieldOf(admin->command("clientgetdbidfromuid cluid=ServerQuery"), "cldbid");
  ASSERT_NE(guestEntry, "<none>");
  const std::string anonymousInfo = admin->command("clientinfo clid=" + anonymousId);
  EXPECT_EQ(fieldOf(anonymousInfo, "client_database_id"), guestEntry) << anonymousInfo;
  const std::string groups = fieldOf(anonymousInfo, "client_servergroups");
  EXPECT_NE(("," + groups + ",").find("," + queryGuestGroup + ","), std::string::npos) << anonymousInfo;
  EXPECT_NE(("," + groups + ",").find("," + guestGroup + ","), std::string::npos) << anonymousInfo;

  // The refresh reaches sessions too: the guest entry joins a group.
  const std::string speakers = speakersGroup("server");
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + speakers + " cldbid=" + guestEntry), kOk);
  const uint16_t anonymousClid = static_cast<uint16_t>(std::stoul(anonymousId));
  EXPECT_TRUE(seesUpdate(*listener, anonymousClid, "client_talk_power", "80"));
  const std::string joined = admin->command("clientinfo clid=" + anonymousId);
  EXPECT_NE(("," + fieldOf(joined, "client_servergroups") + ",").find("," + speakers + ","), std::string::npos)
      << joined;
  EXPECT_EQ(fieldOf(joined, "client_talk_power"), "80") << joined;

  // Query groups are the instance's: a membership there reaches a session
  // of the entry on its server as well.
  QuerySession instance(server->queryPort());
  ASSERT_EQ(instance.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  const std::string login = instance.command("queryloginadd client_login_name=watcher");
  const std::string watcherEntry = fieldOf(login, "cldbid");
  QuerySession watcher(server->queryPort());
  ASSERT_EQ(watcher.result("login watcher " + fieldOf(login, "client_login_password")), kOk);
  ASSERT_EQ(watcher.result("use sid=1 client_nickname=watcher"), kOk);
  const std::string watcherId = fieldOf(watcher.command("whoami"), "client_id");
  const std::string watchers = fieldOf(admin->command("servergroupadd name=Watchers type=2"), "sgid");
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + watchers + " cldbid=" + watcherEntry), kOk);
  const std::string watching = admin->command("clientinfo clid=" + watcherId);
  const std::string watcherGroups = fieldOf(watching, "client_servergroups");
  EXPECT_NE(("," + watcherGroups + ",").find("," + watchers + ","), std::string::npos) << watching;
  EXPECT_TRUE(
      seesUpdate(*listener, static_cast<uint16_t>(std::stoul(watcherId)), "client_servergroups", watcherGroups));
}

KL3_ON_EVERY_DATABASE(RightsFollowChanges);

}  // namespace
