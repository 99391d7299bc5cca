// Server edits: value limits, read-only and server-only properties, the
// nickname list, and what an edit tells the clients.

#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/settings/client_serveredit.h"
#include "server/virtualserver/settings/server_settings.h"

namespace admission_test {
namespace {

// Checks the nickname rule on its own, then sends edits to a running server through serverEdit()
// and looks at the returned error, the server's properties and the command a joined client
// receives. The server must be started before any edit, and a client must have joined before the
// edit it is to hear of. Accepted edits stay in force within a test, so later steps build on
// earlier ones.
TEST(ServerNickname, PiecesFollowTheHostNameRules) {
  struct Case {
    const char* piece;
    bool valid;
  };
  // The multi-byte pieces hold U+3002, an ideographic full stop refused like the plain dot, and
  // U+2060, an invisible word joiner. Literals are split after an escape because b and c are hex
  // digits and would be read as part of it. Surrounding spaces do not count towards the length,
  // and localhost is refused in lower case but accepted with a capital L.
  for (const Case c : {Case{"abc", true}, Case{"localhost", false}, Case{"Localhost", true}, Case{"a.bc", false},
                       Case{"a\xe3\x80\x82"
                            "bc",
                            false},
                       Case{"ab:c", false}, Case{"ab", false}, Case{"  ab  ", false}, Case{"  abc  ", true},
                       Case{"\xff\xfe"
                            "abc",
                            false},
                       Case{"a\xe2\x81\xa0"
                            "bc",
                            false},
                       Case{"\xc3\xa4\xc3\xb6\xc3\xbc", true}}) {
    EXPECT_EQ(isValidServerNickname(c.piece), c.valid) << c.piece;
  }
  // Together with "ab" and "abc" above, this fixes the accepted length at 3 to 64 characters.
  EXPECT_TRUE(isValidServerNickname(std::string(64, 'n')));
  EXPECT_FALSE(isValidServerNickname(std::string(65, 'n')));
}

TEST_P(AdmissionTest, ServerEditRefusesBadValuesAndChangesNothing) {
  if (!ready()) return;
  startServer();
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += "\xc3\xa4";  // 64 code points, 128 bytes
  struct Case {
    std::string edit;
    uint32_t error;
  };
  // Name length counts code points: name64 is 128 bytes and passes, one more character fails. A
  // nickname list is split at the colon, so one:tw fails for its two-letter piece. The padded ab
  // has six characters with its spaces, so it passes the size limit and is refused by the nickname
  // rule instead, with a different error.
  const std::vector<Case> cases = {
      {"virtualserver_hostbanner_gfx_interval=59", ERROR_invalid_parameter_size},
      {"virtualserver_hostbanner_gfx_interval=60", ERROR_ok},
      {"virtualserver_hostbanner_gfx_interval=0", ERROR_ok},
      {"virtualserver_nickname=a.bc", ERROR_invalid_parameter},
      {"virtualserver_nickname=localhost", ERROR_invalid_parameter},
      {"virtualserver_nickname=Localhost", ERROR_ok},
      {"virtualserver_nickname=ab", ERROR_invalid_parameter_size},
      {"virtualserver_nickname=\\s\\sab\\s\\s", ERROR_invalid_parameter},
      {"virtualserver_nickname=one:tw", ERROR_invalid_parameter_size},
      {"virtualserver_nickname=one:three", ERROR_ok},
      {"virtualserver_filebase=x", ERROR_invalid_parameter},
      {"virtualserver_ip=1.2.3.4", ERROR_invalid_parameter},
      {"virtualserver_name=" + name64, ERROR_ok},
      {"virtualserver_name=" + name64 + "x", ERROR_invalid_parameter_size},
      {"virtualserver_welcomemessage=" + std::string(1025, 'w'), ERROR_invalid_parameter_size},
      {"virtualserver_needed_identity_security_level=129", ERROR_invalid_parameter_size},
      {"virtualserver_antiflood_points_tick_reduce=0", ERROR_invalid_parameter_size},
      {"virtualserver_maxclients=2 virtualserver_reserved_slots=3", ERROR_invalid_parameter_size},
      {"virtualserver_hostmessage_mode=4", ERROR_invalid_parameter},
      {"virtualserver_codec_encryption_mode=3", ERROR_invalid_parameter},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because accepted edits earlier in the table have already changed
    // the properties.
    const std::string before = server->toParameterString(0xffff, false);
    // Invoker 0 is the server itself, and it gets no exemption from the value checks. The file
    // base is refused for it too unless the edit is marked internal, as at the end of this test.
    EXPECT_EQ(server->settings().serverEdit(0, c.edit), c.error) << c.edit;
    if (c.error != ERROR_ok) {
      EXPECT_EQ(server->toParameterString(0xffff, false), before) << c.edit;
    }
  }
  // The server may change its own file base.
  EXPECT_EQ(server->settings().serverEdit(0, "virtualserver_filebase=" + fileBase(), {.internal = true}), ERROR_ok);
}

TEST_P(AdmissionTest, ServerEditTellsClientsOnlyWhatChanged) {
  if (!ready()) return;
  startServer();
  ProtocolClient& a = newClient("127.0.0.2");
  // A reply starting with initserver means the join succeeded, so the client is there to be told
  // of the edit.
  ASSERT_EQ(join(a, "alice").rfind("initserver", 0), 0u);
  ASSERT_EQ(server->settings().serverEdit(0, "virtualserver_name=Renamed"), ERROR_ok);
  const auto edited = a.waitForCommand("notifyserveredited");
  ASSERT_TRUE(edited.has_value());
  // The whole command is compared, so a property that did not change may not appear in it.
  EXPECT_EQ(*edited, "notifyserveredited reasonid=10 invokerid=0 invokername=Server virtualserver_name=Renamed");
  // The same value again changes nothing, so nothing is sent.
  ASSERT_EQ(server->settings().serverEdit(0, "virtualserver_name=Renamed"), ERROR_ok);
  // Silence can only be shown by waiting, so a shorter wait is given here to keep the test quick.
  EXPECT_FALSE(a.waitForCommand("notifyserveredited", 300).has_value());
  // An empty password clears the flag; a set one is stored bound to the server.
  ASSERT_EQ(server->settings().serverEdit(0, "virtualserver_password=secret"), ERROR_ok);
  EXPECT_TRUE(server->getVariableAsBool(server_prop::virtualserver_flag_password));
  // The stored form depends on the server, so the test checks just that it is not the plain text.
  EXPECT_NE(server->getVariableAsString(server_prop::virtualserver_password), "secret");
  ASSERT_EQ(server->settings().serverEdit(0, "virtualserver_password="), ERROR_ok);
  // The edit names the password alone; the flag has to follow from it.
  EXPECT_FALSE(server->getVariableAsBool(server_prop::virtualserver_flag_password));
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_password), "");
  // The edit itself would be valid; it is refused because 99 is not an online client.
  EXPECT_EQ(server->settings().serverEdit(99, "virtualserver_name=x"), ERROR_invalid_clientid);
}

}  // namespace
}  // namespace admission_test
