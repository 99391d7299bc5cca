/*
 * Follows a client from construction to destruction: finding or creating its database record,
 * checking and cleaning its texts, and untangling its links to other clients. Most tests go
 * through the tree's addClient and delClient and then compare the client with the rows in the
 * in-memory storage. Two build a Client directly, without a tree, to reach normalization and the
 * check that ends the process. Failures are provoked by setting the storage's fail members, which
 * stay in force until they are reset.
 */
#include "common/chanclients/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/chanclients/tree_test_support.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/recording_log_sink.h"
#include "support/quiet_transmission.h"
#include "support/stderr_sink.h"

namespace {

using namespace client_prop;

// Records releaseClient; the other transport calls are not reached here.
class RecordingTransport : public QuietTransmission {
 public:
  void releaseClient(uint16_t clientId) override { released.push_back(clientId); }
  std::vector<uint16_t> released;
};

class ClientTest : public DefaultChannelTreeTest {
 protected:
  ClientTest() : DefaultChannelTreeTest(7) {}
  RecordingLogSink log;
};

TEST_F(ClientTest, FirstConstructionStoresTheIdentitySecondReusesIt) {
  ResultCode error = 1;
  uint16_t first = tree->addClient(1, clientProps("identity-A", "Alice"), error);
  ASSERT_EQ(error, ERROR_ok);
  Client* a = tree->getClient(first);
  ASSERT_EQ(storage.clients.size(), 1u);
  // Copied out because the id is still needed after delClient(first) has removed the client.
  uint64_t dbid = a->getDatabaseID();
  EXPECT_NE(dbid, 0u);
  EXPECT_EQ(a->getVariableAsUInt64(client_database_id), dbid);
  EXPECT_EQ(a->getVariableAsUInt64(client_created), static_cast<uint64_t>(ManualClock::wallSeconds));
  // The key ends in 7, the fixture's server id, since property rows are kept per owner and server.
  EXPECT_EQ(storage.properties.count({PropertyOwner::client, dbid, 7}), 1u) << "property rows written";
  EXPECT_EQ(a->updateLastConnected("192.0.2.1"), ERROR_ok);
  EXPECT_EQ(a->addTransferredBytes(10, 20), ERROR_ok);
  tree->delClient(first);

  // The second connection finds the record and its counters, and stores a
  // new nickname.
  uint16_t second = tree->addClient(1, clientProps("identity-A", "Alicia"), error);
  ASSERT_EQ(error, ERROR_ok);
  Client* again = tree->getClient(second);
  EXPECT_EQ(storage.clients.size(), 1u);
  EXPECT_EQ(again->getDatabaseID(), dbid);
  EXPECT_EQ(again->getLastIP(), "192.0.2.1");
  // The count is 1 although this is the second construction: updateLastConnected raises it, and
  // that ran once.
  EXPECT_EQ(again->getVariableAsUInt64(client_totalconnections), 1u);
  EXPECT_EQ(again->getVariableAsUInt64(client_month_bytes_uploaded), 10u);
  EXPECT_EQ(again->getVariableAsUInt64(client_total_bytes_downloaded), 20u);
  EXPECT_EQ(storage.clients.at(dbid).record.nickname, "Alicia");
}

TEST_F(ClientTest, QueryClientsMayUseInstanceWideAccounts) {
  uint64_t account = storage.addStoredClient(0, "admin-uid", "serveradmin");
  ResultCode error = 1;
  // Type 1 makes this a ServerQuery client. Its unique id matches the row of server 0, so that
  // account is used and no row for server 7 is added.
  uint16_t q = tree->addClient(1, clientProps("admin-uid", "renamed admin", 1), error);
  ASSERT_EQ(error, ERROR_ok);
  EXPECT_EQ(tree->getClient(q)->getDatabaseID(), account);
  EXPECT_EQ(storage.clients.size(), 1u);
  EXPECT_EQ(storage.nameUpdates, 0) << "a ServerQuery client doesn't store its nickname";

  // A voice client with an identity known only on server 0 gets its own record.
  uint16_t v = tree->addClient(1, clientProps("admin-uid", "voice"), error);
  ASSERT_EQ(error, ERROR_ok);
  EXPECT_NE(tree->getClient(v)->getDatabaseID(), account);
  EXPECT_EQ(storage.clients.at(tree->getClient(v)->getDatabaseID()).serverId, 7u);

  // The guest account is made on demand and found again.
  uint64_t guest = tree->getQueryClientDatabaseID("ServerQuery");
  EXPECT_NE(guest, 0u);
  EXPECT_EQ(storage.clients.at(guest).record.nickname, "ServerQuery Guest");
  EXPECT_EQ(tree->getQueryClientDatabaseID("ServerQuery"), guest);
  EXPECT_EQ(tree->getQueryClientDatabaseID("unknown"), 0u);
}

TEST_F(ClientTest, DatabaseFailuresStopConstruction) {
  storage.failLookups = ERROR_database_error;
  ResultCode error = 0;
  EXPECT_EQ(tree->addClient(1, clientProps("x", "xyz"), error), 0);
  EXPECT_EQ(error, ERROR_database_error);
  EXPECT_EQ(tree->getClientCount(), 0u);
  // A refused login must not leave its nickname reserved, or the next attempt with the same name
  // would collide with it.
  EXPECT_FALSE(tree->isNicknameInUse("xyz"));
  storage.failLookups.reset();

  // A failed property save undoes the new record.
  storage.failSave = ERROR_database_error;
  // The lookup finds nothing, so a row is inserted, and then saving its properties fails. The
  // empty client map shows that the row was deleted again.
  EXPECT_EQ(tree->addClient(1, clientProps("x", "xyz"), error), 0);
  EXPECT_EQ(error, ERROR_database_error);
  EXPECT_TRUE(storage.clients.empty());

  // When the record can't be deleted either, the login fails with an ERROR
  // line and the server keeps running.
  storage.failDelete = ERROR_database_error;
  // failSave is still set, so the save fails first and the delete that should undo the insert
  // fails after it. The caller still gets the save's error code.
  EXPECT_EQ(tree->addClient(1, clientProps("x", "xyz"), error), 0);
  EXPECT_EQ(error, ERROR_database_error);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().level, LOG_ERROR);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the line open.
  EXPECT_EQ(log.lines.back().text.rfind("unable to delete client after failed save", 0), 0u);
}

