// End-to-end: integration response lists that voice clients present to the
// real kl3server, in clientinit and in clientupdate. Lists are signed under
// the test root that also signs the revocation lists and the identity
// proofs; the server takes only a list that holds for the client's proven
// id, whose chain the identity list doesn't name.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "crypto/ed25519.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_integration_common.pb.h"
#include "query_answer.h"
#include "query_session.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "support/identity_proof_maker.h"
#include "support/integration_list_signer.h"
#include "support/revocation_service.h"
#include "voice_server_fixture.h"

namespace {

using identity_test::LinkSpec;
using identity_test::MyklSigner;
using identity_test::ResponseListOptions;
using identity_test::ResponseSpec;
using protocol_test::ClientInitFields;
using protocol_test::ProtocolClient;
using UnknownField = ResponseListOptions::UnknownField;
namespace integration_proto = com::korvalink::mykorvalink::proto::integration;

const std::string kOk = "error id=0 msg=ok";
// A list that doesn't hold is answered differently by command: clientinit is refused with this
// line, clientupdate with the next one. Answers are compared whole, so the id and the escaped
// message must both match.
const std::string kInvalidIntegration = "error id=4609 msg=integration\\sis\\sinvalid";
const std::string kInvalidParameter = "error id=1538 msg=invalid\\sparameter";

using query_answer::unescapedFieldOf;

// SetUp runs a revocation service and a server that trusts its root, and makes the signers under
// that root. The tests then build lists with list(), join clients with join() and look at what the
// server answers.
class IntegrationListTest : public VoiceServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ok());
    const auto& root = service.signer();
    // Proofs and lists are signed under the same root as the revocation lists, so the one root key
    // put in the server's environment below covers all three.
    maker = std::make_unique<identity_test::ProofMaker>(root.rootKey(), root.rootSecret());
    signer = std::make_unique<MyklSigner>(root.rootKey(), root.rootSecret());
    idBytes.assign(maker->id.begin(), maker->id.end());
    idText = nativeBase64Encode(idBytes.data(), idBytes.size());

    // Two lists whose intermediate key one of the revocation lists names:
    // only the identity list counts for integrations.
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    ResponseListOptions twoLinks = options(now);
    twoLinks.links = {LinkSpec{0, 1600000000, 2200000000}, LinkSpec{}};
    // The same input is signed twice because each list needs an intermediate key of its own. With
    // a shared key, both revocation lists would name both chains, and the refused and the admitted
    // case could not be told apart.
    onIdentityList = identity_test::signResponseList(*signer, responses(), idBytes, twoLinks);
    onCertificateList = identity_test::signResponseList(*signer, responses(), idBytes, twoLinks);
    service.serveList("/revocation-certificates", {keyBytes(onCertificateList.chain.keys[0])}, "max-age=3600");
    service.serveList("/revocation-mykorvalinkid", {keyBytes(onIdentityList.chain.keys[0])}, "max-age=3600");

    // The environment and the two served lists have to be in place before startServer(), as the
    // server is launched there.
    setup.environment = {"KL3_CERTIFICATE_ROOT_KEY=" + maker->rootKeyBase64()};
    ASSERT_NO_FATAL_FAILURE(startServer({"revocation_host=" + service.host(), "http_ca_file=" + service.caFile()}));
    // Both lists are in once both are stored.
    ASSERT_TRUE(ServerProcess::waitFor([&] {
      // Without this wait a client could join before the identity list is known, and a list
      // expected to be refused might be taken. The query's output ends in a newline, hence "2\n".
      return sqliteQuery(dir.path(), "SELECT count(*) FROM revocations") == "2\n";
    })) << serverLogs(dir.path())
        << sqliteQuery(dir.path(), "SELECT * FROM revocations");
  }

  static ResponseListOptions options(uint64_t timestamp) {
    ResponseListOptions o;
    o.timestamp = timestamp;
    return o;
  }
  static std::vector<ResponseSpec> responses() {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    return {ResponseSpec{std::string(16, '\x11'), 100, 100, "gold", now}};
  }
  static std::string keyBytes(const kl3cert::PublicKey& key) { return std::string(key.key.begin(), key.key.end()); }
  // A list signed now, over `id`, with `change` applied to the options.
  std::string list(const std::string& id, void (*change)(ResponseListOptions&) = nullptr) const {
    // The time is set before `change` runs, so a change can shift it: `timestamp -= 32 * 86400`
    // makes a list 2764800 seconds old. `change` is a plain function pointer, so only lambdas
    // without captures fit; anything that depends on the fixture goes in through `id`.
    ResponseListOptions o = options(static_cast<uint64_t>(std::time(nullptr)));
    if (change) change(o);
    return identity_test::signResponseList(*signer, responses(), id, o).bytes;
  }

  // The answer to a clientinit from `address` that carries `extra` and,
  // with `proven`, a proof of the maker's id for the connection's keys.
  std::string join(const std::string& address, const std::string& nickname, bool proven, const std::string& extra,
                   std::unique_ptr<ProtocolClient>* joined = nullptr) {
    auto client = this->client(address);
    ClientInitFields fields;
    fields.nickname = nickname;
    fields.extra = extra;
    // The proof covers the connection's keys, which exist only after the handshake, so it is made
    // in this callback and not beforehand.
    if (proven) fields.afterHandshake = [this](ProtocolClient& c) { return identityProof(c, *maker); };
    const std::string answer = protocol_test::joinServer(*client, key, fields, 20000);
    // Anything but an initserver is handed back as it came, so a test can compare the refusal
    // itself. Silence becomes a visible text instead of an empty string.
    if (answer.rfind("initserver ", 0) != 0) return answer.empty() ? "<no answer>" : answer;
    // An admitted client is returned only once its channel list is complete, so commands a test
    // sends next don't run into the join.
    if (!client->waitForCommand("channellistfinished", 10000)) return "<no channel list>";
    // Only an admitted client is handed over. In the other cases, and when the caller passes no
    // `joined`, the client is destroyed on return.
    if (joined) *joined = std::move(client);
    return answer;
  }

  // The list is raw binary and may hold blanks or separators, which would break up the command if
  // they weren't escaped.
  static std::string activeInfo(const std::string& bytes) {
    return "client_active_integrations_info=" + escapeCommandString(bytes);
  }

  revocation_test::RevocationService service;
  std::unique_ptr<identity_test::ProofMaker> maker;
  std::unique_ptr<MyklSigner> signer;
  // The same id in two forms: the raw bytes go into what is signed, the base64 text is what the
  // server shows as client_mykorvalink_id.
  std::string idBytes, idText;
  // Kept whole, since SetUp needs the chain's keys for the revocation lists and the tests need the
  // bytes to send.
  identity_test::SignedResponseList onIdentityList, onCertificateList;
};

