// Notifications of the virtual server core on a stored server with a channel
// tree: a client's login announcement, description changes, connection
// information, the status variables, log names and the talk flag of tree
// clients.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/recording_receive.h"
#include "server/virtualserver_fixture.h"

namespace {

using vstest::VirtualServerDatabase;

// Connection figures without a real connection: the address only when the
// mask asks for it.
class ConnectionInfoHandler : public StubServerPacketHandler {
 public:
  using StubServerPacketHandler::StubServerPacketHandler;
  // Replaces the text instead of adding to it. The client id in `missing` stands for a connection
  // that cannot be read; it starts as 0, so clients with other ids get figures until a test sets
  // it.
  ResultCode connectionInfoText(uint16_t clientId, uint32_t mask, std::string& text) override {
    if (clientId == missing) return ERROR_invalid_clientid;
    text = "connection_ping=5";
    if ((mask & 0x200) != 0) text += " connection_client_ip=127.0.0.1";
    return ERROR_ok;
  }
  uint16_t missing = 0;
};

constexpr uint64_t kNowMs = 700000;
// Idle times are differences to this constant, so they can be compared exactly: a last activity at
// 695500 gives 4500.
uint64_t fixedNow() { return kNowMs; }

class VirtualServerNotify : public VirtualServerDatabase {
 protected:
  // The base class gets the addresses of the two fields, and the tests then use `first` and
  // `second` as the ids of the channels it made.
  std::vector<StartChannel> startChannels() override { return {{&first}, {&second}}; }
  std::unique_ptr<VirtualServerPacketHandler> startHandler() override {
    auto handler = std::make_unique<ConnectionInfoHandler>(udp, std::vector<std::string>{"127.0.0.1"}, port);
    // The raw pointer is kept before ownership passes to the caller, so a test can change the
    // handler later. It is valid only as long as the handler's new owner keeps it.
    infoHandler = handler.get();
    return handler;
  }

  void SetUp() override {
    // Set before the base class starts anything, so code that runs during its SetUp already reads
    // the fixed time.
    setSteadyClockSource(fixedNow);
    VirtualServerDatabase::SetUp();
  }
  void TearDown() override {
    setSteadyClockSource(nullptr);
    VirtualServerDatabase::TearDown();
  }

  // A voice client of the tree in the channel, seeing (subscribed to) it.
  uint16_t joinTree(uint64_t channelId, const std::string& name) {
    return vstest::joinTreeClient(*server, channelId, name, &voice);
  }

  // A ServerQuery session on the server.
  void addQuery(uint16_t id) {
    // The database id is derived from the client id, so tests can predict it: session 50 has
    // database id 550, as the log names show. All sessions are placed in the first channel,
    // whatever they register for later.
    VirtualServerBase::OnlineClient client(500 + id, "query" + std::to_string(id), first, true);
    client.nickname = "query" + std::to_string(id);
    client.transmission = &query;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(id, client);
  }

