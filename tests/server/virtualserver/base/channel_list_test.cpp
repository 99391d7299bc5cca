// The channel list, channel views and channel descriptions a voice client of
// the channel tree receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/permission_ids.h"
#include "common/text/command_builder.h"
#include "common/time/steady_clock.h"
#include "common/variables/client_properties.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver_fixture.h"
#include "support/quiet_transmission.h"

namespace {

using vstest::VirtualServerDatabase;

// Keeps the text of every packet, command or low-priority, in order.
class PacketTexts : public QuietTransmission {
 public:
  // The parameter owns the packet, which is destroyed when the call returns, so the payload is
  // copied into a string here. The length comes from getPayloadSize(), as the payload need not end
  // in a null byte.
  void sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t) override {
    texts.emplace_back(reinterpret_cast<const char*>(packet->payload()), packet->getPayloadSize());
    // One flag is stored for each text, so the two vectors share their indexes as long as both or
    // neither are cleared. The dynamic type of the packet decides the flag, since the text does
    // not show the priority.
    lowPriority.push_back(dynamic_cast<OutgoingCommandLowPacket*>(packet.get()) != nullptr);
  }

  std::vector<std::string> texts;
  std::vector<bool> lowPriority;
};

constexpr uint64_t kNowMs = 500000;
// A constant clock makes empty times exact: a channel empty since 493000 has been empty for 7000
// ms at 500000.
uint64_t fixedNow() { return kNowMs; }

class ChannelListTest : public VirtualServerDatabase {
 protected:
  void SetUp() override {
    VirtualServerDatabase::SetUp();
    // When the base fixture is not ready the clock source stays as it was. TearDown resets it in
    // either case, so fixedNow cannot leak into a later test.
    if (!ready()) return;
    setSteadyClockSource(fixedNow);
  }
  void TearDown() override {
    setSteadyClockSource(nullptr);
    VirtualServerDatabase::TearDown();
  }

  // A stored channel under `parent` after `previous`.
  KL3ChannelCreationParams channel(uint64_t parent, uint64_t previous) {
    KL3ChannelCreationParams params = storedChannel(previous);
    params.parentChannelId = parent;
    // Only channel(0, 0), the first top-level channel, becomes the default. channel(top, 0) is the
    // first child of its parent and channel(0, top) a later sibling, so both get false. Each
    // channel list here calls channel(0, 0) once, which gives the server one default channel.
    params.channelProperties->setVariableAsBool(channel_prop::channel_flag_default, parent == 0 && previous == 0);
    return params;
  }

  // A voice client of the tree in the channel, delivering to `receiver`.
  uint16_t joinTree(VirtualServer& server, uint64_t channelId, const std::string& name, PacketTexts& receiver) {
    const uint16_t id = vstest::addTreeClient(server, channelId, name);
    VirtualServerBase::ServerLock lock(server);
    // The client keeps a plain pointer to the receiver and does not own it, so the receiver has to
    // live as long as the client can send. The client is looked up and changed under the server
    // lock.
    server.chanClients()->getClient(id)->m_pTransmission = &receiver;
    return id;
  }

  PacketTexts receiver;  // outlives the servers, which tell it their clients left

  // Asks the server for the text of one channel, so the expected packets need no hand-written
  // properties. It takes the server lock itself, and the tests call it outside their locked
  // blocks. A failed append marks the test as failed but still returns whatever text was built.
  std::string line(VirtualServer& server, uint64_t channelId, uint64_t nowMs) {
    VirtualServerBase::ServerLock lock(server);
    CommandBuilder text;
    EXPECT_TRUE(server.chanClients()->appendChannelString(text, channelId, nowMs));
    return text.str();
  }
};