TEST_F(IntegrationListTest, ClientinitTakesOnlyAListThatHoldsForTheProvenId) {
  struct Case {
    const char* what;
    bool proven;
    std::string list;
    bool admitted;
  };
  // The order counts: the five refused cases come first and the three admitted ones after them,
  // and the client list check at the end names them by number.
  const Case cases[] = {
      {"data with an unknown field, signed as sent", true,
       list(idBytes, [](ResponseListOptions& o) { o.unknownFieldInData = UnknownField::signedAsSent; }), false},
      {"signed for another id", true, list(idBytes + "x"), false},
      {"a 65-byte signature", true, list(idBytes, [](ResponseListOptions& o) { o.signatureSizeChange = 1; }), false},
      {"an intermediate key on the identity list", true, onIdentityList.bytes, false},
      {"no proof, a list for the id", false, list(idBytes), false},
      {"an intermediate key on the certificate list only", true, onCertificateList.bytes, true},
      {"data with an unknown field, signed over its known fields", true,
       list(idBytes, [](ResponseListOptions& o) { o.unknownFieldInData = UnknownField::signedWithoutIt; }), true},
      {"no proof, a list for no id", false, list(""), true},
  };
  int address = 10;
  // Keeps the admitted clients connected until the client list is read; a client dropped at the
  // end of its round could be missing there.
  std::vector<std::unique_ptr<ProtocolClient>> admitted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before `address++` below, so nickname and address share a number: the first case is
    // client10 on 127.0.0.10.
    const std::string nickname = "client" + std::to_string(address);
    std::unique_ptr<ProtocolClient> client;
    const std::string answer =
        join("127.0.0." + std::to_string(address++), nickname, c.proven, activeInfo(c.list), &client);
    if (!c.admitted) {
      EXPECT_EQ(answer, kInvalidIntegration);
      continue;
    }
    ASSERT_EQ(answer.rfind("initserver ", 0), 0u) << answer;
    // Without a proof the client is let in but must show no id, even though it sent a list.
    EXPECT_EQ(unescapedFieldOf(answer, "client_mykorvalink_id"), c.proven ? idText : "") << answer;
    EXPECT_EQ(unescapedFieldOf(answer, "integrationrequestdata"), "<none>");
    admitted.push_back(std::move(client));
  }

  // Refused clients leave nobody behind.
  auto query = adminSession("use sid=1");
  const std::string clients = query->command("clientlist");
  // Cases 1 to 5 of the table had the numbers 10 to 14, cases 6 to 8 the numbers 15 to 17. A case
  // added or moved above changes these two lists.
  for (int refused : {10, 11, 12, 13, 14}) {
    EXPECT_EQ(clients.find("client_nickname=client" + std::to_string(refused) + " "), std::string::npos) << clients;
  }
  for (int kept : {15, 16, 17}) {
    EXPECT_NE(clients.find("client_nickname=client" + std::to_string(kept)), std::string::npos) << clients;
  }
}

