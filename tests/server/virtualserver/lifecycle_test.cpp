// Init, start and stop of a virtual server on a real SQLite database and
// loopback UDP sockets.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <filesystem>

#include "common/chanclients/chanclients.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/sha1_base64.h"
#include "common/net/ipv6_support.h"
#include "common/variables/channel_properties.h"
#include "crypto/native_base64.h"
#include "server/recording_receive.h"
#include "server/virtualserver_fixture.h"
#include "support/stderr_sink.h"

namespace {

using boost::asio::ip::udp;
using vstest::VirtualServerDatabase;

// Each test gets a server from makeServer, starts it through initStored or init, and then judges
// the result by the returned code, the status kept for serverId, the captured log lines, the
// bindings of the shared udp object and the server's own properties. Those stores outlive a single
// server object, so tests that start several servers drop the earlier ones, and clear the log
// where old lines would disturb a comparison. The channel tree, clients and notify registrations
// are touched under a ServerLock, in a scope that ends before the server is stopped.
class VirtualServerLifecycle : public VirtualServerDatabase {
 protected:
  // The stored values of one server property row.
  std::vector<std::string> storedServerProperty(const std::string& ident) {
    // Returns every matching row instead of the first, so comparing with a one-element vector also
    // proves that no second row exists for the property.
    std::vector<std::string> values;
    for (const auto& row : rows("SELECT value FROM server_properties WHERE server_id = " + std::to_string(serverId) +
                                " AND ident = '" + ident + "';")) {
      values.push_back(row.at(0));
    }
    return values;
  }
};

// No channels are handed to initStored, so the default channel examined at the end has to be one
// that init created itself.
TEST_P(VirtualServerLifecycle, FreshServerComesUpWithKeysDefaultChannelDirectoriesAndItsPort) {
  auto server = makeServer();
  ASSERT_EQ(initStored(*server), ERROR_ok);

  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_ONLINE);
  const std::string listening = "listening on 127.0.0.1:" + std::to_string(port);
  // The count must be exactly one: a missing line and a repeated one both fail.
  EXPECT_EQ(log.count(listening, LOG_INFO), 1u);
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_ip), "127.0.0.1");
  EXPECT_EQ(udp.getBindingsForPort(port), std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_id), serverId);
  EXPECT_NE(server->startTime(), 0);

  // No property rows yet: the creation port and this machine's id.
  EXPECT_EQ(server->getVariableAsInt(server_prop::virtualserver_port), port);
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_machine_id), dbtest::kMachineId);

  // A new identity whose unique id derives from it, and a 64-byte protocol key.
  ASSERT_NE(server->serverKeys(), nullptr);
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_unique_identifier),
            sha1Base64(server->serverKeys()->publicKeyText()));
  // The property holds base64 text, so the key length is measured after decoding, not on the
  // string.
  const std::string protocol = server->getVariableAsString(server_prop::virtualserver_protocol_verify_keypair);
  EXPECT_EQ(nativeBase64DecodeBytes(protocol.data(), protocol.size()).size(), 64u);
  EXPECT_EQ(log.textsStartingWith("a new server key pair was created").size(), 1u);

  // Held to the end of the test, because the tree and the channel pointer taken from it are used
  // in all the checks that follow.
  VirtualServerBase::ServerLock lock(*server);
  ChanClients* tree = server->chanClients();
  ASSERT_NE(tree, nullptr);
  Channel* channel = tree->getChannel(tree->getDefaultChannelID());
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->getVariableAsString(channel_prop::channel_name), "Default Channel");
  // 4 is also the value to which the codec conversion test further down expects stored codecs 0
  // and 2 to be changed.
  EXPECT_EQ(channel->getVariableAsInt(channel_prop::channel_codec), 4);
  EXPECT_TRUE(std::filesystem::is_directory(fileBase() + "/internal/icons"));
  // The path is built from the file base and the channel's own id, so it can be checked only once
  // the id is known.
  EXPECT_EQ(channel->getVariableAsString(channel_prop::channel_filepath),
            fileBase() + "/channel_" + std::to_string(channel->getChannelID()));
  EXPECT_TRUE(std::filesystem::is_directory(channel->getVariableAsString(channel_prop::channel_filepath)));
}