  RecordingReceive voice{true};  // outlives the server, which tells it its clients left
  RecordingReceive query{false};
  ConnectionInfoHandler* infoHandler = nullptr;
  uint64_t first = 0;
  uint64_t second = 0;
};

TEST_P(VirtualServerNotify, ALoginIsShownToTheChannelsViewersAndListenersButNotToTheClient) {
  const uint16_t viewer = joinTree(first, "viewer");
  const uint16_t elsewhere = joinTree(second, "elsewhere");
  addQuery(50);  // server events
  addQuery(51);  // this channel
  addQuery(52);  // another channel
  addQuery(53);  // no registration
  // Session 50 matches the login twice, once through the server events and once through channel id
  // 0, which covers all channels. It must still get a single line.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 50, 0));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 50, 0));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 51, first));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 52, second));
  const uint16_t newcomer = joinTree(first, "newcomer");
  // Drops what the joins sent to the voice clients. The query recorder is not cleared, so the
  // checks on it cover everything the sessions have received since they were added.
  voice.clear();

  ASSERT_EQ(server->notifyClientLogin(newcomer), ERROR_ok);
  std::string line;
  {
    VirtualServerBase::ServerLock lock(*server);
    line = server->chanClients()->getClient(newcomer)->getListEntry();
  }
  // An empty entry would make the expected text match a notification that carries no client at
  // all, so it is ruled out first.
  ASSERT_FALSE(line.empty());
  const std::string view = "notifycliententerview cfid=0 ctid=" + std::to_string(first) + " reasonid=0 " + line;
  EXPECT_EQ(voice.textsTo(viewer), std::vector<std::string>{view});
  EXPECT_TRUE(voice.textsTo(newcomer).empty());
  EXPECT_TRUE(voice.textsTo(elsewhere).empty());
  EXPECT_EQ(query.textsTo(50), std::vector<std::string>{view}) << "once, though registered twice";
  EXPECT_EQ(query.textsTo(51), std::vector<std::string>{view});
  EXPECT_TRUE(query.textsTo(52).empty());
  EXPECT_TRUE(query.textsTo(53).empty());
}

TEST_P(VirtualServerNotify, UnknownClientsAreReportedAndNothingIsSent) {
  log.clear();
  EXPECT_EQ(server->notifyClientLogin(999), ERROR_invalid_clientid);
  EXPECT_EQ(log.count("notifyClientLogin() invalid clientID", LOG_ERROR), 1u);
  EXPECT_EQ(server->notifyChannelDescriptionChanged(999, first), ERROR_invalid_clientid);
  EXPECT_EQ(server->sendServerVariables(999), ERROR_invalid_clientid);
  EXPECT_EQ(server->deliverConnectionInfo(999), ERROR_invalid_clientid);
  EXPECT_EQ(server->updateClientIdleTime(999), ERROR_invalid_clientid);
  // No client joins in this test, so the recorders must be empty from its start, not just since
  // the last call.
  EXPECT_TRUE(voice.sent.empty());
  EXPECT_TRUE(query.sent.empty());
}

TEST_P(VirtualServerNotify, DescriptionChangesReachVoiceClientsAndChannelListeners) {
  const uint16_t viewer = joinTree(first, "viewer");
  addQuery(50);
  addQuery(51);
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 50, first));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 51, second));
  // The braces give all three ids the type uint16_t, which the loop's initializer list needs. Each
  // call addresses one client and returns ok even for session 51, which is registered for the
  // other channel and so gets nothing.
  for (uint16_t id : {viewer, uint16_t{50}, uint16_t{51}}) {
    EXPECT_EQ(server->notifyChannelDescriptionChanged(id, first), ERROR_ok);
  }
  const std::string line = "notifychanneldescriptionchanged cid=" + std::to_string(first);
  EXPECT_EQ(voice.textsTo(viewer), std::vector<std::string>{line});
  EXPECT_EQ(query.textsTo(50), std::vector<std::string>{line});
  EXPECT_TRUE(query.textsTo(51).empty());
}

TEST_P(VirtualServerNotify, ConnectionInfoGoesToEveryRequesterWithAddressesOnlyWhereAllowed) {
  const uint16_t target = joinTree(first, "target");
  const uint16_t other = joinTree(first, "other");
  const uint16_t plain = joinTree(second, "plain");
  const uint16_t allowed = joinTree(second, "allowed");
  {
    VirtualServerBase::ServerLock lock(*server);
    PermissionItem view;
    view.permissionId = static_cast<int32_t>(getPermissionIdByName("b_client_remoteaddress_view"));
    view.value = 1;
    const uint64_t databaseId = server->chanClients()->getClient(allowed)->getDatabaseID();
    // The right is stored under the client's database id, not its connection id. Only one of the
    // two requesters gets it, so the same delivery has to produce two different texts.
    ASSERT_EQ(server->permissionManager().clientPerms().addClientPerm(databaseId, view), ERROR_ok);
    // Written straight into the variable: the delivery reports the stored idle time and does not
    // work it out from the clock.
    server->chanClients()->getClient(target)->setVariableAsUInt64(client_prop::client_idle_time, 1234);
  }
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, plain, target));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, allowed, target));
  // The same requester waits for two targets. Delivering the first must use up only the request
  // for that target.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, plain, other));
  voice.clear();

  ASSERT_EQ(server->deliverConnectionInfo(target), ERROR_ok);
  const std::string head = "notifyconnectioninfo clid=" + std::to_string(target) + " connection_ping=5";
  const std::string tail =
      " connection_filetransfer_bandwidth_sent=0 connection_filetransfer_bandwidth_received=0 "
      "connection_idle_time=1234";
  EXPECT_EQ(voice.textsTo(plain), std::vector<std::string>{head + tail});
  // The address stands between the ping and the transfer figures, because the handler's text goes
  // in as a block before the server adds its own fields.
  EXPECT_EQ(voice.textsTo(allowed), std::vector<std::string>{head + " connection_client_ip=127.0.0.1" + tail});

  // The answered requests are gone, the one for another target stays.
  voice.clear();
  ASSERT_EQ(server->deliverConnectionInfo(target), ERROR_ok);
  EXPECT_TRUE(voice.sent.empty());
  // Registering a request that is still waiting returns false, so the call doubles as a probe:
  // false for the other target means that request is still there. True on the next line means the
  // answered one was removed, and it also registers a new request for the step below.
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, plain, other));
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, plain, target));

  // A connection that cannot be read ends the delivery; the request waits.
  infoHandler->missing = target;
  EXPECT_EQ(server->deliverConnectionInfo(target), ERROR_invalid_clientid);
  // False again, so the failed delivery did not use up the request.
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, plain, target));
}

