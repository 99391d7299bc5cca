// End-to-end: a voice client in a server's "Server Admin" group (the holder
// of the key servercreate printed) sends the commands that stop, reset,
// replace or leave the server or the connection it stands on, each with and
// without a return code. The process lives through every one of them:
// afterwards a voice client of another server and a ServerQuery session
// still get their answers, the target is in the state the command leaves it
// in, and a client that stayed gets its answer.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query_answer.h"
#include "query_line.h"
#include "support/free_port.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ProtocolClient;
using query_answer::fieldOf;
using query_answer::unescapedFieldOf;

const std::string kOk = "error id=0 msg=ok";

// What a row's command does to its invoker.
enum class Invoker {
  stays,  // still online on the target; it gets its answer
  goes,   // off the target (the server stopped, or its connection ended)
};

struct Row {
  std::string line;     // {SID}, {SELF}, {CID}, {PORT} and {SNAPSHOT} are filled in
  Invoker invoker;      //
  std::string answer;   // the error id the invoker gets when it stays
  bool targetOnline;    // the target server runs afterwards
  std::string prepare;  // a command the invoker sends first, when not empty
};

const Row kRows[] = {
    {"serverstop sid={SID}", Invoker::goes, "", false, ""},
    {"serverstop sid={SID} reasonmsg=closing\\stime", Invoker::goes, "", false, ""},
    {"clientkick clid={SELF} reasonid=5 reasonmsg=bye", Invoker::goes, "", true, ""},
    {"clientkick clid={SELF} reasonid=4", Invoker::stays, "0", true, "clientmove clid={SELF} cid={CID}"},
    {"clientmove clid={SELF} cid={CID}", Invoker::stays, "0", true, ""},
    {"channeldelete cid={CID} force=1", Invoker::stays, "0", true, "clientmove clid={SELF} cid={CID}"},
    {"banclient clid={SELF} time=60", Invoker::goes, "", true, ""},
    {"clientdisconnect reasonmsg=bye", Invoker::goes, "", true, ""},
    {"serveredit virtualserver_port={PORT}", Invoker::stays, "0", true, ""},
    {"permreset", Invoker::stays, "516", true, ""},
    {"serversnapshotdeploy {SNAPSHOT}", Invoker::stays, "516", true, ""},
    {"serverprocessstop reasonmsg=all\\sgone", Invoker::stays, "2568", true, ""},
    {"serverdelete sid={SID}", Invoker::stays, "2568", true, ""},
    {"serverstart sid={SID}", Invoker::stays, "1035", true, ""},
    {"dummy_connectionlost", Invoker::stays, "256", true, ""},
};

class InvokerGone : public VoiceServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    admin = adminSession<QueryLine>("use sid=1 client_nickname=admin");
    bystander = joinAs("127.0.0.2", "bystander");
    ASSERT_TRUE(bystander);
  }
  void TearDown() override {
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  // A new server with its voice port open, and the holder of its key joined.
  struct Target {
    std::string sid;
    uint16_t port = 0;
    std::unique_ptr<ProtocolClient> owner;
    std::unique_ptr<QueryLine> query;  // serveradmin on the target
  };

  void makeTarget(Target& target, int number) {
    target.port = freeLoopbackPort(SOCK_DGRAM);
    const std::string created = admin->command("servercreate virtualserver_name=Tenant\\s" + std::to_string(number) +
                                               " virtualserver_port=" + std::to_string(target.port));
    ASSERT_EQ(query_answer::resultLine(created), kOkLine) << created;
    const std::string record = query_answer::firstLine(created);
    target.sid = unescapedFieldOf(record, "sid");
    const std::string token = unescapedFieldOf(record, "token");
    const std::string listening = "listening on 127.0.0.1:" + std::to_string(target.port);
    ASSERT_TRUE(ServerProcess::waitFor([&] { return !serverLogLines(dir.path(), listening).empty(); }))
        << serverLogs(dir.path());
    target.query = adminSession<QueryLine>("use sid=" + target.sid + " client_nickname=tenant\\sadmin");
    ASSERT_EQ(target.query->command("serveredit virtualserver_antiflood_points_needed_command_block=100000"), kOkLine);

    protocol_test::ClientInitFields fields;
    fields.nickname = "owner";
    fields.token = token;
    target.owner = joinVoiceClient("127.0.0." + std::to_string(10 + number), target.port, key, fields);
    ASSERT_TRUE(target.owner);
    const std::string groups =
        target.query->command("servergroupsbyclientid cldbid=" + clientField(target, "client_database_id"));
    std::string adminGroup;
    for (const std::string& record : query_answer::recordsOf(groups))
      if (fieldOf(record, "name") == "Server\\sAdmin") adminGroup = record;
    ASSERT_FALSE(adminGroup.empty()) << groups;
    // The port is the hoster's to give; here the tenant's admin may move it.
    ASSERT_EQ(target.query->command("servergroupaddperm sgid=" + fieldOf(adminGroup, "sgid") +
                                    " permsid=b_virtualserver_modify_port permvalue=1 permnegated=0 permskip=0"),
              kOkLine);
  }

  std::string clientField(Target& target, const std::string& name) {
    return fieldOf(target.query->command("clientinfo clid=" + std::to_string(target.owner->clientId())), name);
  }

  std::string filled(const std::string& line, Target& target, const std::string& channel) {
    std::string text = line;
    const auto fill = [&](const std::string& mark, const std::function<std::string()>& value) {
      const size_t at = text.find(mark);
      if (at != std::string::npos) text.replace(at, mark.size(), value());
    };
    fill("{SID}", [&] { return target.sid; });
    fill("{SELF}", [&] { return std::to_string(target.owner->clientId()); });
    fill("{CID}", [&] { return channel; });
    fill("{PORT}", [] { return std::to_string(freeLoopbackPort(SOCK_DGRAM)); });
    fill("{SNAPSHOT}", [&] { return query_answer::dataOf(target.query->command("serversnapshotcreate")); });
    return text;
  }

  // The error id of the invoker's answer to `line` (the return code checked
  // and taken out), waiting for one only where one must come.
  static std::string answerTo(ProtocolClient& client, const std::string& line, bool withReturnCode) {
    client.sendCommand(withReturnCode ? line + " return_code=rc" : line);
    const std::optional<std::string> answer = client.waitForCommand("error ", 10000);
    if (!answer) return "<no answer>";
    if (withReturnCode && fieldOf(*answer, "return_code") != "rc") return "<without its return code: " + *answer + ">";
    return fieldOf(*answer, "id");
  }

  std::string statusOf(const std::string& sid) {
    return fieldOf(query_answer::recordOf(admin->command("serverlist"), "virtualserver_id", sid),
                   "virtualserver_status");
  }

  std::unique_ptr<QueryLine> admin;
  std::unique_ptr<ProtocolClient> bystander;  // on server 1
};

