// End-to-end: channels made, changed, moved, deleted and subscribed to on
// the real kl3server. An administrator's ServerQuery session acts, a second
// one watches channel events, voice clients create channels and subscribe.
// Channels and their talk power survive a restart on every database back
// end, and a name with a quote and a backslash comes back as it went in.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "query_answer.h"
#include "query_session.h"
#include "server_database.h"
#include "server_fixture.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ProtocolClient;

// The tests send commands from an administrator's session and check the answer, the notifications
// a second session receives and, in places, the database rows, folders and log lines behind them.
// One fixture repeats a restart test on each database; the other starts a fresh server for each
// test, with the sessions admin and watcher and the id of the default channel at hand. createdId
// makes the channels and returns the ids that later commands are built from. The watcher registers
// before a test makes its first channel, as it must to see that channel announced.
const std::string kOk = "error id=0 msg=ok";
const std::string kInvalidParameter = "error id=1538 msg=invalid\\sparameter";
const std::string kInvalidChannel = "error id=768 msg=invalid\\schannelID";

using query_answer::fieldOf;

// The new channel's id from a channelcreate answer ("cid=N"); empty when
// the create failed.
std::string createdId(QuerySession& session, const std::string& parameters) {
  const std::string answer = session.command("channelcreate " + parameters);
  EXPECT_NE(answer.find(kOk), std::string::npos) << parameters << ": " << answer;
  const std::string id = fieldOf(answer, "cid");
  return id == "<none>" ? "" : id;
}

// --- on every database back end ------------------------------------------------

class ChannelStorage : public OnEveryDatabase {};

TEST_P(ChannelStorage, ChannelsKeepTheirPropertiesAndNamesAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  std::string a, quoted;
  {
    // This session lives in its own block so that it is closed before the server stops.
    auto session = adminSession();
    a = createdId(*session, "channel_name=A channel_flag_permanent=1 channel_needed_talk_power=25");
    // The C++ literal puts a\\'b on the wire, where the doubled backslash is the query escape for
    // one, so the stored name is a\'b. Both special characters would upset SQL text that was put
    // together without escaping.
    quoted = createdId(*session, "channel_name=a\\\\'b channel_flag_permanent=1");
    ASSERT_FALSE(a.empty() || quoted.empty());
  }
  // The exit status is checked so that the second start reads what a regular shutdown left behind.
  ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto session = adminSession();
  const std::string info = session->reply("channelinfo cid=" + a);
  // rfind with position 0 matches only at the start, so the reply has to begin with these fields.
  EXPECT_EQ(info.rfind("pid=0 channel_name=A ", 0), 0u) << info;
  EXPECT_EQ(fieldOf(info, "channel_needed_talk_power"), "25") << info;
  const std::string list = session->reply("channellist");
  // channel_order holds the id of the channel just before this one. The quoted channel was made
  // second without an order, so it follows A, and that position must survive the restart too.
  EXPECT_NE(list.find("cid=" + quoted + " pid=0 channel_order=" + a + " channel_name=a\\\\'b total_clients=0"),
            std::string::npos)
      << list;
}

KL3_ON_EVERY_DATABASE(ChannelStorage);

// --- one server with query and voice clients ------------------------------------

class ChannelCommandsTest : public VoiceServerTest {
 protected:
  // An ASSERT that fails inside start() only leaves start(); the wrapper passes the failure on so
  // that the test body doesn't run.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // Also called after a restart, where it replaces both sessions and reads the default channel's
  // id again.
  void start() {
    ASSERT_NO_FATAL_FAILURE(startServer());
    admin = adminSessionAs("admin");
    watcher = adminSessionAs("watcher");
    ASSERT_EQ(watcher->result("servernotifyregister event=channel id=0"), kOk);
    defaultChannel = fieldOf(admin->reply("channelfind pattern=default"), "cid");
  }

