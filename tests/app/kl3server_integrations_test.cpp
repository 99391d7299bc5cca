// End-to-end: user integrations on the real kl3server, on every database
// back end. Alice proves her myKorvalink id and manages the server's
// integrations; the add notification reaches her alone and its signature
// verifies under the key it carries; the refusals, the power check on the
// group an action names, the stored rows, the lists after a restart, and a
// group named by an action that can't be deleted.

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "query_answer.h"
#include "query_session.h"
#include "server_database.h"
#include "support/identity_proof_maker.h"
#include "support/integration_list_signer.h"
#include "support/protocol_client.h"
#include "support/revocation_service.h"
#include "voice_server_fixture.h"

namespace {

using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;

// Drives a running server with protocol clients for voice users and a query session for the
// administrator, and compares the answers, notifications and database rows with exact strings. The
// fixture starts the revocation service first, then picks the database, then starts the server and
// waits for its log to show that the identity list has arrived. The helpers go through the shared
// admin session, so they work only between start() and the reset of that session. The first test
// follows one integration from its creation through a restart to its deletion. The second ties
// group membership to a signed list presented at joining.
constexpr const char* kListReady = "myKorvalink identifier revocation list was downloaded successfully";
const std::string kOk = "error id=0 msg=ok";
// 16 id bytes with a blank and a "|" in them, so escaping counts.
const std::string kId("\x0b\x4f\xd4\xa1 |\x5e\x4f\x6a\x8b\x7c\x9d\x0e\x1f\x2a\x3b", 16);
// The bytes of kId as the database rows show them, in lower-case hex with dashes. The fifth and
// sixth bytes, 20 and 7c, are the blank and the bar.
const std::string kIdText = "0b4fd4a1-207c-5e4f-6a8b-7c9d0e1f2a3b";

using protocol_test::parameterNames;
using query_answer::unescapedFieldOf;

// Takes the lowest `bytes` bytes of the value, highest first, and drops anything above them.
// bigEndian(100, 4) shifts by 24, 16, 8 and 0 and gives 00 00 00 64.
std::string bigEndian(uint64_t value, int bytes) {
  std::string out;
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
  return out;
}

// One run per DatabaseKind. A test fills `a` and, where needed, `b`; TearDown drops whatever is
// left of them before it stops the server.
class ServerIntegrations : public ::testing::WithParamInterface<DatabaseKind>, public VoiceServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    maker = std::make_unique<identity_test::ProofMaker>(service.signer().rootKey(), service.signer().rootSecret());
    // Both lists are in place before the server starts, because start() doesn't return until the
    // log reports the identity list.
    service.serveList("/revocation-certificates", {}, "max-age=3600");
    service.serveList("/revocation-mykorvalinkid", {}, "max-age=3600");
    ASSERT_NO_FATAL_FAILURE(useDatabase(GetParam()));
    // A skip is not a fatal failure, so the assertion above lets it pass, and SetUp has to return
    // by itself before it starts a server.
    if (IsSkipped()) return;
    // The server is given the same root key the proof maker was built with, so proofs made here
    // can verify. It is set before start(), as the environment of a running process can't be
    // changed from outside.
    setup.environment = {"KL3_CERTIFICATE_ROOT_KEY=" + maker->rootKeyBase64()};
    ASSERT_NO_FATAL_FAILURE(start({}));
  }

  void TearDown() override {
    // The connections close before the server is told to stop. After a skip or an early failure
    // there may be no server, hence the test of the pointer below.
    a.reset();
    b.reset();
    admin.reset();
    if (server) {
      EXPECT_EQ(server->stopWith(SIGTERM), 0) << server->err();
    }
  }

  // Starts the server with the revocation service; returns once the
  // identity list is in.
  void start(std::vector<std::string> arguments) {
    arguments.push_back("revocation_host=" + service.host());
    arguments.push_back("http_ca_file=" + service.caFile());
    ASSERT_NO_FATAL_FAILURE(startServer(arguments));
    // Waits for the log line, since proofs and signed lists are used soon after. The search covers
    // the whole log, so a restart must remove the old logs first or this would return at once.
    ASSERT_TRUE(ServerProcess::waitFor([&] { return serverLogs(dir.path()).find(kListReady) != std::string::npos; }))
        << serverLogs(dir.path());
    // A session doesn't outlive its server, so each start opens a new one.
    admin = adminSession("use sid=1");
  }

  // Looks the client up by its connection id, so the client must still be online when this is
  // called.
  std::string databaseId(ProtocolClient& client) {
    return query_answer::fieldOf(admin->reply("clientinfo clid=" + std::to_string(client.clientId())),
                                 "client_database_id");
  }

  std::string proofFor(ProtocolClient& client) {
    // The proof is made from the key and nonce of this one connection, so a client that reconnects
    // needs a new one. Without them the placeholder goes into the command, which then fails
    // visibly in the caller's comparison.
    const auto binding = client.firstServerCommandKeyNonce();
    return binding ? identity_test::ProofMaker::parameters(maker->proof(*binding)) : std::string("<no keys>");
  }

  // A new server group with the given permissions; its id.
  std::string group(const std::string& name, const std::vector<std::pair<std::string, int>>& permissions) {
    // The name goes into the command unescaped, so callers pass names without blanks or bars.
    const std::string id = query_answer::fieldOf(admin->reply("servergroupadd name=" + name), "sgid");
    for (const auto& [permission, value] : permissions) setPermission(id, permission, value);
    return id;
  }
  // Also used to change a value later: the first test lowers a needed power from 60 to 40 this
  // way. A failure is recorded but doesn't end the test.
  void setPermission(const std::string& groupId, const std::string& permission, int value) {
    EXPECT_EQ(admin->result("servergroupaddperm sgid=" + groupId + " permsid=" + permission +
                            " permvalue=" + std::to_string(value) + " permnegated=0 permskip=0"),
              kOk);
  }
  // Refusals name the missing permission by number, so the expected number is asked of the server
  // instead of being written into the tests.
  std::string permissionId(const std::string& name) {
    return query_answer::fieldOf(admin->reply("permidgetbyname permsid=" + name), "permid");
  }

  // The list notification the client gets for `command` (its result ok).
  std::string listOf(ProtocolClient& client, const std::string& command) {
    // Drops earlier notifications, so that the wait below can't be met by the answer to a previous
    // list command.
    client.clearReceived();
    client.sendCommand(command + " return_code=l");
    const auto line = client.waitForCommand("notify" + command, 10000);
    EXPECT_EQ(client.waitForCommand("error ", 10000).value_or(""), kOk + " return_code=l");
    return line.value_or("<none>");
  }

  // Members are destroyed in reverse order, so the clients and the admin session go before the
  // service.
  revocation_test::RevocationService service;
  std::unique_ptr<identity_test::ProofMaker> maker;
  std::unique_ptr<QuerySession> admin;
  std::unique_ptr<ProtocolClient> a, b;
};