TEST_P(VirtualServerLifecycle, OnTheUnspecifiedAddressesBothFamiliesAreListed) {
  if (!isIpv6Supported()) GTEST_SKIP() << "no IPv6 here";
  auto server = makeServer(initialProperties(), std::make_unique<StubServerPacketHandler>(
                                                    udp, std::vector<std::string>{"0.0.0.0", "::"}, port));
  ASSERT_EQ(initStored(*server), ERROR_ok);
  const std::string p = std::to_string(port);
  // An address and its port are joined by a colon without brackets, so "::" with port 5000 reads
  // ":::5000". The order is that of the handler's address list.
  EXPECT_EQ(log.count("listening on 0.0.0.0:" + p + ", :::" + p, LOG_INFO), 1u);
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_ip), "0.0.0.0, ::");

  // Both the local pointer and the fixture's list let go of the first server, so that its sockets
  // are closed. Otherwise the constructor of the holder socket below would throw because the port
  // is taken.
  server.reset();
  servers.clear();
  boost::asio::io_context context;
  // One socket on the IPv6 unspecified address is enough to make the whole start fail, and the
  // error line still names both addresses.
  udp::socket holder(context, {udp::v6(), port});
  auto blocked = makeServer(initialProperties(), std::make_unique<StubServerPacketHandler>(
                                                     udp, std::vector<std::string>{"0.0.0.0", "::"}, port));
  EXPECT_EQ(initStored(*blocked), ERROR_port_already_in_use);
  EXPECT_EQ(log.count("bind failed on 0.0.0.0:" + p + ", :::" + p, LOG_ERROR), 1u);
  // A start on two addresses is all or nothing: no address may stay bound when the start as a
  // whole has failed.
  EXPECT_TRUE(udp.getBindingsForPort(port).empty());
}

// The number in the name is the value of ERROR_invalid_parameter. The cases cover text that does
// not decode as well as text that decodes to something unusable: the 32-byte protocol key is
// proper base64 but half the 64 bytes a fresh server has.
TEST_P(VirtualServerLifecycle, KeysThatAreNotKeysFailInitWith1538) {
  const struct {
    const char* name;
    uint64_t index;
    std::string value;
  } cases[] = {
      {"identity not base64", server_prop::virtualserver_keypair, "not base64 at all"},
      {"identity not a P-256 key", server_prop::virtualserver_keypair, "AAAAAAAAAAAAAAAA"},
      {"protocol key of 32 bytes", server_prop::virtualserver_protocol_verify_keypair,
       nativeBase64Encode(std::string(32, 'k').data(), 32)},
      {"protocol key not base64", server_prop::virtualserver_protocol_verify_keypair, "***"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since the assertions are the same for all cases.
    SCOPED_TRACE(c.name);
    Variables properties = initialProperties();
    properties.setTextVariable(c.index, c.value);
    auto server = makeServer(properties, loopbackHandler());
    EXPECT_EQ(initStored(*server), ERROR_invalid_parameter);
    // A rejected key must leave neither a bound port nor an online status behind, or the next case
    // would start from a changed state.
    EXPECT_TRUE(udp.getBindingsForPort(port).empty());
    EXPECT_NE(getServerStatus(serverId), SERVER_STATUS_ONLINE);
    servers.clear();
  }
}

// 2560 is the value of ERROR_invalid_group_id. The last case shows the order of the checks: with
// all three groups zeroed, one line is logged and it names the server group.
TEST_P(VirtualServerLifecycle, AZeroDefaultGroupFailsWith2560AndTheFirstZeroIsNamed) {
  const struct {
    std::vector<uint64_t> zeroed;
    const char* line;
  } cases[] = {
      {{server_prop::virtualserver_default_channel_group}, "VIRTUALSERVER_DEFAULT_CHANNEL_GROUP points to 0"},
      {{server_prop::virtualserver_default_channel_admin_group},
       "VIRTUALSERVER_DEFAULT_CHANNEL_ADMIN_GROUP points to 0"},
      {{server_prop::virtualserver_default_server_group, server_prop::virtualserver_default_channel_group,
        server_prop::virtualserver_default_channel_admin_group},
       "VIRTUALSERVER_DEFAULT_SERVER_GROUP points to 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Without this, the line of the previous case would still be in the log and the comparison
    // with a one-element vector would fail.
    log.clear();
    Variables properties = initialProperties();
    for (uint64_t index : c.zeroed) properties.setVariableAsUInt64(index, 0);
    auto server = makeServer(properties, loopbackHandler());
    // Stored, since init loads the stored default groups over these.
    ASSERT_EQ(server->saveServerProperties(), ERROR_ok);
    EXPECT_EQ(initStored(*server), ERROR_invalid_group_id);
    // Compares the full list of messages with that prefix, so a second line about another zero
    // group would be noticed.
    EXPECT_EQ(log.textsStartingWith("VIRTUALSERVER_DEFAULT_"), std::vector<std::string>{c.line});
    EXPECT_EQ(log.count(c.line, LOG_ERROR), 1u);
    servers.clear();
  }
}

TEST_P(VirtualServerLifecycle, AnEditedUniqueIdentifierIsCorrectedAndStored) {
  auto first = makeServer();
  ASSERT_EQ(initStored(*first), ERROR_ok);
  const std::string uid = first->getVariableAsString(server_prop::virtualserver_unique_identifier);
  // The edit must be saved, not just set, because the second server reads the identifier from the
  // database.
  first->setTextVariable(server_prop::virtualserver_unique_identifier, "edited by hand");
  ASSERT_EQ(first->saveServerProperties(), ERROR_ok);
  first.reset();
  servers.clear();
  // Leaves just the second start in the log, so the warning counted below must come from it.
  log.clear();

  auto second = makeServer();
  ASSERT_EQ(initStored(*second), ERROR_ok);
  EXPECT_EQ(log.count("corrected modified VIRTUALSERVER_UNIQUE_IDENTIFIER", LOG_WARNING), 1u);
  // The original value can be restored because the identifier derives from the public key, and the
  // key pair was stored along with the edited text.
  EXPECT_EQ(second->getVariableAsString(server_prop::virtualserver_unique_identifier), uid);
  EXPECT_EQ(storedServerProperty("virtualserver_unique_identifier"), std::vector<std::string>{uid});
}

TEST_P(VirtualServerLifecycle, APortHeldElsewhereGives259AndLeavesNothingBound) {
  boost::asio::io_context context;
  // A plain socket outside the server takes the port first. It stays open until the test ends, so
  // the bind inside init must fail.
  udp::socket holder(context, {boost::asio::ip::make_address("127.0.0.1"), port});
  auto server = makeServer();
  EXPECT_EQ(initStored(*server), ERROR_port_already_in_use);
  EXPECT_EQ(log.count("bind failed on 127.0.0.1:" + std::to_string(port), LOG_ERROR), 1u);
  EXPECT_TRUE(udp.getBindingsForPort(port).empty());
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_ip), "");
  EXPECT_NE(getServerStatus(serverId), SERVER_STATUS_ONLINE);
}