  // Guests (the group voice clients join with) get the rights of the
  // "Normal" group on top of their own, among them making temporary channels.
  void restartWithNormalRightsForGuests() {
    // Both sessions belong to the server about to stop; start() opens new ones at the end.
    admin.reset();
    watcher.reset();
    ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    const std::string group = "(SELECT group_id FROM groups_server WHERE server_id = 1 AND name = '";
    // Copies each permission row of "Normal" whose perm_id "Guest" doesn't have yet. Rows Guest
    // already has keep their values, and none is stored twice. The server is down meanwhile and
    // reads the result when it starts again.
    sqliteQuery(dir.path(),
                "INSERT INTO perm_server_group (server_id, id1, id2, perm_id, perm_value, perm_negated, perm_skip) "
                "SELECT 1, " +
                    group +
                    "Guest'), id2, perm_id, perm_value, perm_negated, perm_skip "
                    "FROM perm_server_group WHERE server_id = 1 AND id1 = " +
                    group +
                    "Normal') AND perm_id NOT IN "
                    "(SELECT perm_id FROM perm_server_group WHERE server_id = 1 AND id1 = " +
                    group + "Guest'));");
    // Checks the one right the voice test depends on, so that a copy that went wrong shows up here
    // and not later as a refused channelcreate.
    ASSERT_EQ(sqliteQuery(dir.path(), "SELECT count(*) FROM perm_server_group WHERE server_id = 1 AND id1 = " + group +
                                          "Guest') AND perm_id = 'b_channel_create_temporary';"),
              "1\n")
        << sqliteQuery(dir.path(), "SELECT group_id, name FROM groups_server;");
    // The stored server keeps its port: one that is free now.
    moveVoicePort(freeLoopbackPort(SOCK_DGRAM));
    sqliteQuery(dir.path(),
                "UPDATE servers SET server_port = " + std::to_string(voicePort()) + " WHERE server_id = 1;");
    ASSERT_NO_FATAL_FAILURE(start());
  }

  bool channelRowExists(const std::string& id) {
    // Compares only the first character, because the printed count is followed by a line end.
    return sqliteQuery(dir.path(), "SELECT count(*) FROM channels WHERE channel_id = " + id + ";").rfind("1", 0) == 0;
  }
  std::filesystem::path channelDirectory(const std::string& id) {
    return dir.path() / "files" / "virtualserver_1" / ("channel_" + id);
  }

  std::unique_ptr<QuerySession> admin, watcher;
  std::string defaultChannel;
};