TEST_P(VirtualServerNotify, IdleTimeCountsFromTheLastActivity) {
  const uint16_t id = joinTree(first, "idle");
  {
    VirtualServerBase::ServerLock lock(*server);
    // With the clock fixed at 700000 this is 695500, so the update has to store exactly 4500.
    server->chanClients()->getClient(id)->m_lastActivity = kNowMs - 4500;
  }
  ASSERT_EQ(server->updateClientIdleTime(id), ERROR_ok);
  VirtualServerBase::ServerLock lock(*server);
  EXPECT_EQ(server->chanClients()->getClient(id)->getVariableAsUInt64(client_prop::client_idle_time), 4500u);
}

TEST_P(VirtualServerNotify, StatusVariablesCountClientsChannelsAndQuerySessions) {
  const uint16_t viewer = joinTree(first, "viewer");
  joinTree(second, "second");
  addQuery(50);
  // The figures are stored only by this step, so it has to run after the joins. The client count
  // includes the query session: two voice clients and one session make 3, while the query count is
  // 1.
  server->updateServerStatusVariables();
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->getVariableAsUInt(server_prop::virtualserver_clientsonline), 3u);
    EXPECT_EQ(server->getVariableAsUInt(server_prop::virtualserver_queryclientsonline), 1u);
    EXPECT_EQ(server->getVariableAsUInt(server_prop::virtualserver_channelsonline), 2u);
    EXPECT_LE(server->getVariableAsUInt64(server_prop::virtualserver_uptime), 5u);
  }

  ASSERT_EQ(server->sendServerVariables(viewer), ERROR_ok);
  ASSERT_EQ(server->sendServerVariables(50), ERROR_ok);
  const std::vector<std::string> texts = voice.textsTo(viewer);
  ASSERT_EQ(texts.size(), 1u);
  // rfind with position 0 only looks at the start of the text, so this tests for the prefix.
  EXPECT_EQ(texts[0].rfind("notifyserverupdated ", 0), 0u) << texts[0];
  EXPECT_NE(texts[0].find(" virtualserver_clientsonline=3"), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find(" virtualserver_channelsonline=2"), std::string::npos) << texts[0];
  EXPECT_EQ(texts[0].find("virtualserver_keypair"), std::string::npos) << "the key never leaves the server";
  EXPECT_TRUE(query.textsTo(50).empty()) << "voice clients only";
}

TEST_P(VirtualServerNotify, LogNamesQuoteNicknamesAndChannelNames) {
  const uint16_t id = joinTree(first, "Alice Smith");
  uint64_t databaseId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    // The store assigns this id, so it is read back instead of being written into the expected
    // name.
    databaseId = server->chanClients()->getClient(id)->getDatabaseID();
  }
  addQuery(50);
  const struct {
    std::string actual;
    std::string expected;
  } cases[] = {
      {server->clientLogName(id), "'Alice Smith'(id:" + std::to_string(databaseId) + ")"},
      {server->clientLogName(uint16_t{50}), "'query50'(id:550)"},
      {server->clientLogName(static_cast<const Client*>(nullptr)), "'server'(id:0)"},
      {server->clientLogName(uint16_t{0}), "'server'(id:0)"},
      {server->getChannelName(first), "'c" + std::to_string(first) + "'(id:" + std::to_string(first) + ")"},
      {server->getChannelName(987654), "'<error>'(id:<error>)"},
      {server->channelLogName(nullptr), "'<error>'(id:<error>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_P(VirtualServerNotify, TheTalkStepSetsTheTalkFlagOfTreeClients) {
  const uint16_t id = joinTree(first, "talker");
  // Takes the lock for each reading and releases it on return, so it can be called between the
  // updates, which run without a lock held by the test.
  auto flag = [&] {
    VirtualServerBase::ServerLock lock(*server);
    return server->chanClients()->getClient(id)->getVariableAsBool(client_prop::client_flag_talking);
  };
  {
    VirtualServerBase::ServerLock lock(*server);
    // An old value, so that the final check can tell that talking moved the last activity.
    server->chanClients()->getClient(id)->m_lastActivity = 1'000;
  }
  server->noteTalkTime(id, 20'000);
  // The times are passed in, so the fixed clock plays no part here. At 20010 the last talk is 10
  // ms old and the flag is set; at 20400 it is 400 ms old and the flag is cleared.
  server->updateTalkStatus(20'010);
  EXPECT_TRUE(flag());
  server->updateTalkStatus(20'400);
  EXPECT_FALSE(flag());
  VirtualServerBase::ServerLock lock(*server);
  // The last activity is the moment of talking, 20000, and not the time of either update.
  EXPECT_EQ(server->chanClients()->getClient(id)->m_lastActivity, 20'000u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, VirtualServerNotify, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