TEST_F(ClientTest, ChangedVariablesTable) {
  // One character of four bytes. Thirty of them take 120 bytes and still pass as a nickname, which
  // shows that the limit counts characters, not bytes.
  const std::string fourByte = "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    std::function<void(Variables&)> change;
    uint32_t expected;
  };
  std::vector<Case> cases = {
      {"nothing changed", [](Variables&) {}, ERROR_ok},
      {"nickname 2", [&](Variables& v) { v.setTextVariable(client_nickname, "ab"); }, ERROR_invalid_parameter_size},
      {"nickname 3", [&](Variables& v) { v.setTextVariable(client_nickname, "abc"); }, ERROR_ok},
      {"nickname 30", [&](Variables& v) { v.setTextVariable(client_nickname, repeated("n", 30)); }, ERROR_ok},
      {"nickname 31", [&](Variables& v) { v.setTextVariable(client_nickname, repeated("n", 31)); },
       ERROR_invalid_parameter_size},
      {"nickname 30 four-byte", [&](Variables& v) { v.setTextVariable(client_nickname, repeated(fourByte, 30)); },
       ERROR_ok},
      {"away 81", [&](Variables& v) { v.setTextVariable(client_away_message, repeated("a", 81)); },
       ERROR_invalid_parameter_size},
      {"talk request 51", [&](Variables& v) { v.setTextVariable(client_talk_request_msg, repeated("t", 51)); },
       ERROR_invalid_parameter_size},
      {"description 201", [&](Variables& v) { v.setTextVariable(client_description, repeated("d", 201)); },
       ERROR_invalid_parameter_size},
      {"unique id", [](Variables& v) { v.setTextVariable(client_unique_identifier, "x"); }, ERROR_invalid_parameter},
      {"talking flag", [](Variables& v) { v.setVariableAsBool(client_flag_talking, true); }, ERROR_invalid_parameter},
  };
  for (const Case& c : cases) {
    // A fresh set for each case keeps one case's changes from leaking into the next.
    Variables v(clientPropertyPrototype());
    c.change(v);
    EXPECT_EQ(Client::checkChangedVariables(v), c.expected) << c.what;
  }
  // Malformed UTF-8 is refused even in a text whose length isn't limited here.
  Variables away(clientPropertyPrototype());
  // 0xC3 opens a two-byte sequence, and the text ends before the second byte.
  away.setTextVariable(client_away_message, "\xC3");
  EXPECT_EQ(Client::checkChangedVariables(away), ERROR_convert_error);
}

