// End-to-end: what clients do to each other on the real kl3server. Two
// administrators' ServerQuery sessions (alice acts, bob watches channel
// events) and voice clients from 127.0.0.x addresses move, kick, poke,
// update, edit, look each other up, write and relay whisper lists. The
// server gets a second channel and a passworded third one in its database
// between a first start and the one the test works with.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "query_answer.h"
#include "common/packet/packet_types.h"
#include "common/text/command_escape.h"
#include "query_session.h"
#include "server_process.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ProtocolClient;

const std::string kOk = "error id=0 msg=ok";

using query_answer::fieldOf;
using query_answer::recordOf;
using query_answer::unescapedFieldOf;

class ClientOperationsTest : public VoiceServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    // Two more top-level channels after the default one; the last one has
    // a password (whatever is stored, no typed password matches it).
    ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    defaultChannel = trimmed(sqliteQuery(dir.path(), "SELECT channel_id FROM channels WHERE server_id = 1;"));
    ASSERT_FALSE(defaultChannel.empty());
    channelC = addChannel("Lounge", defaultChannel, false);
    channelP = addChannel("Locked", channelC, true);
    // The stored server keeps its port: one that is free now.
    moveVoicePort(freeLoopbackPort(SOCK_DGRAM));
    sqliteQuery(dir.path(),
                "UPDATE servers SET server_port = " + std::to_string(voicePort()) + " WHERE server_id = 1;");
    ASSERT_NO_FATAL_FAILURE(startServer());

    alice = adminSessionAs("alice");
    aliceId = fieldOf(alice->command("whoami"), "client_id");
    bob = adminSessionAs("bob");
    bobId = fieldOf(bob->command("whoami"), "client_id");
    ASSERT_EQ(bob->result("servernotifyregister event=channel id=0"), kOk);

    v = joinAs("127.0.0.2", "victor");
    w = joinAs("127.0.0.3", "wendy");
    ASSERT_TRUE(v && w);
    vId = std::to_string(v->clientId());
    wId = std::to_string(w->clientId());
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // A permanent top-level channel after `previous`, with the default
  // channel's other properties.
  std::string addChannel(const std::string& name, const std::string& previous, bool withPassword) {
    const std::string id = trimmed(sqliteQuery(
        dir.path(), "INSERT INTO channels (server_id, parent_id) VALUES (1, 0); SELECT last_insert_rowid();"));
    std::string sql = "INSERT INTO channel_properties (server_id, id, ident, value) SELECT server_id, " + id +
                      ", ident, value FROM channel_properties WHERE server_id = 1 AND id = " + defaultChannel +
                      " AND ident NOT IN ('channel_name', 'channel_order', 'channel_flag_default', 'channel_filepath',"
                      " 'channel_flag_password', 'channel_password');"
                      "INSERT INTO channel_properties (server_id, id, ident, value) VALUES (1, " +
                      id + ", 'channel_name', '" + name + "'), (1, " + id + ", 'channel_order', '" + previous + "');";
    if (withPassword) {
      sql += "INSERT INTO channel_properties (server_id, id, ident, value) VALUES (1, " + id +
             ", 'channel_flag_password', '1'), (1, " + id + ", 'channel_password', 'stored-hash');";
    }
    sqliteQuery(dir.path(), sql);
    return id;
  }

  // The next notification of a kind whose field `name` has `value`.
  static std::optional<std::string> nextWith(ProtocolClient& client, const std::string& word, const std::string& name,
                                             const std::string& value) {
    std::optional<std::string> line;
    while ((line = client.waitForCommand(word, 10000)) && unescapedFieldOf(*line, name) != value) {}
    return line;
  }
  static std::optional<std::string> nextAbout(ProtocolClient& client, const std::string& word,
                                              const std::string& clid) {
    return nextWith(client, word, "clid", clid);
  }

  std::string defaultChannel, channelC, channelP;
  std::unique_ptr<QuerySession> alice, bob;
  std::string aliceId, bobId;
  std::unique_ptr<ProtocolClient> v, w;
  std::string vId, wId;
};