TEST_P(VirtualServerLifecycle, StoredSpeexAndCeltChannelsComeUpAsOpusWithOneLine) {
  KL3ChannelCreationParamsList channels;
  // Together with expected below this gives the conversion: 0 and 2 become 4, 3 becomes 5, and a
  // stored 5 stays 5.
  const int32_t stored[] = {0, 3, 5, 2};
  uint64_t previous = 0;
  for (int32_t codec : stored) {
    // Each channel is created with the id of the one before it, and the first with 0.
    channels.push_back(storedChannel(previous));
    channels.back().channelProperties->setVariableAsInt(channel_prop::channel_codec, codec);
    previous = channels.back().channelId;
  }
  auto server = makeServer();
  ASSERT_EQ(initStored(*server, channels), ERROR_ok);
  // Three of the four channels are changed, yet the line is logged once for the whole start and
  // not per channel.
  EXPECT_EQ(log.count("Channels with Speex or CELT codec have been updated to Opus.", LOG_INFO), 1u);
  const int32_t expected[] = {4, 5, 5, 4};
  VirtualServerBase::ServerLock lock(*server);
  for (size_t i = 0; i < channels.size(); ++i) {
    Channel* channel = server->chanClients()->getChannel(channels[i].channelId);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->getVariableAsInt(channel_prop::channel_codec), expected[i]) << i;
  }
  // Stored flagged as default: no new default channel was made.
  std::vector<uint64_t> ids;
  server->chanClients()->getChannelIDList(ids);
  EXPECT_EQ(ids.size(), channels.size());
}

