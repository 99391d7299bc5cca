// End-to-end, what the default permission set gives the people of a new
// virtual server, as one table of (who, action, expected answer) run three
// times: right after servercreate, after the ServerAdmin token's holder lost
// its connection and came back, and after a restart of the whole server.
// The token's holder stays administrator, a guest may join, talk and connect
// twice under one identity but not change the server, and a session that has
// not logged in may do nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query_answer.h"
#include "query_line.h"
#include "support/protocol_client_voice.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ProtocolClient;
using protocol_test::VoiceClient;

using query_answer::unescapedFieldOf;

// "0" for an ok, else the error id, of a ServerQuery answer or of a voice
// client's answer line.
std::string answerId(const std::string& answer) {
  const size_t at = answer.rfind("error id=");
  if (at == std::string::npos) return "no answer: " + answer;
  std::string line = answer.substr(at);
  line = line.substr(0, line.find('\n'));
  return unescapedFieldOf(line, "id");
}

enum class Who { anonymousQuery, serverAdminQuery, guestVoice, tokenHolderVoice };

const char* whoName(Who who) {
  switch (who) {
    case Who::anonymousQuery:
      return "a ServerQuery session without login";
    case Who::serverAdminQuery:
      return "serveradmin over ServerQuery";
    case Who::guestVoice:
      return "a guest voice client";
    case Who::tokenHolderVoice:
      return "the ServerAdmin token's holder";
  }
  return "?";
}

struct Row {
  Who who;
  std::string action;    // a command, or one of the voice actions below
  std::string expected;  // "0" for ok, an error id, or what the action says
};

// Voice actions: "talk" (expected "heard": the token's holder in the same
// channel hears it), "connect again" (expected "joined" or the error id of
// the refusal: one more connection under the same identity).
const Row kTable[] = {
    {Who::anonymousQuery, "serverlist", "2568"},
    {Who::anonymousQuery, "use 2", "2568"},
    {Who::serverAdminQuery, "serverlist", "0"},
    {Who::serverAdminQuery, "use 2", "0"},
    {Who::serverAdminQuery, "serveredit virtualserver_name=Renamed\\sby\\sserveradmin", "0"},
    {Who::tokenHolderVoice, "serveredit virtualserver_name=Renamed\\sby\\sits\\sadmin", "0"},
    {Who::tokenHolderVoice, "serveredit virtualserver_maxclients=40", "0"},
    {Who::guestVoice, "serveredit virtualserver_name=x", "2568"},
    {Who::guestVoice, "serveredit virtualserver_maxclients=1", "2568"},
    {Who::guestVoice, "talk", "heard"},
    {Who::guestVoice, "connect again", "joined"},
    {Who::guestVoice, "connect again", "521"},
};

class DefaultRights : public VoiceServerTest {
 protected:
  // Waits until the new virtual server listens on its voice port (once more
  // than `before` times): a datagram sent before that is lost.
  void waitForVoicePort(size_t before) {
    ASSERT_TRUE(ServerProcess::waitFor([&] { return newServerListenings() > before; })) << serverLogs(dir.path());
  }
  size_t newServerListenings() {
    return serverLogLines(dir.path(), "listening on 127.0.0.1:" + std::to_string(newServerPort)).size();
  }

  // A voice client from an address of its own (the join flood counters are
  // kept per address), under the identity of `identity` when given.
  std::unique_ptr<ProtocolClient> voiceClient(const ProtocolClient* identity = nullptr) {
    auto client = std::make_unique<ProtocolClient>("127.0.0." + std::to_string(nextAddress++), "127.0.0.1",
                                                   newServerPort, randomSlot());
    if (identity != nullptr) client->useIdentityOf(*identity);
    return client;
  }

  // The answer a voice client gets to `command` (an ok comes back only for a
  // command that carries a return code).
  static std::string voiceCommand(ProtocolClient& client, const std::string& command) {
    client.sendCommand(command + " return_code=1");
    const std::optional<std::string> answer = client.waitForCommand("error", 10000);
    return answer ? *answer : "";
  }