TEST_F(ClientOperationsTest, MovesTellEachClientWhatItSaw) {
  ASSERT_EQ(alice->result("clientmove cid=" + channelC + " clid=" + aliceId), kOk);
  EXPECT_TRUE(bob->sees("notifyclientmoved ctid=" + channelC + " reasonid=0 clid=" + aliceId));

  // W goes first, so that V is shown W in the channel's client list.
  ASSERT_EQ(alice->result("clientmove cid=" + channelC + " clid=" + wId), kOk);
  ASSERT_TRUE(nextAbout(*w, "notifyclientmoved", wId));
  ASSERT_EQ(alice->result("clientmove cid=" + channelC + " clid=" + vId), kOk);
  const auto list = nextWith(*v, "notifycliententerview", "ctid", channelC);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->rfind("notifycliententerview cfid=0 ctid=" + channelC + " reasonid=2 clid=" + wId + " ", 0), 0u)
      << *list;
  const auto moved = v->waitForCommand("notifyclientmoved", 10000);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, "notifyclientmoved ctid=" + channelC + " reasonid=1 invokerid=" + aliceId +
                        " invokername=alice invokeruid=serveradmin clid=" + vId);
  // W saw both channels (it is still subscribed to the one it came from).
  const auto seen = nextAbout(*w, "notifyclientmoved", vId);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(unescapedFieldOf(*seen, "reasonid"), "1");

  EXPECT_EQ(voiceResult(*v, "clientmove cid=" + channelP + " clid=" + vId + " cpw=wrong"),
            "error id=781 msg=invalid\\schannel\\spassword");
  EXPECT_EQ(alice->result("clientmove cid=999999 clid=" + vId), "error id=768 msg=invalid\\schannelID");
  EXPECT_EQ(alice->result("clientmove cid=" + defaultChannel + " clid=" + vId + "|cid=1"),
            "error id=1539 msg=parameter\\snot\\sfound");
}

