// Stored bans at join: which client each kind of ban refuses, the refusal
// line it gets, the exemption, and identity proofs that fail without
// keeping the client out.

#include <gtest/gtest.h>

#include "common/crypt/sha1_base64.h"
#include "common/encryption/connection_crypto.h"
#include "common/ids/permission_ids.h"
#include "common/packet/packet_types.h"
#include "common/variables/client_properties.h"
#include "identity/revoke_list.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/admission/admission_fixture.h"
#include "server/virtualserver/records/ban_manager.h"
#include "server/virtualserver/records/server_records.h"
#include "support/identity_proof_maker.h"

namespace admission_test {
namespace {

// Each test writes rows into the bans table, starts a virtual server on that database and lets
// protocol clients join over loopback. The answer line, the log and the client tree then show how
// the admission code decided. Rows go in before startServer when joins are to meet them; a row
// added to a running server needs loadFromDatabase first. Identity proofs also need
// checkProofsWith after the start, because the check is set on the server's admission object. Ban
// times are counted from one pinned clock value, so the remaining times can be compared exactly.
constexpr uint64_t kNow = 1750000000;

class AdmissionBans : public AdmissionTest {
 protected:
  // The base fixture comes first, then the clock is pinned to kNow. With a running clock the
  // expected remaining times, such as 00:04:59, would depend on how fast the test runs.
  void SetUp() override {
    AdmissionTest::SetUp();
    dbwrap::setUnixClock([] { return kNow; });
  }

  // One stored ban of this server.
  void ban(uint64_t id, const std::string& address, const std::string& name, const std::string& uid,
           const std::string& hash, const std::string& mykl, uint64_t created, uint64_t length,
           const std::string& reason) {
    // Wraps a value in quotes without escaping, so arguments must not contain a single quote.
    // Backslashes are ordinary characters in an SQLite literal, so the pattern 127\.0\.0\.60 is
    // stored unchanged.
    auto q = [](const std::string& s) { return "'" + s + "'"; };
    ASSERT_EQ(exec("INSERT INTO bans (ban_id, server_id, ban_ip, ban_name, ban_uid, ban_hash, ban_myklid,"
                   " ban_timestamp, ban_length, ban_reason) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(serverId) + ", " + q(address) + ", " + q(name) + ", " +
                   q(uid) + ", " + q(hash) + ", " + q(mykl) + ", " + std::to_string(created) + ", " +
                   std::to_string(length) + ", " + q(reason) + ");"),
              ERROR_ok);
  }

  // The form in which ban_uid names a client: the base64 SHA-1 of its identity text. Hashing this
  // result once more gives the ban_hash that matches a client sending no hwid.
  std::string uniqueId(const ProtocolClient& client) { return sha1Base64(client.identityText()); }