TEST_F(ChannelCommandsTest, ListShapesAndRefusals) {
  ASSERT_NE(defaultChannel, "<none>");
  const std::string a = createdId(*admin, "channel_name=A channel_flag_permanent=1 channel_topic=t");
  // The two clients in the default channel are the admin and watcher sessions. A comes after that
  // channel, so its channel_order is the default channel's id.
  EXPECT_EQ(admin->reply("channellist"), "cid=" + defaultChannel +
                                             " pid=0 channel_order=0 channel_name=Default\\sChannel"
                                             " total_clients=2 channel_needed_subscribe_power=0|cid=" +
                                             a + " pid=0 channel_order=" + defaultChannel +
                                             " channel_name=A total_clients=0 channel_needed_subscribe_power=0");
  // The options are given in the reverse of the order their fields have in the record, which shows
  // that the request doesn't decide the field order.
  const std::string full = admin->reply("channellist -banners -limits -secondsempty -icon -voice -flags -topic");
  // A is the last channel in the list, so its record is what follows the last '|'.
  const std::string lastRecord = full.substr(full.rfind('|') + 1);
  EXPECT_TRUE(std::regex_match(
      lastRecord,
      std::regex("cid=" + a +
                 " pid=0 channel_order=[0-9]+ channel_name=A channel_topic=t channel_flag_default=0 "
                 "channel_flag_password=0 channel_flag_permanent=1 channel_flag_semi_permanent=0 channel_codec=4 "
                 "channel_codec_quality=[0-9]+ channel_needed_talk_power=0 channel_icon_id=0 seconds_empty=-?[0-9]+ "
                 "total_clients_family=0 channel_maxclients=-1 channel_maxfamilyclients=-1 total_clients=0 "
                 "channel_needed_subscribe_power=0 channel_banner_gfx_url channel_banner_mode=0")))
      << lastRecord;

  // A delete delay is refused together with the semi-permanent flag.
  EXPECT_EQ(admin->result("channelcreate channel_name=S channel_flag_semi_permanent=1 channel_delete_delay=5"),
            kInvalidParameter);
  EXPECT_EQ(admin->result("channeledit cid=" + a + " channel_flag_default=0"), kInvalidParameter);
  EXPECT_EQ(admin->result("channeledit cid=" + a + " channel_icon_id=5"), kInvalidParameter);
  EXPECT_EQ(admin->result("channeledit cid=" + a + " channel_forced_silence=1"), kInvalidParameter);
  // force doesn't help against the default channel itself. Its parent is refused with another
  // error, 773, in the delete test.
  EXPECT_EQ(admin->result("channeldelete cid=" + defaultChannel + " force=1"),
            "error id=775 msg=invalid\\schannel\\sflags");
  EXPECT_EQ(admin->result("channelinfo cid=999999"), kInvalidChannel);
  // Subscribing is a voice client's command: a query session gets "command not found" here, while
  // the voice test below uses it with success.
  EXPECT_EQ(admin->result("channelsubscribe cid=" + a), "error id=256 msg=command\\snot\\sfound");
  EXPECT_EQ(admin->result("channelgetdescription cid=" + a), "error id=256 msg=command\\snot\\sfound");
  // Two kinds of missing input have separate errors: a parameter left out altogether, here the new
  // parent, gives 1539, and one named without a value gives 1542.
  EXPECT_EQ(admin->result("channelmove cid=" + a), "error id=1539 msg=parameter\\snot\\sfound");
  EXPECT_EQ(admin->result("channelfind pattern"), "error id=1542 msg=missing\\srequired\\sparameter");
  // The search ignores case: DEFAULT finds "Default Channel".
  EXPECT_EQ(admin->reply("channelfind pattern=DEFAULT"), "cid=" + defaultChannel + " channel_name=Default\\sChannel");

  // An edit is announced with what changed; the name must stay unique.
  ASSERT_EQ(admin->result("channeledit cid=" + a + " channel_topic=new"), kOk);
  EXPECT_TRUE(watcher->sees("notifychanneledited cid=" + a + " reasonid=10 invokerid="));
  EXPECT_TRUE(watcher->sees("channel_topic=new"));
  EXPECT_EQ(admin->result("channeledit cid=" + a + " channel_name=Default\\sChannel"),
            "error id=771 msg=channel\\sname\\sis\\salready\\sin\\suse");
  // The refused rename left the topic of the edit before it in place.
  EXPECT_EQ(fieldOf(admin->reply("channelinfo cid=" + a), "channel_topic"), "new");
}

TEST_F(ChannelCommandsTest, ListCountsTheSessionsInEachChannelAndBelowIt) {
  const std::string a = createdId(*admin, "channel_name=A channel_flag_permanent=1");
  const std::string b = createdId(*admin, "channel_name=B channel_flag_permanent=1 cpid=" + a);
  const std::string c = createdId(*admin, "channel_name=C channel_flag_permanent=1 cpid=" + b);
  const std::string adminId = fieldOf(admin->reply("whoami"), "client_id");
  const std::string watcherId = fieldOf(watcher->reply("whoami"), "client_id");
  // The admin sits in C, two levels below A, and the watcher in A itself. A therefore counts 1 of
  // its own and 2 with its subtree, B 0 and 1, C 1 and 1, and the default channel nothing once
  // both have left.
  ASSERT_EQ(admin->result("clientmove clid=" + adminId + " cid=" + c), kOk);
  ASSERT_EQ(admin->result("clientmove clid=" + watcherId + " cid=" + a), kOk);
  const std::string list = admin->reply("channellist -limits");
  const struct {
    std::string cid;
    int family;
    int own;
  } expected[] = {{defaultChannel, 0, 0}, {a, 2, 1}, {b, 1, 0}, {c, 1, 1}};
  for (const auto& e : expected) {
    SCOPED_TRACE("cid " + e.cid);
    // The space after the id keeps cid=1 from matching cid=12.
    const size_t at = list.find("cid=" + e.cid + " ");
    ASSERT_NE(at, std::string::npos) << list;
    // For the last record find returns npos; the length is then larger than what remains, and
    // substr stops at the end of the list.
    const std::string record = list.substr(at, list.find('|', at) - at);
    // The spaces on both sides make the match exact, so that a count of 1 isn't found in 12.
    EXPECT_NE(record.find(" total_clients_family=" + std::to_string(e.family) + " "), std::string::npos) << record;
    EXPECT_NE(record.find(" total_clients=" + std::to_string(e.own) + " "), std::string::npos) << record;
  }
}