// Notifications that go to many clients are built once and copied to each:
// every receiver gets each of them once, with the same text as the others,
// in the order the server made them (each copy with ids of its own, else
// the receivers would drop or hold back what follows).
TEST_F(ClientOperationsTest, NotificationsToManyReachEachReceiverOnceAndInOrder) {
  // Whatever the joins sent before arrived before this mark.
  ASSERT_EQ(alice->result("sendtextmessage targetmode=3 target=1 msg=start"), kOk);
  for (ProtocolClient* receiver : {v.get(), w.get()}) {
    ASSERT_TRUE(nextWith(*receiver, "notifytextmessage", "msg", "start"));
    receiver->forgetReceived();
  }
  struct Step {
    std::function<std::string()> act;  // the answer's result line
    std::string expected;              // the start of what every voice client gets
    std::string within;                // and what it holds further on
  };
  std::string sgid;
  std::unique_ptr<QuerySession> carol;
  const std::vector<Step> steps = {
      {[&] { return voiceResult(*v, "clientupdate client_nickname=victor2"); },
       "notifyclientupdated clid=" + vId + " client_nickname=victor2", ""},
      {[&] { return alice->result("clientedit clid=" + wId + " client_description=edited"); },
       "notifyclientupdated clid=" + wId + " client_description=edited", ""},
      {[&] { return alice->result("serveredit virtualserver_name=Renamed"); }, "notifyserveredited reasonid=10 ", ""},
      {[&] {
         const std::string added = alice->command("servergroupadd name=Extra");
         sgid = fieldOf(added, "sgid");
         return sgid.empty() ? added : std::string("error id=0 msg=ok");
       },
       "notifyservergrouplist sgid=1 ", " name=Extra "},
      {[&] { return alice->result("servergrouprename sgid=" + sgid + " name=Renamed\\sExtra"); },
       "notifyservergrouplist sgid=1 ", " name=Renamed\\sExtra "},
      {[&] { return alice->result("sendtextmessage targetmode=3 target=1 msg=all"); },
       "notifytextmessage targetmode=3 msg=all invokerid=" + aliceId, ""},
      {[&] {
         carol = adminSessionAs("carol");
         return carol != nullptr ? std::string("error id=0 msg=ok") : std::string("no session");
       },
       "notifycliententerview cfid=0 ctid=" + defaultChannel + " reasonid=0 clid=", " client_nickname=carol "},
  };
  for (const Step& step : steps) ASSERT_EQ(step.act(), "error id=0 msg=ok") << step.expected;
  ASSERT_EQ(alice->result("sendtextmessage targetmode=3 target=1 msg=end"), kOk);

  const std::set<std::string> words = {"notifyclientupdated", "notifyserveredited", "notifyservergrouplist",
                                       "notifytextmessage", "notifycliententerview"};
  std::vector<std::vector<std::string>> seen;
  for (ProtocolClient* receiver : {v.get(), w.get()}) {
    // Taken alone: the notifications before it stay pending.
    ASSERT_TRUE(receiver->waitForCommand("notifytextmessage targetmode=3 msg=end ", 10000));
    std::vector<std::string> texts;
    for (const std::string& text : receiver->pendingCommands())
      if (words.count(text.substr(0, text.find(' ')))) texts.push_back(text);
    ASSERT_EQ(texts.size(), steps.size()) << testing::PrintToString(texts);
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(texts[i].rfind(steps[i].expected, 0), 0u) << texts[i];
      EXPECT_NE(texts[i].find(steps[i].within), std::string::npos) << texts[i];
    }
    seen.push_back(texts);
  }
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(ClientOperationsTest, KicksAndPokes) {
  EXPECT_EQ(alice->result("clientkick reasonid=6 clid=" + vId), "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(alice->result("clientkick reasonid=5 clid=" + bobId), "error id=516 msg=invalid\\sclient\\stype");

  ASSERT_EQ(alice->result("clientmove cid=" + channelC + " clid=" + vId), kOk);
  ASSERT_TRUE(nextAbout(*v, "notifyclientmoved", vId));
  ASSERT_EQ(alice->result("clientkick reasonid=4 reasonmsg=out clid=" + vId), kOk);
  const auto back = nextAbout(*v, "notifyclientmoved", vId);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(unescapedFieldOf(*back, "ctid"), defaultChannel);
  EXPECT_EQ(unescapedFieldOf(*back, "reasonid"), "4");
  EXPECT_EQ(unescapedFieldOf(*back, "reasonmsg"), "out");

  EXPECT_EQ(alice->result("clientpoke clid=" + bobId + " msg=hi"), "error id=516 msg=invalid\\sclient\\stype");
  EXPECT_EQ(alice->result("clientpoke clid=" + vId + " msg=" + std::string(101, 'x')),
            "error id=1541 msg=invalid\\sparameter\\ssize");
  v->clearReceived();
  ASSERT_EQ(alice->result("clientpoke clid=" + vId + " msg=hi"), kOk);
  const auto poke = v->waitForCommand("notifyclientpoke", 10000);
  ASSERT_TRUE(poke.has_value());
  EXPECT_EQ(*poke, "notifyclientpoke invokerid=" + aliceId + " invokername=alice invokeruid=serveradmin msg=hi");
  EXPECT_GE(v->countReceived(COMMAND_LOW), 1u);

  ASSERT_EQ(alice->result("clientkick reasonid=5 reasonmsg=bye clid=" + vId), kOk);
  const auto left = nextWith(*w, "notifyclientleftview", "reasonid", "5");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(unescapedFieldOf(*left, "clid"), vId);
  EXPECT_EQ(unescapedFieldOf(*left, "reasonmsg"), "bye");
  EXPECT_EQ(alice->result("clientkick reasonid=5 clid=" + vId), "error id=512 msg=invalid\\sclientID");
}

TEST_F(ClientOperationsTest, UpdatesAndEdits) {
  EXPECT_EQ(voiceResult(*v, "clientupdate client_talk_power=5"), "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(voiceResult(*v, "clientupdate client_badges=a=1:badges=abc:b=2"), "error id=0 msg=ok");
  const auto updated = nextAbout(*w, "notifyclientupdated", vId);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(unescapedFieldOf(*updated, "client_badges"), "a=1:b=2") << *updated;
  EXPECT_EQ(alice->result("clientedit clid=" + vId + " client_description=x client_is_talker=1"),
            "error id=1538 msg=invalid\\sparameter");
  ASSERT_EQ(alice->result("clientedit clid=" + vId + " client_description=hello"), kOk);
  const auto described = nextAbout(*w, "notifyclientupdated", vId);
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(unescapedFieldOf(*described, "client_description"), "hello");
  EXPECT_EQ(unescapedFieldOf(*described, "invokerid"), aliceId);

  // One client per edit: a second record is refused, from a session and from
  // a voice client alike, and neither client's description changes.
  EXPECT_EQ(alice->result("clientedit clid=" + aliceId + " client_description=a|clid=" + vId + " client_description=b"),
            "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(voiceResult(*v, "clientedit clid=" + vId + " client_description=a|clid=" + wId + " client_description=b"),
            "error id=1538 msg=invalid\\sparameter");
  const auto description = [&](const std::string& clid) {
    return unescapedFieldOf(alice->reply("clientinfo clid=" + clid), "client_description");
  };
  EXPECT_EQ(description(aliceId), "");
  EXPECT_EQ(description(vId), "hello");
  EXPECT_EQ(description(wId), "");
}

TEST_F(ClientOperationsTest, EditsOfAnOnlineIdentityAndAvatarsWithoutAFile) {
  const std::string vDb = fieldOf(alice->command("clientinfo clid=" + vId), "client_database_id");
  ASSERT_EQ(alice->result("clientdbedit cldbid=" + vDb + " client_description=from\\sstore"), kOk);
  const auto described = nextAbout(*w, "notifyclientupdated", vId);
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(unescapedFieldOf(*described, "client_description"), "from store");
  // The edit goes through the online client's own checks.
  EXPECT_EQ(alice->result("clientdbedit cldbid=" + vDb + " client_description=d client_nickname=n"),
            "error id=1538 msg=invalid\\sparameter");
  // An avatar flag names a file the client uploaded; there is none.
  EXPECT_EQ(voiceResult(*v, "clientupdate client_flag_avatar=0123456789abcdef"),
            "error id=2051 msg=file\\snot\\sfound");
  EXPECT_EQ(voiceResult(*v, "clientupdate client_flag_avatar"), "error id=0 msg=ok");
}

TEST_F(ClientOperationsTest, RenamesToABannedNameAreRefused) {
  ASSERT_NE(alice->command("banadd name=troll.* banreason=names").find("banid="), std::string::npos);
  v->clearReceived();
  const std::string refused = voiceResult(*v, "clientupdate client_nickname=trollface");
  EXPECT_EQ(refused.rfind("error id=3330 msg=rename\\sfailed,\\snew\\sname\\sis\\sbanned extra_msg=", 0), 0u)
      << refused;
  EXPECT_EQ(unescapedFieldOf(refused, "extra_msg").rfind("This name is ", 0), 0u) << refused;
  EXPECT_NE(alice->command("clientinfo clid=" + vId).find("client_nickname=victor"), std::string::npos);
}

TEST_F(ClientOperationsTest, ChatSignalsAndConnectionInfo) {
  const std::string vUid = fieldOf(alice->command("clientinfo clid=" + vId), "client_unique_identifier");
  for (const char* word : {"clientchatcomposing", "clientchatclosed", "getconnectioninfo"})
    EXPECT_EQ(alice->result(std::string(word) + " clid=" + vId), "error id=256 msg=command\\snot\\sfound");
  EXPECT_EQ(alice->result("setconnectioninfo"), "error id=516 msg=invalid\\sclient\\stype");
  EXPECT_EQ(alice->result("connectioninfoautoupdate"), "error id=516 msg=invalid\\sclient\\stype");

  EXPECT_EQ(voiceResult(*v, "clientchatcomposing clid=" + wId), "error id=0 msg=ok");
  const auto composing = w->waitForCommand("notifyclientchatcomposing", 10000);
  ASSERT_TRUE(composing.has_value());
  EXPECT_EQ(*composing, "notifyclientchatcomposing clid=" + vId + " cluid=" + vUid);
  // A chat is closed only once it was opened by a private message; the
  // record after a missing client is not reached.
  ASSERT_EQ(voiceResult(*v, "sendtextmessage targetmode=1 target=" + wId + " msg=hi"), "error id=0 msg=ok");
  EXPECT_EQ(voiceResult(*v, "clientchatclosed clid=" + wId + "|clid=65000|clid=" + wId),
            "error id=512 msg=invalid\\sclientID");
  const auto closed = w->waitForCommand("notifyclientchatclosed", 10000);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, "notifyclientchatclosed clid=" + vId + " cluid=" + vUid);
  EXPECT_EQ(voiceResult(*v, "clientchatclosed clid=" + wId), "error id=0 msg=ok");
  EXPECT_FALSE(w->waitForCommand("notifyclientchatclosed", 500).has_value());

  // V asks about W, who has reported nothing yet: W is asked, and its
  // answer reaches V.
  EXPECT_EQ(voiceResult(*v, "getconnectioninfo clid=" + wId), "error id=0 msg=ok");
  const auto first = nextAbout(*v, "notifyconnectioninfo", wId);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(unescapedFieldOf(*first, "connection_idle_time"), "<none>") << *first;
  ASSERT_TRUE(w->waitForCommand("notifyconnectioninforequest", 10000).has_value());
  EXPECT_EQ(voiceResult(*w, "setconnectioninfo connection_ping=12"), "error id=3 msg=ok");
  const auto answered = nextAbout(*v, "notifyconnectioninfo", wId);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(unescapedFieldOf(*answered, "connection_ping").rfind("12", 0), 0u) << *answered;
  EXPECT_EQ(voiceResult(*v, "getconnectioninfo clid=" + bobId), "error id=516 msg=invalid\\sclient\\stype");

  const std::string loss =
      "connectioninfoautoupdate connection_server2client_packetloss_speech=0.5"
      " connection_server2client_packetloss_keepalive=0 connection_server2client_packetloss_control=0.25";
  EXPECT_EQ(voiceResult(*v, loss), "error id=1539 msg=parameter\\snot\\sfound");
  EXPECT_EQ(voiceResult(*v, loss + " connection_server2client_packetloss_total=nan"),
            "error id=1540 msg=convert\\serror");
  EXPECT_EQ(voiceResult(*v, loss + " connection_server2client_packetloss_total=0.125"), "error id=0 msg=ok");
}

TEST_F(ClientOperationsTest, LookupsListsAndMessages) {
  const std::string info = alice->command("clientinfo clid=" + vId + "|clid=65000");
  EXPECT_NE(info.find("client_nickname=victor"), std::string::npos) << info;
  EXPECT_NE(info.find("error id=512 msg=invalid\\sclientID"), std::string::npos) << info;
  const std::string vDb = fieldOf(info, "client_database_id");
  const std::string vUid = fieldOf(info, "client_unique_identifier");
  EXPECT_EQ(alice->command("clientgetnamefromdbid cldbid=" + vDb + "|cldbid=999999"),
            "cluid=" + vUid + " cldbid=" + vDb + " name=victor\n\rerror id=512 msg=invalid\\sclientID\n\r");
  EXPECT_EQ(alice->result("clientgetdbidfromuid cluid=x\\\\'\\sOR\\s1=1\\s--\\s"),
            "error id=512 msg=invalid\\sclientID");
  EXPECT_EQ(alice->reply("clientgetdbidfromuid cluid=" + vUid), "cluid=" + vUid + " cldbid=" + vDb);

  // Every record of the plain list holds the same five fields.
  const std::string list = alice->reply("clientlist");
  const std::regex record("clid=[0-9]+ cid=[0-9]+ client_database_id=[0-9]+ client_nickname=[^ |]+ client_type=[01]");
  size_t records = 0;
  const std::regex separator("\\|");
  for (std::sregex_token_iterator it(list.begin(), list.end(), separator, -1), end; it != end; ++it, ++records)
    EXPECT_TRUE(std::regex_match(it->str(), record)) << it->str();
  EXPECT_EQ(records, 4u) << list;
  EXPECT_EQ(alice->reply("clientfind pattern=ALI"), "clid=" + aliceId + " client_nickname=alice");
  EXPECT_EQ(alice->result("clientfind pattern=nobody"), "error id=512 msg=invalid\\sclientID");
  const std::pair<std::string, std::string> badReads[] = {
      {"clientinfo clid=x", "error id=1540 msg=convert\\serror"},
      {"clientinfo clid=" + vId + "|clid=x", "error id=1540 msg=convert\\serror"},
      {"clientfind", "error id=1539 msg=parameter\\snot\\sfound"},
      {"clientfind pattern=", "error id=1542 msg=missing\\srequired\\sparameter"},
  };
  for (const auto& [line, expected] : badReads) EXPECT_EQ(alice->result(line), expected) << line;

  EXPECT_EQ(alice->result("sendtextmessage targetmode=1 msg=hi"), "error id=1539 msg=parameter\\snot\\sfound");
  EXPECT_EQ(alice->result("sendtextmessage targetmode=3 msg=" + std::string(8193, 'x')),
            "error id=1541 msg=invalid\\sparameter\\ssize");
  ASSERT_EQ(alice->result("sendtextmessage targetmode=3 msg=hi"), kOk);
  const auto text = v->waitForCommand("notifytextmessage", 10000);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("notifytextmessage targetmode=3 msg=hi invokerid=" + aliceId + " ", 0), 0u) << *text;

  EXPECT_EQ(alice->result("clientmute clid=" + vId), "error id=256 msg=command\\snot\\sfound");
  EXPECT_EQ(alice->result("setconnectioninfo"), "error id=516 msg=invalid\\sclient\\stype");
  EXPECT_EQ(alice->result("plugincmd name=a data=b targetmode=1"), "error id=516 msg=invalid\\sclient\\stype");

  // The server only relays a whisper list; the receiving client decides.
  EXPECT_EQ(voiceResult(*v, "setwhisperlist clid=" + wId + " cidc=1 clidc=0 id=" + channelC), "error id=0 msg=ok");
  const auto whisper = w->waitForCommand("setwhisperlist", 10000);
  ASSERT_TRUE(whisper.has_value());
  EXPECT_EQ(*whisper, "setwhisperlist cidc=1 clidc=0|id=" + channelC);
  // A plugin command of a voice client reaches everyone on the server.
  EXPECT_EQ(voiceResult(*v, "plugincmd name=p data=d targetmode=1"), "error id=0 msg=ok");
  const auto plugin = w->waitForCommand("notifyplugincmd", 10000);
  ASSERT_TRUE(plugin.has_value());
  EXPECT_EQ(unescapedFieldOf(*plugin, "invokerid"), vId);
}

