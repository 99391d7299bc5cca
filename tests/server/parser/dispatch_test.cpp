/*
 * Drives the dispatcher of ServerParser from the command line to the reply. Tests install a
 * handler for a word the table knows, send a line as a query or a voice invoker, and read the last
 * reply recorded for it. The result code a handler returns decides on that reply, together with
 * the kind of invoker, the return code it gave and whether it is still there. Size limit, word
 * parsing and the gate for connections without a client id act before a handler is reached. The
 * last tests cover what the parser prepares itself: the guest group and the permission lists.
 */
#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "common/recording_log_sink.h"
#include "server/parser/serverparser_fixture.h"

namespace {

// The table is fixed: a handler can be set only for a word it already holds. A cost of 0 does not
// tell whether a word is known, since clientdisconnect is registered with cost 0 and the unknown
// foo gives 0 as well.
TEST_F(ServerParserTest, TableHoldsEveryWordWithItsFloodCost) {
  EXPECT_EQ(parser->commandCount(), 172u);
  struct Case {
    const char* word;
    uint32_t category;
    int32_t cost;
  };
  const Case cases[] = {
      {"clientdisconnect", 0, 0}, {"clientlist", 0, 5},      {"clientmove", 0, 10}, {"sendtextmessage", 0, 15},
      {"messageget", 0, 20},      {"banclient", 0, 25},      {"gm", 0, 50},         {"plugincmd", 2, 5},
      {"tokenadd", 0, 5},         {"privilegekeyadd", 0, 5}, {"foo", 0, 0},         {"clientinit", 0, 0},
  };
  for (const Case& c : cases) {
    const FloodCost flood = parser->floodCostOf(c.word);
    EXPECT_EQ(flood.category, c.category) << c.word;
    EXPECT_EQ(flood.cost, c.cost) << c.word;
  }
  // Login is handled before commands reach the parser, so clientinit has no entry here.
  EXPECT_FALSE(parser->hasCommand("clientinit"));
  EXPECT_FALSE(parser->setCommandHandler("foo", nullptr));
}

TEST_F(ServerParserTest, ResultLinesOfDispatchedCommands) {
  send(query, "foo");
  EXPECT_EQ(lastLine(query), "error id=256 msg=command\\snot\\sfound");
  send(query, "clientlist");  // registered, handler not there yet
  EXPECT_EQ(lastLine(query), "error id=2 msg=not\\simplemented");

  answerWith("version", ERROR_ok);
  send(query, "version");
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");

  // A voice client's success is silent unless it asked with a return code.
  send(voice, "version", 5, 0, false);
  EXPECT_TRUE(voice.sent.empty());
  send(voice, "version return_code=7", 5, 0, false);
  EXPECT_EQ(lastLine(voice), "error id=0 msg=ok return_code=7");

  // ERROR_ok_4 suppresses the line altogether, even for a query invoker with a return code.
  answerWith("quit", ERROR_ok_4);
  query.clear();
  send(query, "quit return_code=1");
  EXPECT_TRUE(query.sent.empty());

  // A command that sends its closing line itself, success or not, gets
  // none from the dispatcher, whoever asked and with what return code.
  for (const ResultCode code : {ResultCode(ERROR_ok), ResultCode(ERROR_rename_failed_new_name_is_banned)}) {
    ASSERT_TRUE(parser->setCommandHandler(
        "clientupdate", [code](ServerParser&, ParameterParser&, CommandInvoker&, TransmissionReceiveBase&, uint64_t,
                               CommandReply&) { return ResultCode::answered(code); }));
    query.clear();
    voice.clear();
    send(query, "clientupdate return_code=1");
    send(voice, "clientupdate return_code=1", 5, 0, false);
    EXPECT_TRUE(query.sent.empty()) << code.code();
    EXPECT_TRUE(voice.sent.empty()) << code.code();
  }

  // Empty and blank lines are dropped.
  send(query, " \r\n");
  EXPECT_TRUE(query.sent.empty());
}

// A refusal can name its permission in two ways: through the CommandReply argument, or in the
// ResultCode made by refusal(). Asking for a permission does not name it, so the reply does not
// depend on which check came last.
TEST_F(ServerParserTest, FailedPermissionIsTheOneTheRefusalNames) {
  auto server = addServer(1);
  server->addClient(5, {50, "uid5", 1, false});
  // Named by the handler in its reply.
  ASSERT_TRUE(parser->setCommandHandler("clientkick", [](ServerParser&, ParameterParser&, CommandInvoker&,
                                                         TransmissionReceiveBase&, uint64_t, CommandReply& failed) {
    failed.failedPermission = 77;
    return ERROR_insufficient_client_permissions;
  }));
  // Named by the refusal it returns, whatever was asked after the check.
  ASSERT_TRUE(
      parser->setCommandHandler("clientpoke", [](ServerParser& p, ParameterParser&, CommandInvoker& invoker,
                                                 TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
        auto srv = p.manager().getServer(serverId);
        p.invokerPermission(srv.get(), invoker, receive, 133);
        // The refusal is made before permission 21 is asked, and the reply must still say 133. A
        // dispatcher that reported the latest permission asked would say 21.
        const ResultCode refused = ResultCode::refusal(133);
        p.invokerPermission(srv.get(), invoker, receive, 21);
        return refused;
      }));
  send(query, "clientkick return_code=r", 5, 1);
  EXPECT_EQ(lastLine(query), "error id=2568 msg=insufficient\\sclient\\spermissions return_code=r failed_permid=77");
  send(query, "clientpoke", 5, 1);
  EXPECT_EQ(lastLine(query), "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=133");
  // The same refusal without a client id and with server id 0: the named permission depends on
  // neither.
  send(query, "clientpoke", 0, 0);
  EXPECT_EQ(lastLine(query), "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=133");
  // A refusal that names nothing is a fault of its handler: the line keeps
  // its form with 0, and the log says which command forgot it, however many
  // permissions it asked.
  ASSERT_TRUE(parser->setCommandHandler("clientedit", [](ServerParser& p, ParameterParser&, CommandInvoker& invoker,
                                                         TransmissionReceiveBase& receive, uint64_t, CommandReply&) {
    p.invokerPermission(nullptr, invoker, receive, 21);
    return ERROR_insufficient_client_permissions;
  }));
  // The sink is created right before the command, so the count of one below covers this command
  // only.
  RecordingLogSink log;
  send(query, "clientedit", 5, 1);
  EXPECT_EQ(lastLine(query), "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=0");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "refusal of \"clientedit\" names no permission");
  EXPECT_EQ(log.lines[0].level, LOG_WARNING);
  EXPECT_EQ(log.lines[0].channel, "ServerParser");
  EXPECT_EQ(log.lines[0].serverId, 1u);
  // Other codes name no permission and log nothing.
  answerWith("clientmove", ERROR_invalid_parameter);
  send(query, "clientmove", 5, 1);
  EXPECT_EQ(lastLine(query), "error id=1538 msg=invalid\\sparameter");
  EXPECT_EQ(log.lines.size(), 1u);
}