TEST_P(ServerIntegrations, SignedAddRefusalsPowerCheckRowsAndListsAfterARestart) {
  a = joinAs("127.0.0.2", "alice");
  b = joinAs("127.0.0.3", "bob");
  ASSERT_TRUE(a && b);
  // Blanks separate parameters and bars separate records in a command, so the raw id would be cut
  // apart.
  const std::string escapedId = escapeCommandString(kId);
  const std::string add = "integrationadd integrationid=" + escapedId + " type=100 userinfo=u";
  // Alice has neither the permission nor a proven id yet. The answer names the permission, which
  // shows that it is checked before the id.
  EXPECT_EQ(voiceResult(*a, add), "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=" +
                                      permissionId("b_virtualserver_modify_integrations"));

  // The add power of 50 is what the later steps measure against: a group that needs 60 is out of
  // reach, one that needs 40 is within it.
  const std::string integrators =
      group("integrators", {{"b_virtualserver_modify_integrations", 1}, {"i_group_member_add_power", 50}});
  // The bar starts a second record, so one command adds both clients.
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + integrators + " cldbid=" + databaseId(*a) +
                          "|cldbid=" + databaseId(*b)),
            kOk);
  // Bob now has the permission but has proven no id, so the refusal moves on from the permission
  // to the id.
  EXPECT_EQ(voiceResult(*b, add), "error id=4608 msg=myKorvalink\\sID\\sis\\sinvalid");
  ASSERT_EQ(voiceResult(*a, "updatemyklid " + proofFor(*a)), kOk);

  // The add: to Alice alone, the fields in order, signed over what it names.
  b->clearReceived();
  // Both queues are emptied before the command, so what arrives afterwards belongs to this add.
  a->clearReceived();
  a->sendCommand(add + " return_code=r1");
  const auto added = a->waitForCommand("notifyintegrationadd", 10000);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(a->waitForCommand("error ", 10000).value_or(""), kOk + " return_code=r1");
  EXPECT_EQ(parameterNames(*added), (std::vector<std::string>{"integrationid", "type", "vsedpubkey", "signature",
                                                              "timestamp", "virtualserver_id", "return_code"}));
  EXPECT_EQ(unescapedFieldOf(*added, "integrationid"), kId);
  EXPECT_EQ(unescapedFieldOf(*added, "type"), "100");
  EXPECT_EQ(unescapedFieldOf(*added, "return_code"), "r1");
  const std::string uniqueId = query_answer::fieldOf(admin->reply("serverinfo"), "virtualserver_unique_identifier");
  // The notification's value is unescaped and escaped again because serverinfo's field is read in
  // its escaped form.
  EXPECT_EQ(escapeCommandString(unescapedFieldOf(*added, "virtualserver_id")), uniqueId);
  const std::string publicKey = unescapedFieldOf(*added, "vsedpubkey");
  const std::string signature = unescapedFieldOf(*added, "signature");
  // The sizes must hold before the copies below, which write into fixed arrays and don't check
  // their length.
  ASSERT_EQ(publicKey.size(), 32u);
  ASSERT_EQ(signature.size(), 64u);
  // The signature covers raw bytes, not the escaped text: 16 of id, 4 of type, 32 of key, the
  // proven id, 8 of timestamp, then the server id. Any change of order or width makes the
  // verification fail.
  const std::string signedText = kId + bigEndian(100, 4) + publicKey + std::string(maker->id.begin(), maker->id.end()) +
                                 bigEndian(std::stoull(unescapedFieldOf(*added, "timestamp")), 8) +
                                 unescapedFieldOf(*added, "virtualserver_id");
  ed25519::Public_Key_t keyBytes{};
  ed25519::Signature_t signatureBytes{};
  std::copy(publicKey.begin(), publicKey.end(), keyBytes.begin());
  std::copy(signature.begin(), signature.end(), signatureBytes.begin());
  EXPECT_EQ(
      ed25519Verify(signatureBytes, reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(), keyBytes),
      0);
  // Bob is in the same group as Alice, so holding the permission is not enough to be told. The
  // short wait starts after Alice already has her answer.
  EXPECT_FALSE(b->waitForCommand("notifyintegrationadd", 300).has_value());

  // Refusals.
  const std::string otherId = escapeCommandString(std::string(16, 'x'));
  // A command Alice sends and the exact line she must get back. One row expects ok: deleting an
  // action id that doesn't exist is no error.
  struct Refusal {
    std::string command;
    std::string result;
  };
  const std::string tooWeak =
      "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=" + permissionId("i_group_member_add_power");
  // Needs 60 while Alice has 50, so the actions naming this group are refused until the value is
  // lowered.
  const std::string g = group("granted", {{"i_group_needed_member_add_power", 60}});
  // Digits followed by letters are refused like the plain group id, so the suffix doesn't get
  // around the power check. In the last row the unknown integration is reported although the group
  // parameter is no number either.
  const Refusal refusals[] = {
      {"integrationadd integrationid=" + otherId + " type=100 userinfo=v", "error id=1538 msg=invalid\\sparameter"},
      {"integrationadd integrationid=short type=1 userinfo=v", "error id=1538 msg=invalid\\sparameter"},
      {"integrationdel integrationid=" + otherId, "error id=4609 msg=integration\\sis\\sinvalid"},
      {"integrationactiondel integrationactionid=999999", kOk},
      {"integrationactionadd integrationid=" + escapedId + " responsetype=1 responsevalue=x action=1 actionparam=" + g,
       tooWeak},
      {"integrationactionadd integrationid=" + escapedId + " responsetype=1 responsevalue=x action=1 actionparam=" + g +
           "abc",
       tooWeak},
      {"integrationactionadd integrationid=" + otherId + " responsetype=1 responsevalue=x action=1 actionparam=x",
       "error id=4609 msg=integration\\sis\\sinvalid"},
  };
  for (const Refusal& refusal : refusals)
    EXPECT_EQ(voiceResult(*a, refusal.command), refusal.result) << refusal.command;

  // Within her power the action is stored; a quote and a backslash round-trip.
  setPermission(g, "i_group_needed_member_add_power", 40);
  a->clearReceived();
  a->sendCommand("integrationactionadd integrationid=" + escapedId + " responsetype=1 responsevalue=" +
                 escapeCommandString("tier\\'1") + " action=1 actionparam=" + g + " return_code=r2");
  const auto actionAdded = a->waitForCommand("notifyintegrationactionadd", 10000);
  ASSERT_TRUE(actionAdded.has_value());
  EXPECT_EQ(a->waitForCommand("error ", 10000).value_or(""), kOk + " return_code=r2");
  EXPECT_EQ(parameterNames(*actionAdded),
            (std::vector<std::string>{"integrationid", "integrationactionid", "responsetype", "responsevalue", "action",
                                      "actionparam", "return_code"}));
  EXPECT_EQ(unescapedFieldOf(*actionAdded, "responsevalue"), "tier\\'1");
  const std::string actionId = unescapedFieldOf(*actionAdded, "integrationactionid");

  // The user info is stored as base64: the single byte "u" becomes dQ==.
  EXPECT_EQ(database->selectRows("SELECT integration_id, integration_type, integration_user_info FROM integrations"),
            (std::vector<std::string>{kIdText + "|100|dQ=="}));
  // The command-line clients print a backslash differently; the value's
  // bytes come back through the list after the restart.
  EXPECT_EQ(database->selectRows("SELECT integration_action_id, integration_id, LENGTH(integration_response_value), "
                                 "integration_action_value FROM integration_actions"),
            (std::vector<std::string>{actionId + "|" + kIdText + "|7|" + g}));
  // Even force=1 doesn't remove a group that an action names.
  EXPECT_EQ(admin->result("servergroupdel sgid=" + g + " force=1"),
            "error id=2573 msg=permission\\sused\\sby\\sintegration");

  // Both lines are kept whole, to be compared with the lists after the restart.
  const std::string integrations = listOf(*a, "integrationlist");
  const std::string actions = listOf(*a, "integrationactionlist");
  EXPECT_EQ(integrations, "notifyintegrationlist return_code=l integrationid=" + escapedId + " type=100 userinfo=u");
  EXPECT_EQ(actions, "notifyintegrationactionlist return_code=l integrationid=" + escapedId + " integrationactionid=" +
                         actionId + " responsetype=1 responsevalue=" + escapeCommandString("tier\\'1") +
                         " action=1 actionparam=" + g);

  // A response list no signature vouches for earns nothing: the join is refused.
  {
    ProtocolClient claimer("127.0.0.4", "127.0.0.1", voicePort(), randomSlot());
    ClientInitFields fields;
    fields.nickname = "claimer";
    fields.extra = "client_active_integrations_info=" + escapeCommandString("\x0a\x02\x0a\x00");
    // rfind with position 0 matches only at the start, so this checks the error id and leaves the
    // message text open.
    EXPECT_EQ(protocol_test::joinServer(claimer, key, fields, 20000).rfind("error id=4609 ", 0), 0u);
  }
  EXPECT_EQ(admin->reply("servergroupclientlist sgid=" + g).find("cldbid="), std::string::npos);

  // After a restart both lists read the same, and the group is still held.
  a.reset();
  b.reset();
  admin.reset();
  ASSERT_EQ(server->stopWith(SIGTERM), 0) << server->err();
  // Without this, start() would find the list message of the first run and go on before the new
  // process has its list.
  std::filesystem::remove_all(dir.path() / "logs");
  ASSERT_NO_FATAL_FAILURE(start({}));
  a = joinAs("127.0.0.2", "alice");
  ASSERT_TRUE(a);
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + integrators + " cldbid=" + databaseId(*a)), kOk);
  // Alice hasn't proven her id on this new connection, so reading the lists works without a proof.
  EXPECT_EQ(listOf(*a, "integrationlist"), integrations);
  EXPECT_EQ(listOf(*a, "integrationactionlist"), actions);
  EXPECT_EQ(admin->result("servergroupdel sgid=" + g + " force=1"),
            "error id=2573 msg=permission\\sused\\sby\\sintegration");

  // Without the action the group goes; the integration is deleted with a
  // signed notification once Alice proves her id again.
  ASSERT_EQ(voiceResult(*a, "integrationactiondel integrationactionid=" + actionId), kOk);
  // The same command was refused twice above; only the action's removal has changed since.
  EXPECT_EQ(admin->result("servergroupdel sgid=" + g + " force=1"), kOk);
  ASSERT_EQ(voiceResult(*a, "updatemyklid " + proofFor(*a)), kOk);
  a->clearReceived();
  // Sent without a return code, so the parameter names expected below don't include one.
  a->sendCommand("integrationdel integrationid=" + escapedId);
  const auto deleted = a->waitForCommand("notifyintegrationdel", 10000);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(parameterNames(*deleted),
            (std::vector<std::string>{"integrationid", "signature", "timestamp", "virtualserver_id"}));
  EXPECT_TRUE(database->selectRows("SELECT integration_id FROM integrations").empty());
}