TEST_F(ClientOperationsTest, LoweredMaximumDisconnectsTheNewestClient) {
  ASSERT_EQ(alice->result("serveredit virtualserver_maxclients=1"), kOk);
  const auto left = nextAbout(*w, "notifyclientleftview", wId);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(unescapedFieldOf(*left, "reasonid"), "5");
  EXPECT_EQ(unescapedFieldOf(*left, "reasonmsg"), "maximum amount of clients has been reduced");
  // V, the older client, stays.
  EXPECT_NE(alice->command("clientinfo clid=" + vId).find("client_nickname=victor"), std::string::npos);
}

// A ServerQuery session is a client of the server: it changes its own
// properties, and others find and edit it by its client id.
TEST_F(ClientOperationsTest, AServerQuerySessionIsAClientOfTheServer) {
  ASSERT_EQ(alice->result("clientupdate client_nickname=alicia"), kOk);
  EXPECT_EQ(fieldOf(alice->command("whoami"), "client_nickname"), "alicia");
  const auto renamed = nextAbout(*w, "notifyclientupdated", aliceId);
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(*renamed, "notifyclientupdated clid=" + aliceId + " client_nickname=alicia");
  ASSERT_EQ(alice->result("clientupdate client_away=1 client_away_message=back\\ssoon"), kOk);
  const std::string listed = recordOf(bob->reply("clientlist -away"), "clid", aliceId);
  EXPECT_EQ(fieldOf(listed, "client_nickname"), "alicia") << listed;
  EXPECT_EQ(fieldOf(listed, "client_away"), "1") << listed;
  EXPECT_EQ(fieldOf(listed, "client_away_message"), "back\\ssoon") << listed;

  const std::pair<std::string, std::string> refused[] = {
      {"clientupdate client_nickname=bob", "error id=513 msg=nickname\\sis\\salready\\sin\\suse"},
      {"clientupdate client_nickname=victor", "error id=513 msg=nickname\\sis\\salready\\sin\\suse"},
      {"clientupdate client_nickname=ab", "error id=1541 msg=invalid\\sparameter\\ssize"},
      {"clientupdate client_talk_power=5", "error id=1538 msg=invalid\\sparameter"},
  };
  for (const auto& [command, result] : refused) EXPECT_EQ(alice->result(command), result) << command;
  EXPECT_EQ(fieldOf(alice->command("whoami"), "client_nickname"), "alicia");
  // A voice client cannot take a session's name either.
  EXPECT_EQ(voiceResult(*v, "clientupdate client_nickname=alicia"),
            "error id=513 msg=nickname\\sis\\salready\\sin\\suse");

  // Others reach the session by its id.
  ASSERT_EQ(bob->result("clientedit clid=" + aliceId + " client_description=reads\\slogs"), kOk);
  EXPECT_EQ(fieldOf(bob->command("clientinfo clid=" + aliceId), "client_description"), "reads\\slogs");
  EXPECT_EQ(bob->reply("clientgetuidfromclid clid=" + aliceId),
            "clid=" + aliceId + " cluid=serveradmin nickname=alicia myklid");
  EXPECT_EQ(voiceResult(*v, "clientgetuidfromclid clid=" + aliceId), "error id=0 msg=ok");
  const auto uid = v->waitForCommand("notifyclientuidfromclid", 10000);
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, "notifyclientuidfromclid clid=" + aliceId + " cluid=serveradmin nickname=alicia myklid");
  // Plugin commands are for voice clients: naming a session is no error,
  // and the session gets nothing.
  EXPECT_EQ(voiceResult(*v, "plugincmd name=p data=d targetmode=2 target=" + aliceId + "|target=" + wId),
            "error id=0 msg=ok");
  ASSERT_TRUE(w->waitForCommand("notifyplugincmd", 10000).has_value());
  EXPECT_EQ(voiceResult(*v, "plugincmd name=p data=d targetmode=2 target=65000"),
            "error id=512 msg=invalid\\sclientID");
}