// A voice command whose invoker went away while it ran is not answered, with
// a return code or an error as much as without: the invoker left, or its
// server let go of the packet handler the command came through (it stopped
// or was replaced), after which that handler's commands are dropped unread.
// Other invokers are answered as before.
TEST_F(ServerParserTest, AVoiceCommandWhoseInvokerWentAwayIsNotAnswered) {
  auto server = addServer(1);
  // The server now names voice as its packet handler. Whether a voice command is still answered
  // depends on this link as well as on the client being there.
  server->setPacketHandler(&voice);
  for (uint16_t id : {5, 6, 7, 8}) {
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(id, {id, "uid" + std::to_string(id), 1, false});
  }
  answerWith("version", ERROR_ok);
  // Builds a handler that removes its own invoker and then returns the given code, so the
  // dispatcher finds the client gone when it comes to the reply.
  const auto leaves = [&](uint32_t code) {
    return [&server, code](ServerParser&, ParameterParser&, CommandInvoker& invoker, TransmissionReceiveBase&, uint64_t,
                           CommandReply&) -> ResultCode {
      VirtualServerBase::ServerLock lock(*server);
      server->removeClient(invoker.clientId);
      return code;
    };
  };
  ASSERT_TRUE(parser->setCommandHandler("clientkick", leaves(ERROR_ok)));
  ASSERT_TRUE(parser->setCommandHandler("clientdisconnect", leaves(ERROR_invalid_parameter)));
  ASSERT_TRUE(parser->setCommandHandler("serverstop",
                                        [&server](ServerParser&, ParameterParser&, CommandInvoker&,
                                                  TransmissionReceiveBase&, uint64_t, CommandReply&) -> ResultCode {
                                          server->setPacketHandler(nullptr);
                                          return ERROR_ok;
                                        }));
  struct Case {
    std::string line;
    uint16_t clientId;
    std::string answer;  // "<none>" for no answer at all
  };
  // The order of the rows matters, as each one changes the server for the next. Clients 5 and 6
  // remove themselves, client 7 is still answered after that, and then its serverstop takes the
  // packet handler away. Client 8 is still on the server in the last row, but its command came
  // through a handler the server no longer has.
  const Case cases[] = {
      {"version return_code=1", 5, "error id=0 msg=ok return_code=1"},
      {"clientkick return_code=2", 5, "<none>"},
      {"clientdisconnect", 6, "<none>"},
      {"version return_code=3", 7, "error id=0 msg=ok return_code=3"},
      {"serverstop return_code=4", 7, "<none>"},
      {"version return_code=5", 8, "<none>"},
  };
  for (const Case& c : cases) {
    voice.clear();
    send(voice, c.line, c.clientId, 1, false);
    EXPECT_EQ(lastLine(voice), c.answer) << c.line;
  }
  // A query does not depend on the server's packet handler and gets its answer even after
  // serverstop.
  send(query, "version", 0, 1);
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");
}