TEST_P(ChannelListTest, AClientDeepInTheTreeGetsItsPathItsChannelThenTheRestFourPerPacket) {
  // top (default) > middle > deep, and five more top-level channels.
  KL3ChannelCreationParamsList channels;
  channels.push_back(channel(0, 0));
  const uint64_t top = channels.back().channelId;
  channels.push_back(channel(top, 0));
  const uint64_t middle = channels.back().channelId;
  channels.push_back(channel(middle, 0));
  const uint64_t deep = channels.back().channelId;
  std::vector<uint64_t> others;
  uint64_t previous = top;
  // Each new channel is sorted after the one before it, which fixes the order in which they are
  // expected. Five are needed to get one full packet of four and a second packet with the single
  // channel left over.
  for (int i = 0; i < 5; ++i) {
    channels.push_back(channel(0, previous));
    previous = channels.back().channelId;
    others.push_back(previous);
  }
  auto server = makeServer();
  ASSERT_EQ(initStored(*server, channels), ERROR_ok);

  const uint16_t me = joinTree(*server, deep, "me", receiver);
  joinTree(*server, deep, "friend", receiver);
  ASSERT_EQ(server->sendChannelList(me), ERROR_ok);

  std::string clients;
  {
    VirtualServerBase::ServerLock lock(*server);
    // Read after both joins, so the entries cover the receiving client as well as its friend.
    clients = server->chanClients()->getChannel(deep)->getClientListEntries();
  }
  // Builds one expected packet from the half-open range [from, to): a space precedes the first
  // entry and a bar each later one. These lines are built with time 0, while those on the path to
  // the client's channel use kNowMs.
  const auto rest = [&](size_t from, size_t to) {
    std::string text = "channellist";
    for (size_t i = from; i < to; ++i) text += (i == from ? " " : "|") + line(*server, others[i], 0);
    return text;
  };
  // The order matters as much as the text: the path from the top down, the clients of the own
  // channel, the remaining channels and last the end marker. Comparing the whole vector also rules
  // out extra packets.
  const std::vector<std::string> expected = {
      "channellist " + line(*server, top, kNowMs) + "|" + line(*server, middle, kNowMs) + "|" +
          line(*server, deep, kNowMs),
      "notifycliententerview cfid=0 ctid=" + std::to_string(deep) + " reasonid=2 " + clients,
      rest(0, 4),
      rest(4, 5),
      "channellistfinished",
  };
  EXPECT_EQ(receiver.texts, expected);
  // The expected client entries come from the server itself, so an incomplete list would match on
  // both sides. This separate check proves that the other client is really in it.
  EXPECT_NE(clients.find("client_nickname=friend"), std::string::npos);
}

TEST_P(ChannelListTest, EmptyChannelsOnThePathCarryTheirEmptyTime) {
  KL3ChannelCreationParamsList channels;
  channels.push_back(channel(0, 0));
  auto server = makeServer();
  ASSERT_EQ(initStored(*server, channels), ERROR_ok);
  const uint64_t top = channels[0].channelId;
  const uint16_t me = joinTree(*server, top, "me", receiver);
  {
    // The client's own channel counts as empty for a moment, as it does for
    // a channel whose last other client just left.
    VirtualServerBase::ServerLock lock(*server);
    Channel* channel = server->chanClients()->getChannel(top);
    // Set after the join, so nothing joinTree does can replace it. The empty time is sent in whole
    // seconds: 500000 - 493000 = 7000 ms gives es=7.
    channel->m_emptySince = kNowMs - 7000;
  }
  ASSERT_EQ(server->sendChannelList(me), ERROR_ok);
  ASSERT_FALSE(receiver.texts.empty());
  // The only channel is also the last entry of the first packet, so its empty time has to be the
  // last five characters of the text.
  EXPECT_EQ(receiver.texts[0].substr(receiver.texts[0].size() - 5), " es=7");
}

TEST_P(ChannelListTest, ViewsAndDescriptionsAnswerUnknownIdsWithTheirCodes) {
  auto server = makeServer();
  ASSERT_EQ(initStored(*server), ERROR_ok);
  uint64_t home = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    home = server->chanClients()->getDefaultChannelID();
  }
  const uint16_t me = joinTree(*server, home, "me", receiver);
  receiver.texts.clear();

  EXPECT_EQ(server->sendChannelList(999), ERROR_invalid_clientid);
  // The channel comes first and the client second. Each of these calls has just one unknown id, so
  // the code returned shows which of the two lookups failed.
  EXPECT_EQ(server->sendChannelClientList(987654, me), ERROR_invalid_channelid);
  EXPECT_EQ(log.count("sendChannelClientList() invalid channelID", LOG_ERROR), 1u);
  EXPECT_EQ(server->sendChannelClientList(home, 999), ERROR_invalid_clientid);
  EXPECT_EQ(log.count("sendChannelClientList() invalid clientID", LOG_ERROR), 1u);
  EXPECT_EQ(server->channelGetDescription(0, home), ERROR_invalid_clientid);
  EXPECT_EQ(server->channelGetDescription(me, 987654), ERROR_invalid_channelid);
  EXPECT_TRUE(receiver.texts.empty());

  ASSERT_EQ(server->channelGetDescription(me, home), ERROR_ok);
  EXPECT_EQ(receiver.texts, std::vector<std::string>{"notifychanneledited cid=" + std::to_string(home) +
                                                     " channel_description=This\\sis\\sthe\\sdefault\\schannel"
                                                     " reasonid=9"});
  // Only the texts were cleared after the join, not the flags. A single entry therefore also shows
  // that the receiver got no packet before this one.
  EXPECT_EQ(receiver.lowPriority, std::vector<bool>{true});

  // A channel that needs more power than the client has keeps its description.
  PermissionItem needed;
  needed.permissionId = static_cast<int32_t>(getPermissionIdByName("i_channel_needed_description_view_power"));
  // The value only has to lie above the view power of a client without grants. The refusal must
  // name this permission, so that the client can be told what it lacks.
  needed.value = 1000;
  ASSERT_EQ(server->permissionManager().channelPerms().addChannelPerm(home, needed), ERROR_ok);
  receiver.texts.clear();
  const ResultCode refused = server->channelGetDescription(me, home);
  EXPECT_EQ(refused, ERROR_insufficient_client_permissions);
  EXPECT_EQ(refused.refusedPermission(), static_cast<uint32_t>(needed.permissionId));
  EXPECT_TRUE(receiver.texts.empty());
}