// A session without the right to ignore bans may not take a banned name.
TEST_F(ClientOperationsTest, ASessionIsRefusedABannedName) {
  const std::string vDb = fieldOf(alice->command("clientinfo clid=" + vId), "client_database_id");
  const std::string login = alice->command("queryloginadd client_login_name=victorq cldbid=" + vDb);
  ASSERT_NE(login.find(kOk), std::string::npos) << login;
  // Guests may select a server over ServerQuery here.
  const std::string guests = fieldOf(alice->command("instanceinfo"), "serverinstance_guest_serverquery_group");
  ASSERT_EQ(alice->result("servergroupaddperm sgid=" + guests +
                          " permsid=b_virtualserver_select permvalue=1"
                          " permnegated=0 permskip=0"),
            kOk);
  QuerySession guest(server->queryPort());
  ASSERT_EQ(guest.result("login victorq " + fieldOf(login, "client_login_password")), kOk);
  ASSERT_EQ(guest.result("use sid=1 client_nickname=quiet"), kOk);
  ASSERT_NE(alice->command("banadd name=troll.* banreason=names").find("banid="), std::string::npos);
  EXPECT_EQ(guest.result("clientupdate client_nickname=trollface"),
            "error id=3330 msg=rename\\sfailed,\\snew\\sname\\sis\\sbanned");
  EXPECT_EQ(guest.result("clientupdate client_nickname=calm"), kOk);
  EXPECT_EQ(fieldOf(guest.command("whoami"), "client_nickname"), "calm");
}