TEST_F(ChannelCommandsTest, TemporaryChannelsFollowTheirCreator) {
  auto creator = adminSessionAs("creator");
  // Without a permanent or semi-permanent flag the channel is temporary.
  const std::string t = createdId(*creator, "channel_name=T");
  ASSERT_FALSE(t.empty());
  EXPECT_TRUE(watcher->sees("notifychannelcreated cid=" + t + " cpid=0 channel_name=T "));
  // The creator now sits in its channel.
  EXPECT_EQ(fieldOf(creator->reply("whoami"), "client_channel_id"), t);
  // Quitting takes the only client out of T. The server then removes the channel itself, which is
  // why the event names invoker 0, "Server".
  creator->command("quit");
  EXPECT_TRUE(watcher->sees("notifychanneldeleted invokerid=0 invokername=Server cid=" + t));
  EXPECT_EQ(admin->result("channelinfo cid=" + t), kInvalidChannel);

  // The new default goes to temporary channels made from now on: D gets 30 without asking for it,
  // while the permanent L stays at 0.
  ASSERT_EQ(admin->result("serveredit virtualserver_channel_temp_delete_delay_default=30"), kOk);
  const std::string delayed = createdId(*admin, "channel_name=D");
  EXPECT_EQ(fieldOf(admin->reply("channelinfo cid=" + delayed), "channel_delete_delay"), "30");
  const std::string lasting = createdId(*admin, "channel_name=L channel_flag_permanent=1");
  EXPECT_EQ(fieldOf(admin->reply("channelinfo cid=" + lasting), "channel_delete_delay"), "0");
}