  // The server checks identity proofs against `lists` at a time inside the
  // test certificates' validity, at monotonic second 5000.
  void checkProofsWith(const RevocationLists& lists) {
    IdentityProofClocks clocks;
    clocks.monotonicSeconds = [] { return int64_t{5000}; };
    clocks.wallSeconds = [] { return identity_test::ProofMaker::kNotBefore + 10; };
    VirtualServerBase::ServerLock lock(*server);
    // The check receives the address of the lists, so a list published after this call still
    // affects later joins. The revoked key case depends on that.
    server->admission().setIdentityProofCheck(&lists, clocks);
  }
};

TEST_P(AdmissionBans, EachKindOfBanRefusesItsClientWithTheBanText) {
  // SetUp stops early when the database is not ready, before it makes the version key or starts
  // the network thread, so the test must leave before using them.
  if (!ready()) return;
  // The clients first: two bans name their identities.
  ProtocolClient& byUid = newClient("127.0.0.62");
  ProtocolClient& byUidHash = newClient("127.0.0.64");
  // Created one second before kNow with a length of 300, this ban has 299 seconds left, which the
  // client reads as 00:04:59. A length of 0 makes a ban permanent.
  ban(101, "127\\.0\\.0\\.60", "", "", "", "", kNow - 1, 300, "spam");
  ban(102, "", "troll.*", "", "", "", kNow, 0, "");
  ban(103, "", "", uniqueId(byUid), "", "", kNow, 0, "uid");
  // Matches on the unique identifier alone, so the client's nickname "quiet" and its address play
  // no part.
  ban(104, "", "", "nobody=", sha1Base64("machine-7"), "", kNow, 0, "hwid");
  // No client has the identifier "nobody=", so only the hash can match here and in the next ban.
  // This one is the hash of the hwid text the client sends.
  ban(105, "", "", "nobody=", sha1Base64(uniqueId(byUidHash)), "", kNow, 0, "uid hash");
  ban(106, "", "anon", "", "", "empty", kNow, 0, "no identity");
  // The word "empty" stands for clients without an identity id. The nickname has to match as well:
  // "innocent" also joins without an id and is let in.
  ban(108, "", "twice", "", "", "", kNow, 0, "second");
  // The higher id is inserted first, so a choice by insertion order would give "second" and fail
  // the case below.
  ban(107, "", "twice", "", "", "", kNow, 0, "first");
  // Ended 700 seconds before kNow but still stored. It goes on refusing, with the remaining time
  // held at zero instead of going negative.
  ban(109, "", "late", "", "", "", kNow - 1000, 300, "expired");
  startServer();

  struct Case {
    const char* what;
    ProtocolClient* client;
    std::string nickname;
    std::string extra;
    std::string text;
    bool identityBan;
  };
  // The table keeps plain pointers to the clients. They stay valid while newClient adds more,
  // because the fixture's vector holds each client through its own unique_ptr.
  const Case cases[] = {
      {"address rule, temporary", &newClient("127.0.0.60"), "someone", "",
       "You are banned temporarily. Reason: \"spam\"\nTry again in 00:04:59", false},
      {"nickname rule, permanent without reason", &newClient("127.0.0.61"), "trollface", "",
       "You are banned permanently.", false},
      {"unique identifier", &byUid, "quiet", "", "You are banned permanently. Reason: \"uid\"", false},
      {"hardware hash of hwid", &newClient("127.0.0.63"), "machine", "hwid=machine-7",
       "You are banned permanently. Reason: \"hwid\"", false},
      {"hardware hash of the identity without hwid", &byUidHash, "nohwid", "",
       "You are banned permanently. Reason: \"uid hash\"", false},
      {"clients without an identity id", &newClient("127.0.0.65"), "anon", "",
       "You are banned permanently. Reason: \"no identity\"", true},
      {"two bans: the lower id wins", &newClient("127.0.0.66"), "twice", "",
       "You are banned permanently. Reason: \"first\"", false},
      {"ended but not yet removed", &newClient("127.0.0.67"), "late", "",
       "You are banned temporarily. Reason: \"expired\"\nTry again in 00:00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientInitFields fields;
    fields.nickname = c.nickname;
    fields.extra = c.extra;
    const std::string answer = join(*c.client, fields);
    EXPECT_EQ(field(answer, "id"), "3329") << answer;
    EXPECT_EQ(field(answer, "msg"), "connection failed, you are banned");
    EXPECT_EQ(field(answer, "extra_msg"), c.text) << answer;
    EXPECT_EQ(field(answer, "reason_no_myklid"), c.identityBan ? "1" : "<none>") << answer;
    // Checked after each refusal: a banned client must not leave an entry in the tree.
    EXPECT_EQ(treeClientCount(), 0u);
  }
  {
    VirtualServerBase::ServerLock lock(*server);
    // Only the ban that decided the refusal counts an enforcement. Ban 108 matched the same
    // nickname but stays at 0.
    EXPECT_EQ(server->records().bans()->findById(107)->enforcements(), 1u);
    EXPECT_EQ(server->records().bans()->findById(108)->enforcements(), 0u);
  }

  // The whole line as the client reads it.
  ClientInitFields fields;
  fields.nickname = "trollking";
  // Compares the raw line, with spaces still escaped as \s, so an extra parameter or a changed
  // order would fail here though the field checks above would miss it.
  EXPECT_EQ(join(newClient("127.0.0.68"), fields),
            "error id=3329 msg=connection\\sfailed,\\syou\\sare\\sbanned extra_msg=You\\sare\\sbanned\\spermanently.");

  // Nobody else is refused.
  fields.nickname = "innocent";
  // Calling rfind with position 0 tests for a prefix: the result is 0 only when the answer starts
  // with "initserver".
  EXPECT_EQ(join(newClient("127.0.0.70"), fields).rfind("initserver", 0), 0u);
}

TEST_P(AdmissionBans, ClientsThatMayIgnoreBansJoinDespiteBansAndFlood) {
  if (!ready()) return;
  ban(101, "127\\.0\\.0\\.80", "", "", "", "", kNow, 0, "everyone here");
  startServer();
  {
    VirtualServerBase::ServerLock lock(*server);
    // Nothing in the test assigns a group, so the exemption reaches the joining clients only
    // because new identities already belong to group 8.
    EXPECT_TRUE(
        server->permissionManager().serverGroupAddPerm(8, getPermissionIdByName("b_client_ignore_bans"), 1).ok());
  }
  // Four joins within a second would be a flood from one address.
  for (int i = 0; i < 4; ++i) {
    ClientInitFields fields;
    fields.nickname = "regular" + std::to_string(i);
    EXPECT_EQ(join(newClient("127.0.0.80"), fields).rfind("initserver", 0), 0u) << i;
  }
  EXPECT_EQ(treeClientCount(), 4u);
}

TEST_P(AdmissionBans, AClientWhoseNewAddressIsBannedIsDisconnected) {
  if (!ready()) return;
  startServer();
  ProtocolClient& mover = newClient("127.0.0.110");
  ProtocolClient& watcher = newClient("127.0.0.111");
  ASSERT_EQ(join(mover, "mover").rfind("initserver", 0), 0u);
  ASSERT_EQ(join(watcher, "watcher").rfind("initserver", 0), 0u);
  // Written while the server runs, and for addresses from which neither client joined, so both
  // joins above are unaffected.
  ban(201, "10\\.1\\.1\\..*", "", "", "", "", kNow - 100, 600, "moved away");
  uint64_t channelId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    // The running server works from its loaded bans; without this reload it would not know the row
    // just inserted.
    ASSERT_EQ(server->records().bans()->loadFromDatabase(), ERROR_ok);
    channelId = server->chanClients()->getDefaultChannelID();
  }
  const PeerEndpoint banned(boost::asio::ip::make_address("10.1.1.5"), 4000);
  // Three calls in a fixed order: the client's present address matches no ban, the new one removes
  // it, and the repeat finds no such client because the second call already took it out of the
  // tree.
  EXPECT_EQ(server->admission().banAndDisconnectClient(mover.clientId(), mover.local()), AddressChange::stays);
  EXPECT_EQ(server->admission().banAndDisconnectClient(mover.clientId(), banned), AddressChange::disconnected);
  EXPECT_EQ(server->admission().banAndDisconnectClient(mover.clientId(), banned), AddressChange::unknownClient);
  const auto left = watcher.waitForCommand("notifyclientleftview", 10000);
  ASSERT_TRUE(left.has_value());
  // The value of bantime is what remains, not the full length: created 100 seconds ago with a
  // length of 600 leaves 500.
  EXPECT_EQ(*left, "notifyclientleftview cfid=" + std::to_string(channelId) +
                       " ctid=0 reasonid=6 invokerid=0 invokername=server reasonmsg=moved\\saway bantime=500 clid=" +
                       std::to_string(mover.clientId()));
  EXPECT_EQ(treeClientCount(), 1u);

  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_TRUE(
        server->permissionManager().serverGroupAddPerm(8, getPermissionIdByName("b_client_ignore_bans"), 1).ok());
  }
  // The same banned endpoint that removed the first client. The permission granted a moment ago
  // already protects a client that was connected before the grant.
  EXPECT_EQ(server->admission().banAndDisconnectClient(watcher.clientId(), banned), AddressChange::stays);
  EXPECT_EQ(treeClientCount(), 1u);
}

// Proofs that fail leave the client to join without an identity id.
TEST_P(AdmissionBans, AFailedIdentityProofAdmitsWithoutAnId) {
  if (!ready()) return;
  identity_test::ProofMaker maker;
  RevocationLists lists;
  startServer();
  checkProofsWith(lists);
  const identity_test::Binding anyBinding{};
  MyKorvalinkIdProof shortId = maker.proof(anyBinding);
  // Dropping one byte leaves the 32 bytes named in the first case, a length the check rejects as
  // invalid data.
  shortId.id.pop_back();

  struct Case {
    const char* what;
    MyKorvalinkIdProof proof;
    std::function<void()> before;
    const char* line;
  };
  // The order matters. The second case needs lists that were never published, and the third
  // publishes one just before its join, so swapping them would remove the out of date condition.
  const Case cases[] = {
      {"a 32-byte id", shortId, nullptr, "rejecting mykorvalinkid: data is invalid"},
      {"a list never loaded", maker.proof(anyBinding), nullptr, "rejecting mykorvalinkid: revoke list out of date"},
      {"a revoked user key", maker.proof(anyBinding), [&] { lists.identities.publish({maker.userPublicKey()}, 4000); },
       "rejecting mykorvalinkid: user public key revoked"},
  };
  int address = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    ClientInitFields fields;
    fields.nickname = "proof" + std::to_string(address);
    fields.extra = identity_test::ProofMaker::parameters(c.proof);
    ProtocolClient& client = newClient("127.0.0." + std::to_string(address++));
    // The log collects over all cases, and this general message appears in each of them, so it is
    // compared with its count before the join. The specific reason differs per case and can be
    // expected exactly once.
    const size_t refusals = log.count("client is connecting with a invalid or revoked myKorvalink ID");
    const std::string answer = join(client, fields);
    ASSERT_EQ(answer.rfind("initserver", 0), 0u) << answer;
    EXPECT_EQ(field(answer, "client_mykorvalink_id"), "") << answer;
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(log.count("client is connecting with a invalid or revoked myKorvalink ID"), refusals + 1);
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(
        server->chanClients()->getClient(client.clientId())->getVariableAsString(client_prop::client_mykorvalink_id),
        "");
  }
  // The client's own claim of an id is not taken.
  ClientInitFields claimed;
  claimed.extra = "client_mykorvalink_id=Aa1";
  EXPECT_EQ(field(join(newClient("127.0.0.99"), claimed), "id"), "1538");
}