// clientgetvariables and servergetvariables answer voice clients; a
// session's idle time counts from its selection and restarts with what it
// does.
TEST_F(ClientOperationsTest, VariablesOnRequestAndIdleTimes) {
  for (const std::string& command : {"clientgetvariables clid=" + vId, std::string("servergetvariables")})
    EXPECT_EQ(alice->result(command), "error id=256 msg=command\\snot\\sfound") << command;

  EXPECT_EQ(voiceResult(*v, "servergetvariables"), "error id=0 msg=ok");
  const auto serverLine = v->waitForCommand("notifyserverupdated", 10000);
  ASSERT_TRUE(serverLine.has_value());
  EXPECT_EQ(unescapedFieldOf(*serverLine, "virtualserver_queryclientsonline"), "2") << *serverLine;
  EXPECT_NE(unescapedFieldOf(*serverLine, "virtualserver_uptime"), "<none>") << *serverLine;

  const struct {
    std::string target;
    std::string result;
  } requests[] = {
      {wId, "error id=0 msg=ok"},
      {aliceId, "error id=0 msg=ok"},
      {"65000", "error id=512 msg=invalid\\sclientID"},
  };
  for (const auto& request : requests) {
    EXPECT_EQ(voiceResult(*v, "clientgetvariables clid=" + request.target), request.result) << request.target;
    if (request.result != "error id=0 msg=ok") continue;
    const auto line = nextAbout(*v, "notifyclientupdated", request.target);
    ASSERT_TRUE(line.has_value()) << request.target;
    EXPECT_NE(unescapedFieldOf(*line, "client_created"), "<none>") << *line;
    EXPECT_NE(unescapedFieldOf(*line, "client_totalconnections"), "<none>") << *line;
  }

  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const auto selected = Clock::now();
  auto carol = adminSessionAs("carol");
  const std::string carolId = fieldOf(carol->command("whoami"), "client_id");
  const auto idle = [&] {
    const std::string value = fieldOf(alice->command("clientinfo clid=" + carolId), "client_idle_time");
    return value == "<none>" ? -1LL : std::stoll(value);
  };
  const long long first = idle();
  EXPECT_GE(first, 0);
  EXPECT_LE(first, since(selected));
  ASSERT_TRUE(ServerProcess::waitFor([&] { return idle() >= 200; }));
  const auto updated = Clock::now();
  ASSERT_EQ(carol->result("clientupdate client_away=1"), kOk);
  const long long afterUpdate = idle();
  EXPECT_LE(afterUpdate, since(updated));
}