// Bob presents, when he joins, a list signed for his id under the test root
// that earns the action of Alice's integration: he is in its group while a
// connection of his earns it. A second connection of his identity that
// earns nothing does not keep the group once the first has left.
TEST_P(ServerIntegrations, AnEarningListKeepsTheGroupOnlyWhileAConnectionEarnsIt) {
  a = joinAs("127.0.0.2", "alice");
  ASSERT_TRUE(a);
  // The add power of 50 covers the 40 that the group below needs, so Alice may name it in an
  // action.
  const std::string integrators =
      group("integrators", {{"b_virtualserver_modify_integrations", 1}, {"i_group_member_add_power", 50}});
  ASSERT_EQ(admin->result("servergroupaddclient sgid=" + integrators + " cldbid=" + databaseId(*a)), kOk);
  ASSERT_EQ(voiceResult(*a, "updatemyklid " + proofFor(*a)), kOk);
  const std::string escapedId = escapeCommandString(kId);
  ASSERT_EQ(voiceResult(*a, "integrationadd integrationid=" + escapedId + " type=100 userinfo=u"), kOk);
  const std::string g = group("subscribers", {{"i_group_needed_member_add_power", 40}});
  // Type 100 and value "gold" are what the signed response below carries; the two must agree for
  // the list to earn the group.
  ASSERT_EQ(voiceResult(*a, "integrationactionadd integrationid=" + escapedId +
                                " responsetype=100 responsevalue=gold action=1 actionparam=" + g),
            kOk);

  identity_test::MyklSigner signer(service.signer().rootKey(), service.signer().rootSecret());
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  identity_test::ResponseListOptions signedNow;
  signedNow.timestamp = now;
  // The list is signed for the maker's id, and join() proves that same id on every connection, so
  // Bob and Carol can both present it.
  const std::string earning =
      identity_test::signResponseList(signer, {identity_test::ResponseSpec{kId, 100, 100, "gold", now}},
                                      std::string(maker->id.begin(), maker->id.end()), signedNow)
          .bytes;
  // A proven join from `address`, presenting `list` unless it is empty.
  auto join = [&](const std::string& address, const std::string& nickname, const std::string& list,
                  const ProtocolClient* cloneOf = nullptr) -> std::unique_ptr<ProtocolClient> {
    auto client = std::make_unique<ProtocolClient>(address, "127.0.0.1", server->voicePort(), randomSlot());
    // The identity has to be taken over before the join, since the server learns it there.
    if (cloneOf) client->useIdentityOf(*cloneOf);
    ClientInitFields fields;
    fields.nickname = nickname;
    if (!list.empty()) fields.extra = "client_active_integrations_info=" + escapeCommandString(list);
    // The proof depends on the connection's keys, so it can only be made from a callback once the
    // handshake is done.
    fields.afterHandshake = [&](ProtocolClient& c) { return identityProof(c, *maker); };
    const std::string answer = protocol_test::joinServer(*client, key, fields, 20000);
    EXPECT_EQ(answer.rfind("initserver ", 0), 0u) << answer;
    // Returns null when the channel list doesn't finish in time, so callers check the pointer
    // before they use it.
    if (!client->waitForCommand("channellistfinished", 10000)) return nullptr;
    return client;
  };
  auto member = [&](const std::string& databaseId) {
    const std::string list = "|" + admin->reply("servergroupclientlist sgid=" + g) + "|";
    // The id must be followed by a bar, a blank or a line end, so that 3 is not found in
    // "cldbid=31". The bar added at the end closes an id that ends the reply.
    return list.find("cldbid=" + databaseId + "|") != std::string::npos ||
           list.find("cldbid=" + databaseId + " ") != std::string::npos ||
           list.find("cldbid=" + databaseId + "\n") != std::string::npos;
  };
  // Only sends the command and keeps the client object, so callers poll for the effect instead of
  // checking at once.
  auto leave = [](ProtocolClient& client) { client.sendCommand("clientdisconnect reasonid=8 reasonmsg=bye"); };

  b = join("127.0.0.3", "bob", earning);
  ASSERT_TRUE(b);
  const std::string bob = databaseId(*b);
  EXPECT_TRUE(ServerProcess::waitFor([&] { return member(bob); })) << admin->reply("servergroupclientlist sgid=" + g);
  leave(*b);
  EXPECT_TRUE(ServerProcess::waitFor([&] { return !member(bob); }));

  // Carol joins twice (clones allowed): the first connection earns the
  // group, the second (the same identity, no list) earns nothing.
  auto carol = join("127.0.0.4", "carol", earning);
  ASSERT_TRUE(carol);
  const std::string carolId = databaseId(*carol);
  ASSERT_TRUE(ServerProcess::waitFor([&] { return member(carolId); }));
  // Raised before the second join, as two connections of one identity will be online together.
  ASSERT_EQ(
      admin->result("clientaddperm cldbid=" + carolId + " permsid=i_client_max_clones_uid permvalue=2 permskip=0"),
      kOk);
  auto carolAgain = join("127.0.0.5", "carol2", "", carol.get());
  ASSERT_TRUE(carolAgain);
  // The same database id shows that both connections count as one client, so the membership
  // checked next is shared by them.
  ASSERT_EQ(databaseId(*carolAgain), carolId);
  EXPECT_TRUE(member(carolId));
  leave(*carol);
  EXPECT_TRUE(ServerProcess::waitFor([&] { return !member(carolId); }))
      << admin->reply("servergroupclientlist sgid=" + g);
  // The second connection is still online, so the group was lost because the earning connection
  // left and not because Carol was gone altogether.
  EXPECT_NE(admin->reply("clientlist").find("client_nickname=carol2"), std::string::npos) << admin->reply("clientlist");
}

// A TEST_P body runs only for an instantiated suite; this supplies the database kinds that SetUp
// reads with GetParam().
KL3_ON_EVERY_DATABASE(ServerIntegrations);

}  // namespace