// The limit is 9216 bytes with the header counted, and some words are exempt from it. It is
// checked before the word is looked up: foo at 9217 bytes gets the size error and not "command not
// found".
TEST_F(ServerParserTest, SizeLimitSparesSnapshotDeployAndPermissionEdits) {
  answerWith("clientlist", ERROR_ok);
  answerWith("servergroupautoaddperm", ERROR_ok);
  answerWith("serversnapshotdeploy", ERROR_ok);
  answerWith("channelclientdelperm", ERROR_ok);
  const std::string tooLong = "error id=1541 msg=invalid\\sparameter\\ssize";
  struct Case {
    std::string word;
    size_t packetSize;
    std::string line;
  };
  const Case cases[] = {
      {"clientlist", 9216, "error id=0 msg=ok"},
      {"clientlist", 9217, tooLong},
      {"servergroupautoaddperm", 9217, "error id=0 msg=ok"},
      {"serversnapshotdeploy", 20000, "error id=0 msg=ok"},
      {"channelclientdelperm", 9217, "error id=0 msg=ok"},
      {"foo", 9217, tooLong},
  };
  for (const Case& c : cases) {
    // The header is part of the packet size but not of the text. For clientlist, " x=" brings the
    // text to 13 characters and the rest is filled with 'a' until text and header together reach
    // packetSize.
    const size_t textSize = c.packetSize - ServerParser::kCommandHeaderSize;
    std::string text = c.word + " x=";
    text.append(textSize - text.size(), 'a');
    send(query, text);
    EXPECT_EQ(lastLine(query), c.line) << c.word << " " << c.packetSize;
  }
}