// clientsetserverquerylogin gives the invoker's own entry a login with a new
// password each time; the name must not be another login's.
TEST_F(ClientOperationsTest, AClientSetsItsOwnQueryLogin) {
  const std::string guest = voiceResult(*v, "clientsetserverquerylogin client_login_name=vic");
  EXPECT_EQ(guest.rfind("error id=2568 msg=insufficient\\sclient\\spermissions", 0), 0u) << guest;
  QuerySession root(server->queryPort());
  ASSERT_EQ(root.result(std::string("login serveradmin ") + kAdminPassword), kOk);
  ASSERT_NE(root.command("queryloginadd client_login_name=taken").find(kOk), std::string::npos);
  const std::pair<std::string, std::string> refused[] = {
      {"clientsetserverquerylogin client_login_name=taken", "error id=1282 msg=database\\sduplicate\\sentry"},
      {"clientsetserverquerylogin client_login_name=", "error id=1541 msg=invalid\\sparameter\\ssize"},
      {"clientsetserverquerylogin", "error id=1539 msg=parameter\\snot\\sfound"},
  };
  for (const auto& [command, result] : refused) EXPECT_EQ(root.result(command), result) << command;

  const std::string first = root.reply("clientsetserverquerylogin client_login_name=root");
  const std::string password = fieldOf(first, "client_login_password");
  EXPECT_EQ(first, "client_login_password=" + password);
  EXPECT_EQ(password.size(), 8u);
  const std::string again =
      fieldOf(root.reply("clientsetserverquerylogin client_login_name=root"), "client_login_password");
  EXPECT_EQ(again.size(), 8u);
  EXPECT_NE(again, password);
  QuerySession check(server->queryPort());
  EXPECT_EQ(check.result(std::string("login serveradmin ") + kAdminPassword),
            "error id=520 msg=invalid\\sloginname\\sor\\spassword");
  EXPECT_EQ(check.result("login root " + password), "error id=520 msg=invalid\\sloginname\\sor\\spassword");
  EXPECT_EQ(check.result("login root " + again), kOk);
}

// A voice client that says it leaves is gone at once; the others see its
// reason (8 whenever "reasonid" is given, whatever its value) and its
// message cut to 80 code points. Without "reasonid" the reason is 0 and the
// message is not read.
TEST_F(ClientOperationsTest, AClientThatLeavesIsGoneAtOnceWithItsReason) {
  ASSERT_EQ(bob->result("servernotifyregister event=server"), kOk);
  const std::string longMessage = std::string(70, 'a') + std::string(30, 'b');
  v->sendCommand("clientdisconnect reasonid=1 reasonmsg=" + escapeCommandString(longMessage));
  const auto left = nextAbout(*w, "notifyclientleftview", vId);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(unescapedFieldOf(*left, "reasonid"), "8");
  EXPECT_EQ(unescapedFieldOf(*left, "reasonmsg"), longMessage.substr(0, 80));
  EXPECT_EQ(alice->result("clientinfo clid=" + vId), "error id=512 msg=invalid\\sclientID");

  w->sendCommand("clientdisconnect reasonmsg=ignored");
  EXPECT_TRUE(bob->sees("notifyclientleftview cfid=" + defaultChannel + " ctid=0 clid=" + wId)) << bob->drain();
  EXPECT_EQ(alice->result("clientinfo clid=" + wId), "error id=512 msg=invalid\\sclientID");
}