TEST_F(ChannelCommandsTest, DeletesWalkTheTreeDeepestFirst) {
  // Channel logging has to be on before the first create, because the creation lines are among
  // those looked for at the end.
  ASSERT_EQ(admin->result("serveredit virtualserver_log_channel=1"), kOk);
  const std::string p = createdId(*admin, "channel_name=P channel_flag_permanent=1");
  const std::string c = createdId(*admin, "cpid=" + p + " channel_name=C channel_flag_permanent=1");
  ASSERT_FALSE(p.empty() || c.empty());
  // Appending a digit gives an id that isn't in use, for example 71 from 7. The refusal must leave
  // the real channel's folder alone.
  EXPECT_EQ(admin->result("channeldelete cid=" + c + "1"), kInvalidChannel);
  EXPECT_TRUE(std::filesystem::is_directory(channelDirectory(c)));
  // With a file in it the folder isn't empty, so the delete has to remove its contents as well.
  std::ofstream(channelDirectory(c) / "file.txt") << "kept until the channel goes";

  // Without force an occupied channel stops the walk, and the channels
  // deleted before it stay deleted and announced.
  const std::string m = createdId(*admin, "cpid=" + c + " channel_name=M channel_flag_permanent=1");
  auto sitter = adminSessionAs("sitter");
  ASSERT_EQ(sitter->result("clientmove cid=" + c + " clid=" + fieldOf(sitter->reply("whoami"), "client_id")), kOk);
  // The tree is P, C, M from the top down. The walk removes M, then meets the sitter in C and
  // stops with 772, so C and P remain.
  EXPECT_EQ(admin->result("channeldelete cid=" + p), "error id=772 msg=channel\\snot\\sempty");
  EXPECT_TRUE(watcher->sees("notifychanneldeleted invokerid="));
  // The line end right after the id shows that M was the only channel in this notification.
  EXPECT_TRUE(watcher->sees("invokername=admin invokeruid=serveradmin cid=" + m + "\n\r"));
  EXPECT_TRUE(channelRowExists(c));
  EXPECT_FALSE(channelRowExists(m));

  ASSERT_EQ(admin->result("channeldelete cid=" + p + " force=1"), kOk);
  // The forced delete sends one notification with both channels, the child before its parent.
  EXPECT_TRUE(watcher->sees(" cid=" + c + "|cid=" + p + "\n\r"));
  EXPECT_FALSE(channelRowExists(c));
  EXPECT_FALSE(channelRowExists(p));
  EXPECT_FALSE(std::filesystem::exists(channelDirectory(c)));
  EXPECT_FALSE(std::filesystem::exists(channelDirectory(p)));
  // The client of the deleted channel is back in the default channel.
  EXPECT_EQ(fieldOf(sitter->reply("whoami"), "client_channel_id"), defaultChannel);

  // The parent of the default channel can't go.
  const std::string top = createdId(*admin, "channel_name=Top channel_flag_permanent=1");
  // The default channel becomes a child of Top, so deleting Top would take it along; even force is
  // refused.
  ASSERT_EQ(admin->result("channelmove cid=" + defaultChannel + " cpid=" + top), kOk);
  EXPECT_EQ(admin->result("channeldelete cid=" + top + " force=1"),
            "error id=773 msg=can\\snot\\sdelete\\sdefault\\schannel");

  const std::vector<std::string> wanted = {
      "channel 'P'(id:" + p + ") created by 'admin'(id:1)",
      "channel 'C'(id:" + c + ") created as sub channel of 'P'(id:" + p + ") by 'admin'(id:1)",
      "channel 'M'(id:" + m + ") deleted by 'admin'(id:1)",
      "channel 'P'(id:" + p + ") deleted by 'admin'(id:1)",
  };
  for (const std::string& line : wanted) {
    // Exactly one match each: the first, refused attempt on P must not have logged P as deleted.
    const auto found = serverLogLines(dir.path(), line, "_1.log");
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_NE(found[0].find("|INFO    |VirtualServerBase|"), std::string::npos) << found[0];
  }
}

TEST_F(ChannelCommandsTest, MovesRefuseCyclesAndRemoveEmptiedTemporaryParents) {
  const std::string a = createdId(*admin, "channel_name=A channel_flag_permanent=1");
  const std::string e = createdId(*admin, "channel_name=E channel_flag_permanent=1");
  // E becomes a child of A, the position both refusals below build on.
  ASSERT_EQ(admin->result("channelmove cid=" + e + " cpid=" + a + " order=0"), kOk);
  EXPECT_TRUE(watcher->sees("notifychannelmoved cid=" + e + " cpid=" + a +
                            " order=0 reasonid=1 invokerid=" + fieldOf(admin->reply("whoami"), "client_id") +
                            " invokername=admin invokeruid=serveradmin"));
  // A can't go below its own child, as that would cut both off from the tree.
  EXPECT_EQ(admin->result("channelmove cid=" + a + " cpid=" + e), kInvalidChannel);
  // E is already below A, so repeating the move is an error and not a silent success.
  EXPECT_EQ(admin->result("channelmove cid=" + e + " cpid=" + a), "error id=770 msg=already\\smember\\sof\\schannel");

  // A temporary parent without delete delay goes once its last child moves out.
  ASSERT_EQ(admin->result("serveredit virtualserver_channel_temp_delete_delay_default=0"), kOk);
  auto creator = adminSessionAs("creator");
  const std::string parent = createdId(*creator, "channel_name=TP");
  // The creator enters each channel it makes, so it now sits in TC and leaves TP with no client of
  // its own. Only the child keeps TP alive, until the move takes TC and the creator out of it.
  const std::string child = createdId(*creator, "cpid=" + parent + " channel_name=TC");
  ASSERT_FALSE(parent.empty() || child.empty());
  ASSERT_EQ(admin->result("channelmove cid=" + child + " cpid=0"), kOk);
  EXPECT_TRUE(watcher->sees("notifychanneldeleted invokerid=0 invokername=Server cid=" + parent));
}