TEST_F(InvokerGone, TheProcessOutlivesWhatAServerAdminDoesToItsOwnServerAndConnection) {
  int number = 0;
  for (const Row& row : kRows) {
    for (const bool withReturnCode : {true, false}) {
      SCOPED_TRACE(row.line + (withReturnCode ? " with a return code" : " without a return code"));
      Target target;
      ASSERT_NO_FATAL_FAILURE(makeTarget(target, ++number));
      const std::string made = target.query->command("channelcreate channel_name=side channel_flag_permanent=1");
      ASSERT_EQ(query_answer::resultLine(made), kOkLine) << made;
      const std::string channel = fieldOf(made, "cid");
      ASSERT_EQ(
          target.query->command("channeladdperm cid=" + channel + " permsid=i_channel_needed_delete_power permvalue=0"),
          kOkLine);
      if (!row.prepare.empty()) {
        ASSERT_EQ(answerTo(*target.owner, filled(row.prepare, target, channel), true), "0") << row.prepare;
      }

      const std::string line = filled(row.line, target, channel);
      if (row.invoker == Invoker::stays && (withReturnCode || row.answer != "0")) {
        EXPECT_EQ(answerTo(*target.owner, line, withReturnCode), row.answer);
      } else {
        target.owner->sendCommand(withReturnCode ? line + " return_code=rc" : line);
      }

      // The process, another server's voice client and a ServerQuery
      // session all answer.
      EXPECT_EQ(admin->command("whoami").rfind("virtualserver_status=online ", 0), 0u);
      EXPECT_EQ(voiceResult(*bystander, "clientlist"), kOk);
      ASSERT_TRUE(ServerProcess::waitFor([&] { return (statusOf(target.sid) == "online") == row.targetOnline; }))
          << statusOf(target.sid);
      if (row.targetOnline) {
        const std::string self = std::to_string(target.owner->clientId());
        const bool stays = row.invoker == Invoker::stays;
        EXPECT_TRUE(ServerProcess::waitFor([&] {
          return query_answer::recordOf(target.query->command("clientlist"), "clid", self).empty() != stays;
        })) << target.query->command("clientlist");
        EXPECT_EQ(target.query->command("serverstop sid=" + target.sid), kOkLine);
      }
    }
  }
  EXPECT_EQ(server->sanitizerReports(), "");
}

// A voice client that may stop the whole process (here any client may: the
// ServerQuery guest group, whose rights it has at instance level, holds the
// right) stops it as a ServerQuery session would: it is answered, every
// client is told the reason, and the process ends cleanly.
TEST_F(InvokerGone, AVoiceClientAllowedToStopTheProcessStopsItCleanly) {
  const std::string guestGroup = fieldOf(admin->command("instanceinfo"), "serverinstance_guest_serverquery_group");
  ASSERT_EQ(admin->command("servergroupaddperm sgid=" + guestGroup +
                           " permsid=b_serverinstance_stop permvalue=1 permnegated=0 permskip=0"),
            kOkLine);
  EXPECT_EQ(answerTo(*bystander, "serverprocessstop reasonmsg=maintenance", true), "0");
  const std::optional<std::string> left = bystander->waitForCommand("notifyclientleftview", 10000);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(fieldOf(*left, "reasonmsg"), "maintenance");
  EXPECT_EQ(server->waitForExitCode(), 0) << server->err();
  EXPECT_EQ(server->sanitizerReports(), "");
  server.reset();
}

}  // namespace