TEST_F(IntegrationListTest, ClientupdateTakesOnlyAListThatHoldsForTheClientsId) {
  // Both clients stay connected through all cases, so a refused update must also leave the
  // connection usable: the later cases expect kOk from the same clients.
  std::unique_ptr<ProtocolClient> proven, plain;
  ASSERT_EQ(join("127.0.0.20", "proven", true, "", &proven).rfind("initserver ", 0), 0u);
  ASSERT_EQ(join("127.0.0.21", "plain", false, "", &plain).rfind("initserver ", 0), 0u);

  struct Case {
    const char* what;
    ProtocolClient* client;
    std::string list;
    std::string result;
  };
  // The list for the proven id is refused from `plain`, which has no id, and accepted from
  // `proven`, so the outcome hangs on the sender and not on the list alone. An empty value is
  // accepted too.
  const Case cases[] = {
      {"data with an unknown field, signed as sent", proven.get(),
       list(idBytes, [](ResponseListOptions& o) { o.unknownFieldInData = UnknownField::signedAsSent; }),
       kInvalidParameter},
      {"a list 32 days old", proven.get(), list(idBytes, [](ResponseListOptions& o) { o.timestamp -= 32 * 86400; }),
       kInvalidParameter},
      {"an intermediate key on the identity list", proven.get(), onIdentityList.bytes, kInvalidParameter},
      {"bytes that are no list", proven.get(), "\xff\xff", kInvalidParameter},
      {"a list for another client's id", plain.get(), list(idBytes), kInvalidParameter},
      {"a list for the client's id", proven.get(), list(idBytes), kOk},
      {"an intermediate key on the certificate list only", proven.get(), onCertificateList.bytes, kOk},
      {"no list", proven.get(), "", kOk},
      {"a list for no id", plain.get(), list(""), kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(voiceResult(*c.client, "clientupdate " + activeInfo(c.list)), c.result);
  }
}

// Alice holds the right to manage integrations and adds one of type 100
// and one of type 1; clients that join with an id name types and are given
// request data for the matching integration, signed with the key the add
// notification carried.
TEST_F(IntegrationListTest, ClientsWithAnIdAreGivenSignedRequestDataForTheTypesTheyName) {
  std::unique_ptr<ProtocolClient> alice;
  ASSERT_EQ(join("127.0.0.30", "alice", true, "", &alice).rfind("initserver ", 0), 0u);
  auto query = adminSession("use sid=1");
  // The group must hold the permission and have alice as a member before she sends integrationadd,
  // or the notification awaited below would not come.
  const std::string group = query_answer::fieldOf(query->reply("servergroupadd name=integrators"), "sgid");
  ASSERT_EQ(query->result("servergroupaddperm sgid=" + group +
                          " permsid=b_virtualserver_modify_integrations permvalue=1 permnegated=0 permskip=0"),
            kOk);
  // servergroupaddclient takes the database id, while the voice client knows only its connection's
  // id; clientinfo leads from one to the other.
  const std::string aliceDatabaseId =
      query_answer::fieldOf(query->reply("clientinfo clid=" + std::to_string(alice->clientId())), "client_database_id");
  ASSERT_EQ(query->result("servergroupaddclient sgid=" + group + " cldbid=" + aliceDatabaseId), kOk);
  // fieldOf leaves the value escaped, so the id in the request data is escaped before it is
  // compared with this one.
  const std::string uniqueId = query_answer::fieldOf(query->reply("serverinfo"), "virtualserver_unique_identifier");

  // Each id repeats its type's number in all 16 bytes: 0x64 is 100, 0x01 is 1.
  const std::string testId(16, '\x64'), twitchId(16, '\x01');
  // Drops what came during the join, so the wait below can only be met by a notification that
  // arrives from here on.
  alice->clearReceived();
  alice->sendCommand("integrationadd integrationid=" + escapeCommandString(testId) + " type=100 userinfo=u");
  const auto added = alice->waitForCommand("notifyintegrationadd", 10000);
  ASSERT_TRUE(added.has_value());
  const std::string serverKey = unescapedFieldOf(*added, "vsedpubkey");
  // The key is copied into a fixed-size array in `entries`, so its length has to be settled first.
  ASSERT_EQ(serverKey.size(), 32u);
  // Added before any other client joins, so both integrations can be matched. Its own notification
  // isn't read: request data naming it must verify with the key from the first one.
  ASSERT_EQ(voiceResult(*alice, "integrationadd integrationid=" + escapeCommandString(twitchId) + " type=1 userinfo=v"),
            kOk);

  // The entries the request data names ("none" without request data), or
  // why it can't be taken.
  auto entries = [&](const std::string& data) -> std::string {
    if (data == "<none>") return "none";
    integration_proto::UserIntegrationSubscriptionInfoRequestData request;
    if (!request.ParseFromString(data)) return "unreadable";
    // The signature covers the serialized entries, the client's raw id, the time as eight
    // big-endian bytes and the server's id, joined in this order without separators. The client's
    // id is not read from the message but supplied here, so data made for another client fails to
    // verify.
    const std::string signedText = request.integrations().SerializeAsString() + idBytes +
                                   identity_test::bigEndian8(request.timestamp()) + request.virtualserver_id();
    ed25519::Public_Key_t key{};
    ed25519::Signature_t signature{};
    // Checked before the copy below, which would otherwise run past the array or leave part of it
    // zero.
    if (request.signature().size() != signature.size()) return "unsigned";
    std::copy(serverKey.begin(), serverKey.end(), key.begin());
    std::copy(request.signature().begin(), request.signature().end(), signature.begin());
    if (ed25519Verify(signature, reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(), key) != 0)
      return "unsigned";
    if (escapeCommandString(request.virtualserver_id()) != uniqueId) return "for " + request.virtualserver_id();
    // A time ahead of the clock gives a negative age and is reported as well: five seconds ahead
    // reads "stamped -5 s ago".
    const int64_t age = std::time(nullptr) - static_cast<int64_t>(request.timestamp());
    if (age < 0 || age > 60) return "stamped " + std::to_string(age) + " s ago";
    std::string out;
    // Entries are listed in message order and repeats are kept, so a type named twice shows up as
    // "test:100,test:100".
    for (const auto& entry : request.integrations().entry())
      out += (out.empty() ? "" : ",") + std::string(entry.integration_id() == testId ? "test" : "other") + ":" +
             std::to_string(entry.type());
    return out;
  };

  struct Case {
    const char* integrations;
    bool proven;
    const char* entries;
    bool warned;
  };
  // A part that is no number costs only itself: "100;x" still yields the entry for 100, with a
  // warning. "7;-1" reads as numbers that match no integration, so it gives neither data nor a
  // warning. Without a proven id, even a matching type gives nothing.
  const Case cases[] = {
      {"100;100", true, "test:100,test:100", false},
      {"100;x", true, "test:100", true},
      {"7;-1", true, "none", false},
      {"", true, "none", false},
      {"100", false, "none", false},
  };
  int address = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.integrations);
    // The log grows over all rounds, so each case is judged by the lines it adds and not by the
    // total.
    const size_t warnings = serverLogLines(dir.path(), "failed to parse user integrations").size();
    std::unique_ptr<ProtocolClient> client;
    const std::string init = join("127.0.0." + std::to_string(address), "client" + std::to_string(address), c.proven,
                                  "client_integrations=" + escapeCommandString(c.integrations), &client);
    ++address;
    ASSERT_EQ(init.rfind("initserver ", 0), 0u) << init;
    EXPECT_EQ(entries(unescapedFieldOf(init, "integrationrequestdata")), c.entries);
    const std::vector<std::string> logged = serverLogLines(dir.path(), "failed to parse user integrations");
    // Fatal on a mismatch, because back() below needs at least one line when a warning is
    // expected.
    ASSERT_EQ(logged.size(), warnings + (c.warned ? 1 : 0));
    if (c.warned) {
      EXPECT_NE(logged.back().find("WARNING"), std::string::npos) << logged.back();
      EXPECT_NE(logged.back().find("Integration"), std::string::npos) << logged.back();
    }
  }

  // New types later give new request data, to the client alone.
  std::unique_ptr<ProtocolClient> bob;
  // Bob names no types when he joins, so the request data he gets later can only come from his own
  // command.
  ASSERT_EQ(join("127.0.0.40", "bob", true, "", &bob).rfind("initserver ", 0), 0u);
  // Alice's earlier messages are dropped before bob's command, so the last check sees only what
  // that command causes.
  alice->clearReceived();
  ASSERT_EQ(voiceResult(*bob, "newintegrationrequestdata client_integration=1;100"), kOk);
  const auto renewed = bob->waitForCommand("notifynewintegrationrequestdata", 10000);
  ASSERT_TRUE(renewed.has_value());
  const std::string renewedEntries = entries(unescapedFieldOf(*renewed, "integrationrequestdata"));
  // Either order of the two entries is right; what counts is that both types are there, once each.
  EXPECT_TRUE(renewedEntries == "other:1,test:100" || renewedEntries == "test:100,other:1") << renewedEntries;
  // That nothing arrives can only be shown by waiting, so a passing run spends the full 300 ms
  // here. It comes after bob's notification, when a copy for alice would be due as well.
  EXPECT_FALSE(alice->waitForCommand("notifynewintegrationrequestdata", 300).has_value());
}

}  // namespace