TEST_F(ChannelCommandsTest, VoiceClientsCreateAndSubscribe) {
  // Voice clients join as guests, who can't make the temporary channel below without the added
  // rights.
  ASSERT_NO_FATAL_FAILURE(restartWithNormalRightsForGuests());
  const std::string a = createdId(*admin, "channel_name=A channel_flag_permanent=1");
  const std::string b = createdId(*admin, "cpid=" + a + " channel_name=B channel_flag_permanent=1");
  auto v = joinAs("127.0.0.2", "victor");
  ASSERT_TRUE(v);
  const std::string vId = std::to_string(v->clientId());

  EXPECT_EQ(voiceResult(*v, "channelcreate channel_name=Mine"), "error id=0 msg=ok");
  const auto created = v->waitForCommand("notifychannelcreated", 10000);
  ASSERT_TRUE(created.has_value());
  const std::string mine = fieldOf(*created, "cid");
  const std::string info = admin->reply("clientinfo clid=" + vId);
  // A voice client is moved into the channel it creates, just like a query session.
  EXPECT_EQ(fieldOf(info, "cid"), mine) << info;
  // The group is read from the server's settings, so no group id is fixed in the test.
  const std::string adminGroup = fieldOf(admin->reply("serverinfo"), "virtualserver_default_channel_admin_group");
  EXPECT_EQ(fieldOf(info, "client_channel_group_id"), adminGroup) << info;

  // Drops what has arrived so far; otherwise the wait below could pick up an earlier subscription
  // notice.
  v->clearReceived();
  // One unknown id makes the result an error, yet the valid channels before and after it are still
  // subscribed to.
  EXPECT_EQ(voiceResult(*v, "channelsubscribe cid=" + a + "|cid=999999|cid=" + b),
            "error id=768 msg=invalid\\schannelID");
  const auto subscribed = v->waitForCommand("notifychannelsubscribed", 10000);
  ASSERT_TRUE(subscribed.has_value());
  // The es field may be missing from either record, so the pattern makes it optional.
  EXPECT_TRUE(std::regex_match(
      *subscribed, std::regex("notifychannelsubscribed cid=" + a + "( es=[0-9]+)?\\|cid=" + b + "( es=[0-9]+)?")))
      << *subscribed;

  // Unsubscribing works the other way round: with an unknown id in the list nothing is carried
  // out, not even for the valid channels.
  EXPECT_EQ(voiceResult(*v, "channelunsubscribe cid=" + a + "|cid=999999|cid=" + b),
            "error id=768 msg=invalid\\schannelID");
  // The wait is short because it runs to its end whenever the test passes.
  EXPECT_FALSE(v->waitForCommand("notifychannelunsubscribed", 500).has_value());
  EXPECT_EQ(voiceResult(*v, "channelunsubscribe cid=" + b), "error id=0 msg=ok");
  const auto unsubscribed = v->waitForCommand("notifychannelunsubscribed", 10000);
  ASSERT_TRUE(unsubscribed.has_value());
  // The exact text also shows that only B was given up; A isn't in the notification.
  EXPECT_EQ(*unsubscribed, "notifychannelunsubscribed cid=" + b);
  // The second record has id where cid is needed, so one incomplete record is enough to get the
  // command refused.
  EXPECT_EQ(voiceResult(*v, "channelsubscribe cid=" + a + "|id=1"), "error id=1539 msg=parameter\\snot\\sfound");
}

}  // namespace