TEST_F(ClientTest, DestructionUndoesMutesAndReleasesTheTransport) {
  ResultCode error = 0;
  uint16_t a = tree->addClient(1, clientProps("a", "aaa"), error);
  uint16_t b = tree->addClient(1, clientProps("b", "bbb"), error);
  uint16_t c = tree->addClient(1, clientProps("c", "ccc"), error);
  Client* ca = tree->getClient(a);
  Client* cb = tree->getClient(b);
  Client* cc = tree->getClient(c);
  // A mutes B; C mutes A.
  ca->m_clientMuteSet[b] = cb;
  // A mute is recorded on both sides: the muter's m_clientMuteSet and the muted client's
  // m_clientMutedBySet. Each holds raw pointers, so a client that goes away has to be erased from
  // the other side's map, or a dangling pointer would stay there.
  cb->m_clientMutedBySet[a] = ca;
  cc->m_clientMuteSet[a] = ca;
  ca->m_clientMutedBySet[c] = cc;
  std::vector<uint16_t> mutedBy;
  ca->getMutedByList(mutedBy);
  EXPECT_EQ(mutedBy, (std::vector<uint16_t>{c}));
  RecordingTransport transport;
  // The transport is a local of this test while the tree outlives the test body, so the client
  // must be deleted before the end of the body.
  ca->m_pTransmission = &transport;
  tree->delClient(a);
  EXPECT_TRUE(cb->m_clientMutedBySet.empty());
  EXPECT_TRUE(cc->m_clientMuteSet.empty());
  EXPECT_EQ(transport.released, (std::vector<uint16_t>{a}));

  cb->m_clientMuteSet[c] = cc;
  cc->m_clientMutedBySet[b] = cb;
  // Called on the muter, it must clear the muted client's side as well.
  cb->removeMutedClient(c);
  EXPECT_TRUE(cb->m_clientMuteSet.empty());
  EXPECT_TRUE(cc->m_clientMutedBySet.empty());
  cb->removeMutedClient(c);  // not muted: nothing happens
}

TEST_F(ClientTest, NormalizedNicknameAndTexts) {
  ResultCode error = 0;
  Client client(storage, 7, 0, nullptr, clientProps("u", "  nick\tname \n"), error);
  client.setTextVariable(client_away_message, "away\nmessage");
  // 0x28 can't continue the sequence that 0xC3 opens. A text that isn't valid UTF-8 becomes empty,
  // whereas control characters are just cut out of a valid one.
  client.setTextVariable(client_description, "\xC3\x28");
  client.normalizeNickname();
  EXPECT_EQ(client.getVariableAsString(client_nickname), "nickname");
  EXPECT_EQ(client.getVariableAsString(client_away_message), "awaymessage");
  EXPECT_EQ(client.getVariableAsString(client_description), "");
}

// The failed lookup leaves the client object alive but without a database id, the state in which
// saveProperties must not go on.
TEST(ClientDeathTest, StoringWithoutDatabaseIdIsCritical) {
  MemoryTreeStorage storage;
  storage.failLookups = ERROR_database_error;
  ResultCode error = 0;
  Client client(storage, 7, 0, nullptr, clientProps("u", "nick"), error);
  ASSERT_EQ(error, ERROR_database_error);
  auto run = [&] {
    // EXPECT_EXIT matches its pattern against the child process's stderr, so the sink is created
    // inside the statement that the child runs.
    StderrSink sink;
    client.saveProperties().ignore();  // ends the process before a result
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), "Assertion \"m_ClientDBID.is_assigned\\(\\)\" failed");
}

}  // namespace