TEST_P(ChannelListTest, AnEmptyChannelViewSendsNothing) {
  KL3ChannelCreationParamsList channels;
  channels.push_back(channel(0, 0));
  channels.push_back(channel(0, channels[0].channelId));
  auto server = makeServer();
  ASSERT_EQ(initStored(*server, channels), ERROR_ok);
  const uint16_t me = joinTree(*server, channels[0].channelId, "me", receiver);
  // A channel without clients is a valid request: the call succeeds, but no view command without
  // entries goes out.
  EXPECT_EQ(server->sendChannelClientList(channels[1].channelId, me), ERROR_ok);
  EXPECT_TRUE(receiver.texts.empty());
}

TEST_P(ChannelListTest, TheVoiceSnapshotHoldsTheTreeAndItsListeningVoiceClients) {
  KL3ChannelCreationParamsList channels;
  channels.push_back(channel(0, 0));
  const uint64_t top = channels.back().channelId;
  channels.push_back(channel(top, 0));
  const uint64_t sub = channels.back().channelId;
  auto server = makeServer();
  ASSERT_EQ(initStored(*server, channels), ERROR_ok);
  {
    auto snapshot = server->voiceSnapshot();
    ASSERT_TRUE(snapshot->channels.count(top));
    ASSERT_TRUE(snapshot->channels.count(sub));
    EXPECT_EQ(snapshot->channels.at(sub)->parentId, top);
    EXPECT_EQ(snapshot->channels.at(top)->subchannels, std::vector<uint64_t>{sub});
  }

  const uint16_t voice = joinTree(*server, sub, "voice", receiver);
  const uint16_t query = joinTree(*server, sub, "query", receiver);
  {
    VirtualServerBase::ServerLock lock(*server);
    server->chanClients()->getClient(voice)->m_pTransmission = server->getPacketHandler();
    server->chanClients()->getClient(query)->m_pTransmission = server->getPacketHandler();
    // Both clients get the same transmission and the same sound devices. The client type is the
    // only setting that differs, so it alone must keep the second client out of the listeners.
    server->chanClients()->getClient(query)->setVariableAsInt(client_prop::client_type, 1);
    for (uint16_t id : {voice, query}) {
      // What a connected client reports about its sound devices.
      server->chanClients()->getClient(id)->setVariableAsBool(client_prop::client_input_hardware, true);
      server->chanClients()->getClient(id)->setVariableAsBool(client_prop::client_output_hardware, true);
    }
    // The fields were changed directly, so the server is told which clients to look at again. This
    // happens under the same lock as the changes, before the next snapshot is requested.
    server->markClientsChanged({voice, query});
  }
  auto snapshot = server->voiceSnapshot();
  EXPECT_TRUE(snapshot->speakers.count(voice));
  ASSERT_EQ(snapshot->channels.at(sub)->listeners.size(), 1u);
  EXPECT_EQ(snapshot->channels.at(sub)->listeners[0]->clientId, voice);
  EXPECT_FALSE(snapshot->listeners.count(query));
  {
    // The tree's client stops talking to the voice path once it leaves.
    VirtualServerBase::ServerLock lock(*server);
    // The pointer is cleared while the client can still be looked up, before delClient removes it.
    // Afterwards both the client and its channel are marked, as the snapshot holds the client
    // among the speakers and in the channel's listeners.
    server->chanClients()->getClient(voice)->m_pTransmission = nullptr;
    server->chanClients()->delClient(voice);
    server->markClientChanged(voice);
    server->markChannelChanged(sub);
  }
  EXPECT_FALSE(server->voiceSnapshot()->speakers.count(voice));
  EXPECT_TRUE(server->voiceSnapshot()->channels.at(sub)->listeners.empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ChannelListTest, ::testing::Values(dbtest::kSchemaBackends[0]), dbtest::backendName);

}  // namespace