// Text messages reach the ServerQuery sessions that asked for them: a
// channel message the sessions sitting in the channel that registered for
// "textchannel", a server message every session registered for
// "textserver"; whoever sends them, a voice client or a session.
TEST_F(ClientOperationsTest, TextMessagesReachTheSessionsRegisteredForThem) {
  const struct {
    std::string name;
    std::vector<std::string> events;
    bool elsewhere;  // sits in another channel than the senders
    bool hearsChannel;
    bool hearsServer;
  } listeners[] = {
      {"both", {"textchannel", "textserver"}, false, true, true},
      {"chanonly", {"textchannel"}, false, true, false},
      {"servonly", {"textserver"}, false, false, true},
      {"faraway", {"textchannel", "textserver"}, true, false, true},
      {"private", {"textprivate"}, false, false, false},
      {"watcher", {"server", "channel id=0"}, false, false, false},
      {"deaf", {}, false, false, false},
  };
  std::vector<std::unique_ptr<QuerySession>> sessions;
  for (const auto& listener : listeners) {
    sessions.push_back(adminSessionAs(listener.name));
    for (const std::string& event : listener.events)
      ASSERT_EQ(sessions.back()->result("servernotifyregister event=" + event), kOk) << listener.name;
    if (listener.elsewhere) {
      const std::string id = fieldOf(sessions.back()->command("whoami"), "client_id");
      ASSERT_EQ(alice->result("clientmove cid=" + channelC + " clid=" + id), kOk);
    }
  }
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> send;
    std::string id;
  } senders[] = {
      {"voice", [&](const std::string& line) { return voiceResult(*v, line); }, vId},
      {"session", [&](const std::string& line) { return alice->result(line); }, aliceId},
  };
  for (const auto& sender : senders) {
    const std::string toChannel =
        "notifytextmessage targetmode=2 msg=" + sender.name + "\\sto\\schannel invokerid=" + sender.id + " ";
    const std::string toServer =
        "notifytextmessage targetmode=3 msg=" + sender.name + "\\sto\\sserver invokerid=" + sender.id + " ";
    ASSERT_EQ(sender.send("sendtextmessage targetmode=2 target=0 msg=" + sender.name + "\\sto\\schannel"), kOk);
    ASSERT_EQ(sender.send("sendtextmessage targetmode=3 target=0 msg=" + sender.name + "\\sto\\sserver"), kOk);
    // The messages were handed out before the answer; what a session
    // receives arrives before the answer to its next command.
    for (size_t i = 0; i < sessions.size(); ++i) {
      const std::string seen = sessions[i]->command("whoami");
      EXPECT_EQ(seen.find(toChannel) != std::string::npos, listeners[i].hearsChannel)
          << sender.name << " -> " << listeners[i].name << ": " << seen;
      EXPECT_EQ(seen.find(toServer) != std::string::npos, listeners[i].hearsServer)
          << sender.name << " -> " << listeners[i].name << ": " << seen;
    }
    // The voice clients in the channel hear both.
    ASSERT_TRUE(nextWith(*w, "notifytextmessage", "msg", sender.name + " to channel")) << sender.name;
    ASSERT_TRUE(nextWith(*w, "notifytextmessage", "msg", sender.name + " to server")) << sender.name;
  }
}

// A voice client that leaves is announced, once, to the sessions registered
// for server events and to those registered for channel events of every
// channel or of the channel it left; a session watching another channel
// hears nothing of it.
TEST_F(ClientOperationsTest, SessionsWatchingTheChannelSeeAVoiceClientLeave) {
  const struct {
    std::string name;
    std::vector<std::string> events;
    size_t announcements;
  } listeners[] = {
      {"server", {"server"}, 1},
      {"everychannel", {"channel id=0"}, 1},
      {"thischannel", {"channel id=" + defaultChannel}, 1},
      {"otherchannel", {"channel id=" + channelC}, 0},
      {"serverandchannel", {"server", "channel id=" + defaultChannel}, 1},
      {"textonly", {"textchannel", "textserver"}, 0},
  };
  std::vector<std::unique_ptr<QuerySession>> sessions;
  for (const auto& listener : listeners) {
    sessions.push_back(adminSessionAs(listener.name));
    for (const std::string& event : listener.events)
      ASSERT_EQ(sessions.back()->result("servernotifyregister event=" + event), kOk) << listener.name;
  }
  v->sendCommand("clientdisconnect");
  ASSERT_TRUE(nextAbout(*w, "notifyclientleftview", vId));
  const std::string left = "notifyclientleftview cfid=" + defaultChannel + " ctid=0 clid=" + vId + "\n\r";
  // The leave was handed out before W heard of it; the next answer of each
  // session comes after it.
  for (size_t i = 0; i < sessions.size(); ++i) {
    const std::string seen = sessions[i]->command("whoami");
    size_t count = 0;
    for (size_t at = seen.find(left); at != std::string::npos; at = seen.find(left, at + 1)) ++count;
    EXPECT_EQ(count, listeners[i].announcements) << listeners[i].name << ": " << seen;
  }
}

}  // namespace