// The word ends at a blank or a pipe, not at an equals sign. The escaped form turns into "client
// list", a single word with a space in it, which the table does not have. Blanks before the word
// are skipped.
TEST_F(ServerParserTest, CommandWordIsUnescapedBeforeTheLookup) {
  answerWith("clientlist", ERROR_ok);
  send(query, "client\\slist");
  EXPECT_EQ(lastLine(query), "error id=256 msg=command\\snot\\sfound");
  send(query, "clientlist=");  // the whole first token is the word
  EXPECT_EQ(lastLine(query), "error id=256 msg=command\\snot\\sfound");
  send(query, "  clientlist|");
  EXPECT_EQ(lastLine(query), "error id=0 msg=ok");
}

// As long as a voice connection has no client id, ordinary commands are dropped without a reply.
// The handshake words get through the gate, but that does not make them known: clientinit is still
// missing from the table and is answered with "command not found".
TEST_F(ServerParserTest, VoiceConnectionWithoutClientIdOnlyPassesHandshakeWords) {
  bool reached = false;
  ASSERT_TRUE(parser->setCommandHandler(
      "dummy_connectfailed",
      [&reached](ServerParser&, ParameterParser&, CommandInvoker&, TransmissionReceiveBase&, uint64_t, CommandReply&) {
        reached = true;
        return ERROR_ok;
      }));
  send(voice, "clientlist", 0, 0, false);
  EXPECT_TRUE(voice.sent.empty());
  send(voice, "dummy_connectfailed", 0, 0, false);
  EXPECT_TRUE(reached);
  send(voice, "clientinit client_nickname=a", 0, 0, false);
  ASSERT_EQ(voice.sent.size(), 1u);
  EXPECT_EQ(voice.sent[0].text, "error id=256 msg=command\\snot\\sfound");
  // With no client id to address, the reply goes to the peer address.
  EXPECT_TRUE(voice.sent[0].hasPeer);
  // A query session without a client id is not gated.
  send(query, "clientlist");
  EXPECT_EQ(lastLine(query), "error id=2 msg=not\\simplemented");
}

TEST_F(ServerParserTest, GuestGroupZeroFallsBackToOne) {
  MultiPurposeSingleton::instance().instanceProperties().setVariableAsUInt64(
      instance_prop::serverinstance_guest_serverquery_group, 0);
  // The constructor reads the property and writes the warning, so both the value and the sink must
  // be in place before the second parser is built.
  RecordingLogSink log;
  ServerParser second(manager);
  EXPECT_EQ(second.guestQueryGroup(), 1u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, "guest server group can't be 0, defaulting back to 1");
  EXPECT_EQ(log.lines[0].level, LOG_WARNING);
  EXPECT_EQ(log.lines[0].channel, "ServerParser");
}

TEST_F(ServerParserTest, PermissionListsAreBuiltOnce) {
  const std::string& notify = parser->permissionListNotify();
  // The notify form starts with the end index of each group, followed by the permissions
  // themselves.
  EXPECT_EQ(notify.rfind("notifypermissionlist group_id_end=0|group_id_end=6|", 0), 0u);
  // Two groups in a row end at 23, so the second one adds no permissions. It must stay in the list
  // all the same, or the groups after it would move up by one.
  EXPECT_NE(notify.find("|group_id_end=23|group_id_end=23|"), std::string::npos);
  EXPECT_NE(notify.find("group_id_end=248|permname=b_"), std::string::npos);
  EXPECT_NE(notify.back(), '|');
  // Both forms share one text; the notify form only has the command word in front.
  EXPECT_EQ(parser->permissionListGrouped(), notify.substr(std::string("notifypermissionlist ").size()));

  const std::string& byId = parser->permissionListById();
  EXPECT_EQ(byId.rfind("permid=1 permname=", 0), 0u);
  // A grant has no description: its record ends in the bare key.
  EXPECT_NE(byId.find("|permid=32769 permname=i_needed_modify_power_"), std::string::npos);
  EXPECT_EQ(byId.substr(byId.size() - 9), " permdesc");
  // The pipe separates records and does not end them, so there is one record more than there are
  // pipes.
  size_t records = 1;
  for (char c : byId) records += c == '|';
  // 496 is twice 248, the last group end above: one record for each permission and one for its
  // grant.
  EXPECT_EQ(records, 496u);
}

}  // namespace