TEST_P(AdmissionBans, AValidIdentityProofGivesTheClientItsIdAndIdBansApply) {
  if (!ready()) return;
  identity_test::ProofMaker maker;
  const std::string idText = nativeBase64Encode(maker.id.data(), maker.id.size());
  // Needs both the nickname and the id, so one proof maker can serve a client that is admitted and
  // one that is refused.
  ban(301, "", "marked", "", "", idText, kNow, 0, "by identity");
  RevocationLists lists;
  // An empty list revokes nobody, but it has to be published: lists that were never loaded make
  // the check reject the proof as out of date.
  lists.identities.publish({}, 4000);
  startServer();
  checkProofsWith(lists);
  // The clientinit of a client after its handshake, with a proof for the
  // keys its connection ended up with.
  auto joinWithProof = [&](ProtocolClient& client, const std::string& nickname) -> std::string {
    if (!client.handshake()) return "no handshake";
    std::shared_ptr<Connection> connection = packetHandler->getConnection(0, client.local());
    if (!connection) return "no connection";
    // The server takes the client's last handshake step on its own thread.
    PacketKeyNonce keys;
    // Polls the server's side of the connection up to 1000 times with 10 ms pauses, about ten
    // seconds, and stops as soon as the keys are derived.
    for (int i = 0; i < 1000 && keys.state != PacketKeyNonce::DERIVED; ++i) {
      if (!connection->getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, INIT1, 0, keys) ||
          keys.state != PacketKeyNonce::DERIVED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (keys.state != PacketKeyNonce::DERIVED) return "no connection keys";
    ClientInitFields fields;
    fields.nickname = nickname;
    fields.extra = identity_test::ProofMaker::parameters(maker.proof(keys.bytes));
    client.sendCommand(protocol_test::clientInitText(client, versionKey, fields));
    // Either answer may come, so short waits for the two alternate. If neither arrives, the empty
    // string makes the caller's checks fail.
    for (int i = 0; i < 100; ++i) {
      if (auto init = client.waitForCommand("initserver", 100)) return *init;
      if (auto error = client.waitForCommand("error", 100)) return *error;
    }
    return "";
  };

  ProtocolClient& holder = newClient("127.0.0.120");
  const std::string init = joinWithProof(holder, "holder");
  ASSERT_EQ(init.rfind("initserver", 0), 0u) << init;
  EXPECT_EQ(field(init, "client_mykorvalink_id"), idText);
  // The join is logged before the channel list goes out.
  EXPECT_TRUE(holder.waitForCommand("channellistfinished").has_value());
  EXPECT_EQ(log.count("client connected 'holder'"), 1u);
  EXPECT_EQ(log.count(" using a myKorvalink ID from 127.0.0.120:"), 1u);
  EXPECT_EQ(log.count("rejecting mykorvalinkid"), 0u);

  // Same id as the holder, now with the banned nickname. The refusal carries the reason_no_myklid
  // marker, as the ban on clients without an id does.
  const std::string refused = joinWithProof(newClient("127.0.0.121"), "marked");
  EXPECT_EQ(field(refused, "id"), "3329") << refused;
  EXPECT_EQ(field(refused, "extra_msg"), "You are banned permanently. Reason: \"by identity\"");
  EXPECT_EQ(field(refused, "reason_no_myklid"), "1");
  EXPECT_EQ(treeClientCount(), 1u);
}

// Parameterised tests run only once instantiated; this suite runs on the first schema backend
// alone.
INSTANTIATE_TEST_SUITE_P(Sqlite, AdmissionBans, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
}  // namespace admission_test