TEST_P(VirtualServerLifecycle, VirtualStartBindsLaterAndStartChecksTheStatus) {
  // A virtual start opens no sockets, so the server is made without a packet handler and gets one
  // later through start.
  auto server = makeServer(initialProperties(), nullptr);
  ASSERT_EQ(server->init({}, {.isVirtual = true}), ERROR_ok);
  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_ONLINE_VIRTUAL);
  EXPECT_EQ(log.count("listening on <virtual>", LOG_INFO), 1u);
  EXPECT_TRUE(udp.getBindingsForPort(port).empty());

  {
    // The inner scope closes this socket at its end, which frees the port for the successful start
    // that follows.
    boost::asio::io_context context;
    udp::socket holder(context, {boost::asio::ip::make_address("127.0.0.1"), port});
    // A failed start must be repeatable: the server goes back to its virtual state and does not
    // keep the handler it was given, so the next call can pass a new one.
    EXPECT_EQ(server->start(loopbackHandler()), ERROR_port_already_in_use);
    EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_ONLINE_VIRTUAL);
    EXPECT_EQ(server->getPacketHandler(), nullptr);
  }
  ASSERT_EQ(server->start(loopbackHandler()), ERROR_ok);
  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_ONLINE);
  EXPECT_FALSE(udp.getBindingsForPort(port).empty());
  // Starting a server that is already online is refused by its status, and the refusal must leave
  // the existing bindings alone.
  EXPECT_EQ(server->start(loopbackHandler()), ERROR_server_got_an_invalid_status_for_this_operation);
  EXPECT_FALSE(udp.getBindingsForPort(port).empty());
}

// A query session's transport that records where stop sends the session.
class RecordingQueryReceive : public RecordingReceive {
 public:
  RecordingQueryReceive() : RecordingReceive(false) {}
  // Stored as connection first and server second, the reverse of the parameter order, so the pair
  // {77, 0} means that connection 77 was sent to server 0.
  void setServerID(uint64_t serverId, uint64_t connectionId) override { serverIds.push_back({connectionId, serverId}); }
  std::vector<std::pair<uint64_t, uint64_t>> serverIds;
};

TEST_P(VirtualServerLifecycle, StopTellsClientsWaitsForStuckConnectionsAndSetsTheStopStatus) {
  auto handler = std::make_unique<vstest::StuckPacketHandler>(udp, std::vector<std::string>{"127.0.0.1"}, port);
  // Taken before the handler is moved into the server, so the test can still change the number of
  // open connections after init.
  vstest::StuckPacketHandler* stuck = handler.get();
  auto server = makeServer(initialProperties(), std::move(handler));
  int pauses = 0;
  // Replaces the real waiting: the function counts the calls and returns at once, so the
  // two-second limit costs no time here.
  server->setPauseFunction([&](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause.count(), 50);
    ++pauses;
  });
  ASSERT_EQ(initStored(*server), ERROR_ok);

  RecordingReceive voice(true);
  RecordingQueryReceive query;
  {
    VirtualServerBase::OnlineClient voiceClient(11, "uid-voice", 1, false);
    // The client refers to the recorder by address. Both recorders are therefore declared outside
    // this block, as stop still sends to them and the test reads them afterwards.
    voiceClient.transmission = &voice;
    VirtualServerBase::OnlineClient queryClient(12, "uid-query", 1, true);
    queryClient.transmission = &query;
    queryClient.connectionId = 77;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(5, voiceClient);
    server->addClient(6, queryClient);
    // The same call is repeated at the end, where a result of true shows that this registration no
    // longer exists.
    server->registerServerNotify(NOTIFY_SERVER, 6, 0);
  }
  // Set after init and never lowered, so stop runs into its time limit instead of seeing the
  // connections close.
  stuck->open = 3;
  // Chooses the status that stop leaves behind. The next test leaves it unset and gets
  // SERVER_STATUS_OFFLINE.
  server->setStopStatus(SERVER_STATUS_ONLINE_VIRTUAL);
  server->setStopMessage("maintenance now");
  server->stop();

  // The stop message arrives as reasonmsg with its space escaped as \s, and clid is the id that
  // was passed to addClient.
  EXPECT_EQ(voice.texts(), std::vector<std::string>{
                               "notifyclientleftview cfid=1 ctid=0 reasonid=11 reasonmsg=maintenance\\snow clid=5"});
  ASSERT_EQ(voice.sent.size(), 1u);
  EXPECT_TRUE(voice.sent[0].closeAfter);
  // The query client gets no leave message although it registered for server notifications. Its
  // session is moved to server 0 and its connection stays open.
  EXPECT_TRUE(query.sent.empty());
  EXPECT_EQ(query.serverIds, (std::vector<std::pair<uint64_t, uint64_t>>{{77, 0}}));
  EXPECT_TRUE(query.closed.empty());
  // 40 pauses of 50 ms make the 2000 ms that the log line below reports as 2 seconds.
  EXPECT_EQ(pauses, 40);
  EXPECT_EQ(log.count("After 2 seconds there were still 3Clients connected", LOG_DEVELOP), 1u);
  // The port is released even though three connections are still counted as open.
  EXPECT_TRUE(udp.getBindingsForPort(port).empty());
  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_ONLINE_VIRTUAL);
  VirtualServerBase::ServerLock lock(*server);
  EXPECT_EQ(server->getClient(5), nullptr);
  EXPECT_EQ(server->chanClients(), nullptr);
  // The registrations went with the clients.
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 6, 0));
}

