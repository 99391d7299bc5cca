// The integration commands read their parameters in order and hand them to
// the server's integration operations (a recording stand-in here), with the
// invoker and the return code; ServerQuery sessions are refused first.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/commands/query_commands_fixture.h"
#include "server/virtualserver/integrations/user_integration_operations.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace {

// Stands in for the server's user integration operations and turns each call into one line of
// text. A test sends a command as voice client 7 of server 1; the parser hands it to the command's
// handler, which reaches this object through the server's integrations(). The result line comes
// back through the `voice` receiver, while `calls` shows what arrived. voiceServer() has to run
// first, as it creates the server on which the recorder is then set.
class RecordingIntegrations : public UserIntegrationOperations {
 public:
  ResultCode integrationAdd(uint16_t invoker, const std::string& id, uint32_t type, const std::string& userInfo,
                            const std::string& returnCode) override {
    // The arguments are joined in signature order, so two swapped values change the text. An empty
    // return code still leaves its space, as in "del 7 i2 " for the delete.
    return note("add " + std::to_string(invoker) + " " + id + " " + std::to_string(type) + " " + userInfo + " " +
                returnCode);
  }
  ResultCode integrationDelete(uint16_t invoker, const std::string& id, const std::string& returnCode) override {
    return note("del " + std::to_string(invoker) + " " + id + " " + returnCode);
  }
  ResultCode integrationList(uint16_t invoker, const std::string& returnCode) override {
    return note("list " + std::to_string(invoker) + " " + returnCode);
  }
  ResultCode integrationActionAdd(uint16_t invoker, const std::string& id, uint32_t responseType,
                                  const std::string& responseValue, uint32_t action, const std::string& parameter,
                                  const std::string& returnCode) override {
    return note("actionadd " + std::to_string(invoker) + " " + id + " " + std::to_string(responseType) + " " +
                responseValue + " " + std::to_string(action) + " " + parameter + " " + returnCode);
  }
  ResultCode integrationActionDelete(uint16_t invoker, uint64_t actionId) override {
    // This operation gets no return code, so its text ends with the action id and has no trailing
    // space.
    return note("actiondel " + std::to_string(invoker) + " " + std::to_string(actionId));
  }
  ResultCode integrationActionList(uint16_t invoker, const std::string& returnCode) override {
    return note("actionlist " + std::to_string(invoker) + " " + returnCode);
  }

  std::vector<std::string> calls;
  // What each operation returns: 0 gives an ok result line, another code becomes the command's
  // error.
  uint32_t answer = 0;

 private:
  uint32_t note(std::string call) {
    calls.push_back(std::move(call));
    return answer;
  }
};

class IntegrationCommandsTest : public QueryCommandsTest {
 protected:
  // One line from a voice client (id 7) of server 1; its result line.
  std::string voiceSays(const std::string& text) {
    auto p = request(text, 7, 0, "127.0.0.2", 5000, 99);
    parser->onCommandPacket(std::move(p), voice, 1, true);
    // An io context that ran out of work stays stopped, and poll would then run nothing; restart
    // lets it take the handlers of this line.
    io.restart();
    io.poll();
    return voice.sent.empty() ? "<none>" : voice.sent.back().text;
  }

  // Server 1, online, with client 7 connected through `voice`.
  std::shared_ptr<VirtualServer> voiceServer() {
    auto server = onlineServer(1);
    // What the server sends to its clients goes to the same receiver that voiceSays reads.
    server->setPacketHandler(&voice);
    // The client is added under the server's lock, which is held until the return.
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(7, {70, "uid7", 1, false});
    return server;
  }

  // Built with true where SessionReceive passes false, so the parser meets a voice connection here
  // and a query session there.
  RecordingReceive voice{true};
  RecordingIntegrations integrations;
};

TEST_F(IntegrationCommandsTest, ParametersReachTheOperationsInOrder) {
  auto server = voiceServer();
  server->integrations().setUserIntegrations(&integrations);
  struct Case {
    std::string line;
    std::string call;  // empty: the operation is not called
    std::string result;
  };
  const std::string ok = "error id=0 msg=ok";
  const std::string missing = "error id=1539 msg=parameter\\snot\\sfound";
  const std::string convert = "error id=1540 msg=convert\\serror";
  // The first line shows unescaping, as u\sv arrives as "u v", and the return code reaching both
  // the operation and the result line. An action of -1 is a conversion error because the value is
  // unsigned, while 18446744073709551615, the largest 64-bit id, passes unchanged.
  const Case cases[] = {
      {"integrationadd integrationid=i1 type=3 userinfo=u\\sv return_code=rc", "add 7 i1 3 u v rc",
       ok + " return_code=rc"},
      {"integrationadd integrationid=i1 userinfo=u", "", missing},
      {"integrationadd integrationid=i1 type=x userinfo=u", "", convert},
      {"integrationadd type=3 userinfo=u", "", missing},
      {"integrationdel integrationid=i2", "del 7 i2 ", ok},
      {"integrationdel", "", missing},
      {"integrationlist return_code=9", "list 7 9", ok + " return_code=9"},
      {"integrationactionadd integrationid=i3 responsetype=1 responsevalue=rv action=1 actionparam=8",
       "actionadd 7 i3 1 rv 1 8 ", ok},
      {"integrationactionadd integrationid=i3 responsetype=1 responsevalue=rv action=-1 actionparam=8", "", convert},
      {"integrationactionadd integrationid=i3 responsetype=1 responsevalue=rv action=1", "", missing},
      {"integrationactiondel integrationactionid=18446744073709551615", "actiondel 7 18446744073709551615", ok},
      {"integrationactiondel integrationactionid=z", "", convert},
      {"integrationactionlist", "actionlist 7 ", ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Emptied for each line, so that the comparison below sees this line's call alone.
    integrations.calls.clear();
    const std::string result = voiceSays(c.line);
    // Compared as a prefix, since a result line may carry more after the expected part.
    EXPECT_EQ(result.substr(0, c.result.size()), c.result) << result;
    // The whole list is compared: one call for a good line, none when a parameter is missing or
    // doesn't convert.
    EXPECT_EQ(integrations.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  // The operation's own answer is the command's.
  integrations.answer = 2568;
  // The space after the number keeps a longer error id from matching.
  EXPECT_EQ(voiceSays("integrationlist").rfind("error id=2568 ", 0), 0u);
}

TEST_F(IntegrationCommandsTest, QuerySessionsAndMissingOperationsAreRefused) {
  auto server = voiceServer();
  server->integrations().setUserIntegrations(&integrations);
  say("login serveradmin secret");
  say("use sid=1");
  // The words come with and without parameters. integrationactionadd has none and still gets 256,
  // not the 1539 a voice client gets for a missing parameter, so the kind of session is checked
  // before the parameters are read.
  for (const char* line : {"integrationadd integrationid=i type=1 userinfo=u", "integrationdel integrationid=i",
                           "integrationlist", "integrationactionlist", "integrationactiondel integrationactionid=1",
                           "integrationactionadd", "updatemykldata"}) {
    say(line);
    EXPECT_EQ(last(), "error id=256 msg=command\\snot\\sfound") << line;
  }
  EXPECT_TRUE(integrations.calls.empty());
  // With no operations set, even a voice client's valid command has nothing to call and answers
  // "not implemented".
  server->integrations().setUserIntegrations(nullptr);
  EXPECT_EQ(voiceSays("integrationlist").rfind("error id=2 msg=not\\simplemented", 0), 0u);
}

}  // namespace