  // Runs the table in one phase: the token's holder (already joined) and a
  // guest in the default channel, fresh ServerQuery sessions.
  void runTable(const std::string& phase) {
    SCOPED_TRACE(phase);
    auto guest = voiceClient(guestIdentity.get());
    ASSERT_EQ(join(*guest, "guest").rfind("initserver ", 0), 0u) << serverLogs(dir.path());
    auto anonymous = std::make_unique<QueryLine>(server->queryPort());
    auto admin = adminSession<QueryLine>("");
    std::vector<std::unique_ptr<ProtocolClient>> clones;

    for (const Row& row : kTable) {
      SCOPED_TRACE(std::string(whoName(row.who)) + ": " + row.action);
      std::string outcome;
      if (row.action == "talk") {
        VoiceClient talker(*guest), listener(*tokenHolder);
        talker.sendVoice(static_cast<uint16_t>(700 + voicePacket++), 4, "hello");
        bool heard = false;
        for (int i = 0; i < 100 && !heard; ++i) {
          for (const auto& voice : listener.forwarded(100)) heard = heard || voice.talkerId == guest->clientId();
        }
        tokenHolder->clearReceived();
        outcome = heard ? "heard" : "not heard";
      } else if (row.action == "connect again") {
        clones.push_back(voiceClient(guestIdentity.get()));
        const std::string answer = join(*clones.back(), "guest");
        outcome = answer.rfind("initserver ", 0) == 0 ? "joined" : answerId(answer);
      } else if (row.who == Who::anonymousQuery) {
        outcome = answerId(anonymous->command(row.action));
      } else if (row.who == Who::serverAdminQuery) {
        outcome = answerId(admin->command(row.action));
      } else {
        ProtocolClient& actor = row.who == Who::guestVoice ? *guest : *tokenHolder;
        outcome = answerId(voiceCommand(actor, row.action));
      }
      EXPECT_EQ(outcome, row.expected);
    }
  }

  // Every voice client of the new server stops answering, the token's holder
  // among them, as clients that vanished; waits until the server has given
  // them all up.
  void dropEveryVoiceClient() {
    VoiceClient(*tokenHolder).goSilent();
    auto admin = adminSession<QueryLine>("");
    ASSERT_EQ(answerId(admin->command("use 2")), "0");
    std::string info;
    bool gone = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      info = admin->command("serverinfo");
      const std::string line = info.substr(0, info.find('\n'));
      gone = unescapedFieldOf(line, "virtualserver_clientsonline") ==
             unescapedFieldOf(line, "virtualserver_queryclientsonline");
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(gone) << info;
  }

  uint16_t newServerPort = 0;  // the voice port of the server the test creates
  int nextAddress = 20;
  int voicePacket = 0;
  std::unique_ptr<ProtocolClient> guestIdentity;  // never connects; its identity does
  std::unique_ptr<ProtocolClient> tokenHolder;
};

TEST_F(DefaultRights, TheTableHoldsOnANewServerAfterAReconnectAndAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  newServerPort = freeLoopbackPort(SOCK_DGRAM);
  std::string token;
  {
    auto admin = adminSession<QueryLine>("");
    const std::string created =
        admin->command("servercreate virtualserver_name=Rights virtualserver_port=" + std::to_string(newServerPort));
    ASSERT_EQ(answerId(created), "0") << created;
    EXPECT_EQ(unescapedFieldOf(created.substr(0, created.find('\n')), "sid"), "2") << created;
    token = unescapedFieldOf(created.substr(0, created.find('\n')), "token");
    ASSERT_EQ(token.size(), 40u) << created;
  }
  ASSERT_NO_FATAL_FAILURE(waitForVoicePort(0));
  guestIdentity = voiceClient();

  tokenHolder = voiceClient();
  ASSERT_EQ(join(*tokenHolder, "owner", token).rfind("initserver ", 0), 0u) << serverLogs(dir.path());
  ASSERT_NO_FATAL_FAILURE(runTable("right after servercreate"));

  ASSERT_NO_FATAL_FAILURE(dropEveryVoiceClient());
  auto identity = std::move(tokenHolder);
  tokenHolder = voiceClient(identity.get());
  ASSERT_EQ(join(*tokenHolder, "owner").rfind("initserver ", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(runTable("after the token's holder reconnected"));

  const size_t listenings = newServerListenings();
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(waitForVoicePort(listenings));
  tokenHolder = voiceClient(identity.get());
  ASSERT_EQ(join(*tokenHolder, "owner").rfind("initserver ", 0), 0u);
  ASSERT_NO_FATAL_FAILURE(runTable("after a restart"));
  EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
}

}  // namespace