TEST_P(VirtualServerLifecycle, StopWithoutAStopStatusRemovesTheEntryOnce) {
  auto server = makeServer();
  ASSERT_EQ(initStored(*server), ERROR_ok);
  server->stop();
  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_OFFLINE);
  // Serves as a marker: if the second stop touched the status again, this value would be lost.
  setServerStatus(serverId, SERVER_STATUS_BOOTING_UP);
  server->stop();  // a second stop (the release of the last reference) changes nothing
  EXPECT_EQ(getServerStatus(serverId), SERVER_STATUS_BOOTING_UP);
}

TEST_P(VirtualServerLifecycle, SemiPermanentChannelsOfTheLastRunAreDeleted) {
  KL3ChannelCreationParamsList channels;
  channels.push_back(storedChannel(0));
  channels.push_back(storedChannel(channels[0].channelId));
  // The two flags are changed together, so that the channel counts as semi-permanent and no longer
  // as permanent.
  channels[1].channelProperties->setVariableAsBool(channel_prop::channel_flag_permanent, false);
  channels[1].channelProperties->setVariableAsBool(channel_prop::channel_flag_semi_permanent, true);
  const uint64_t semiId = channels[1].channelId;
  auto server = makeServer();
  ASSERT_EQ(initStored(*server, channels), ERROR_ok);
  {
    VirtualServerBase::ServerLock lock(*server);
    EXPECT_EQ(server->chanClients()->getChannel(semiId), nullptr);
    EXPECT_NE(server->chanClients()->getChannel(channels[0].channelId), nullptr);
  }
  // The row has to be gone as well. Removing the channel from the tree alone would bring it back
  // at the next load.
  EXPECT_TRUE(rows("SELECT channel_id FROM channels WHERE channel_id = " + std::to_string(semiId) + ";").empty());
}

TEST_P(VirtualServerLifecycle, PlainPasswordsAreStoredHashedWithTheServerKey) {
  Variables properties = initialProperties();
  properties.setTextVariable(server_prop::virtualserver_password, "secret");
  auto server = makeServer(properties, loopbackHandler());
  // With default options the password counts as plain text. The death test below sets
  // passwordsHashed and passwordsStoredForm instead.
  ASSERT_EQ(server->init({}, {}), ERROR_ok);
  // Hashing has two steps, SHA-1 in base64 and then the server key. The expected value is computed
  // after init because the key pair does not exist before it.
  EXPECT_EQ(server->getVariableAsString(server_prop::virtualserver_password),
            server->hashWithServerKey(sha1Base64("secret")));
  EXPECT_TRUE(server->getVariableAsBool(server_prop::virtualserver_flag_password));
}

using VirtualServerDeathTest = VirtualServerLifecycle;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// is for.
TEST_P(VirtualServerDeathTest, AFailedBindOtherThanPortInUseEndsAFatalStart) {
  // In this style the child process runs the test binary anew up to the statement, so threads of
  // the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit message is matched against the child's stderr, so the log has to be sent there first.
  // The handler gets a host name where other tests pass numeric addresses, which yields 257 and
  // not the 259 of an occupied port.
  EXPECT_EXIT(
      {
        StderrSink toStderr;
        auto server = makeServer(initialProperties(), std::make_unique<StubServerPacketHandler>(
                                                          udp, std::vector<std::string>{"localhost"}, port));
        server->init({}, {.passwordsHashed = true, .passwordsStoredForm = true, .fatalBindFailure = true})
            .ignore();  // ends the process first
      },
      ::testing::ExitedWithCode(1), "Could not bind virtual server address/port: 257");
}

INSTANTIATE_TEST_SUITE_P(Sqlite, VirtualServerLifecycle, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);
// The alias forms a suite of its own and needs its own instantiation. GoogleTest reports a
// parameterized suite without one as a failure.
INSTANTIATE_TEST_SUITE_P(Sqlite, VirtualServerDeathTest, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
