// The server lock with its snapshot publication, command delivery with
// notify registrations, and the talk step, on a real VirtualServer.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypt/sha1_base64.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/virtual_server_properties.h"
#include "server/recording_receive.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "support/test_patience.h"

namespace {

// Holds one real server with id 1 and two recording handlers that stand for the connections. Voice
// clients share the first and query clients the second, so a test tells receivers apart by the
// recorded client id.
class VirtualServerCoreTest : public ::testing::Test {
 protected:
  // Only clients whose transmission is the server's packet handler enter the voice snapshot, so
  // without this call the snapshot tests would find no speakers.
  VirtualServerCoreTest() { server->setPacketHandler(&voice); }

  // A voice client of this server's handler, or a query client.
  void addClient(uint16_t id, bool isQuery = false, uint64_t channelId = 1) {
    // Adding a client does not mark it as changed: a test that wants the id in the voice snapshot
    // must mark it afterwards.
    VirtualServerBase::OnlineClient client;
    client.databaseId = 100 + id;
    client.uniqueId = "uid" + std::to_string(id);
    client.channelId = channelId;
    client.isQuery = isQuery;
    client.transmission = isQuery ? static_cast<TransmissionReceiveBase*>(&query) : &voice;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(id, client);
  }

  // Sends a one-word command through the server's own delivery path. Without a lock held by the
  // caller the packet has been recorded when this returns; under a lock it stays queued until the
  // outermost release. The channel matters only for query clients registered to a certain channel.
  void send(uint16_t id, const std::string& word, uint32_t kind, uint64_t channelId = 0) {
    server->sendCommandToClient(VirtualServerBase::makeCommandPacket(CommandBuilder(word), id), kind, channelId);
  }

  // The client must be online, since the looked-up pointer is used unchecked; the lock keeps it in
  // place during the read.
  bool talking(uint16_t id) {
    VirtualServerBase::ServerLock lock(*server);
    return server->getClient(id)->talking;
  }

  boost::asio::io_context io;
  std::shared_ptr<VirtualServer> server = std::make_shared<VirtualServer>(1, io);
  RecordingReceive voice{true};
  RecordingReceive query{false};
};

// --- lock and snapshot ------------------------------------------------

TEST_F(VirtualServerCoreTest, NestedLocksPublishOnlyAtTheOutermostRelease) {
  addClient(5);
  // The snapshot is kept as a handle, so comparing it later tells whether a new one was published,
  // not just whether the contents are alike.
  const auto before = server->voiceSnapshot();
  {
    VirtualServerBase::ServerLock outer(*server);
    {
      VirtualServerBase::ServerLock inner(*server);
      EXPECT_EQ(server->lockDepth(), 2);
      server->markClientChanged(5);
    }
    // The inner release only took the depth from 2 to 1, so the mark on client 5 is still pending
    // and readers keep the old snapshot.
    EXPECT_EQ(server->voiceSnapshot(), before);
    EXPECT_FALSE(server->voiceSnapshot()->speakers.count(5));
  }
  const auto after = server->voiceSnapshot();
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->speakers.count(5));
  EXPECT_TRUE(after->listeners.count(5));
  EXPECT_EQ(server->lockDepth(), 0);
}

TEST_F(VirtualServerCoreTest, ReleaseWithoutMarksBuildsNoSnapshot) {
  addClient(5);
  // No lock is held here, so the change is published before the call returns, and the handle taken
  // next already includes it.
  server->markClientChanged(5);
  const auto published = server->voiceSnapshot();
  {
    VirtualServerBase::ServerLock lock(*server);
    VirtualServerBase::ServerLock nested(*server);
  }
  // Reading the handler must not cause a rebuild either.
  server->getPacketHandler();
  EXPECT_EQ(server->voiceSnapshot(), published);
}

// The voice path reads the packet handler for every packet, while a command
// may hold the server lock through database work.
TEST_F(VirtualServerCoreTest, ThePacketHandlerIsReadWhileAnotherThreadHoldsTheServerLock) {
  VirtualServerBase::ServerLock lock(*server);
  // The read has to run on another thread: the lock nests within its owner, so a read from this
  // thread would succeed even if the getter took the lock. The bounded wait turns a blocked getter
  // into a timeout status.
  auto seen = std::async(std::launch::async, [&] { return server->getPacketHandler(); });
  ASSERT_EQ(seen.wait_for(patience(std::chrono::seconds(10))), std::future_status::ready);
  EXPECT_EQ(seen.get(), &voice);
}

TEST_F(VirtualServerCoreTest, UnlockReleasesEarlyAndOnlyOnce) {
  addClient(5);
  VirtualServerBase::ServerLock lock(*server);
  server->markClientChanged(5);
  // The depth is 1 here, so the early release is the outermost one and publishes the mark just as
  // the end of a scope would.
  lock.unlock();
  EXPECT_EQ(server->lockDepth(), 0);
  EXPECT_TRUE(server->voiceSnapshot()->speakers.count(5));
  lock.unlock();  // the destructor's release is a no-op as well
  EXPECT_EQ(server->lockDepth(), 0);
}

TEST_F(VirtualServerCoreTest, ClearedInputMuteMakesASpeakerAtTheNextRelease) {
  addClient(5);
  {
    VirtualServerBase::ServerLock lock(*server);
    server->getClient(5)->voice.inputMuted = true;
    server->markClientChanged(5);
  }
  EXPECT_FALSE(server->voiceSnapshot()->speakers.count(5));
  {
    VirtualServerBase::ServerLock lock(*server);
    // The field is changed directly and no mark is set. The release has no way to notice this, so
    // the snapshot goes on treating the client as muted until somebody marks the id.
    server->getClient(5)->voice.inputMuted = false;
  }
  EXPECT_FALSE(server->voiceSnapshot()->speakers.count(5)) << "unmarked changes wait";
  // Marking outside a lock publishes at once, now with the cleared mute read from the client.
  server->markClientsChanged({5});
  EXPECT_TRUE(server->voiceSnapshot()->speakers.count(5));
}

TEST_F(VirtualServerCoreTest, OnlyVoiceClientsOfThisServerGetIntoTheSnapshot) {
  addClient(5, /*isQuery=*/true);
  RecordingReceive otherHandler{true};
  addClient(6);
  {
    VirtualServerBase::ServerLock lock(*server);
    // Client 6 is a voice client but hangs on a handler other than the server's own, so it has to
    // stay out just like the query client.
    server->getClient(6)->transmission = &otherHandler;
  }
  // Both ids are marked, so their absence below comes from the filter and not from a missing mark.
  server->markClientsChanged({5, 6});
  const auto snapshot = server->voiceSnapshot();
  EXPECT_TRUE(snapshot->listeners.empty());
  EXPECT_TRUE(snapshot->speakers.empty());
}

TEST_F(VirtualServerCoreTest, DisconnectedClientLeavesTheSnapshot) {
  addClient(5);
  server->markClientChanged(5);
  {
    VirtualServerBase::ServerLock lock(*server);
    server->removeClient(5);
    // Marking an id that is no longer online is allowed and needed: it is what makes the next
    // release take the removed client out of the snapshot.
    server->markClientChanged(5);
  }
  EXPECT_FALSE(server->voiceSnapshot()->speakers.count(5));
  EXPECT_FALSE(server->voiceSnapshot()->listeners.count(5));
}

TEST_F(VirtualServerCoreTest, VoicePathReadsWhileAnotherThreadHoldsTheLock) {
  addClient(5);
  server->markClientChanged(5);
  VirtualServerBase::ServerLock held(*server);
  // Noting a talk time and reading the snapshot must both work without the server lock. If either
  // waited for it, the reader could not finish while this thread holds it.
  auto reader = std::async(std::launch::async, [this] {
    server->noteTalkTime(5, 1234);
    return server->voiceSnapshot()->speakers.count(5);
  });
  EXPECT_EQ(reader.get(), 1u);
}

// --- command delivery ------------------------------------------------

TEST_F(VirtualServerCoreTest, NotifyKindsReachVoiceAndQueryClientsAsRegistered) {
  addClient(5);
  addClient(6, true);
  addClient(7, true);
  // Client 7 registers and client 6 does not, so the difference between their packets is what the
  // registration adds.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 7, 0));
  // A voice client gets each of the nine kinds unasked. The unregistered query client gets only
  // kind 6, and the NOTIFY_SERVER registration adds kind 5 for the other one.
  for (uint32_t kind = 0; kind <= 8; ++kind) {
    send(5, "k" + std::to_string(kind), kind);
    send(6, "k" + std::to_string(kind), kind);
    send(7, "k" + std::to_string(kind), kind);
  }
  server->sendCommandLowToClient(VirtualServerBase::makeCommandPacket(CommandBuilder("low"), 5));
  // The low path takes no notify kind, and the query client's registration does not help: only the
  // voice client receives it.
  server->sendCommandLowToClient(VirtualServerBase::makeCommandPacket(CommandBuilder("low"), 7));

  EXPECT_EQ(voice.texts(), (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "low"}));
  // Both query clients write into the same recorder, so the packets are split by client id before
  // the order is compared.
  std::vector<std::string> to6, to7;
  for (const RecordingReceive::Sent& s : query.sent) {
    EXPECT_EQ(s.serverId, 1u);
    (s.clientId == 6 ? to6 : to7).push_back(s.text);
  }
  EXPECT_EQ(to6, (std::vector<std::string>{"k6"}));
  EXPECT_EQ(to7, (std::vector<std::string>{"k5", "k6"}));
}

TEST_F(VirtualServerCoreTest, RegistrationTargetsDecideWhichChannelsAndTextsArrive) {
  addClient(6, true);
  addClient(7, true);
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 6, 0));
  // Target 0 in the registration of client 6 accepts every channel tried below, whereas client 7
  // hears of channel 7 only.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 7, 7));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_TEXT_PRIVATE, 7, 6));
  struct Case {
    uint16_t client;
    uint32_t kind;
    uint64_t channel;
    bool arrives;
  };
  // Channel notices compare the target with the packet's channel: 7 passes for client 7 and 3 does
  // not. For private texts the target is not compared, so the registration with target 6 still
  // lets a packet with 99 through. A kind the client never registered is held back whatever the
  // channel.
  const std::vector<Case> cases = {
      {6, NOTIFY_CHANNEL, 3, true},      {6, NOTIFY_CHANNEL, 7, true},       {7, NOTIFY_CHANNEL, 7, true},
      {7, NOTIFY_CHANNEL, 3, false},     {7, NOTIFY_TEXT_PRIVATE, 99, true}, {6, NOTIFY_TEXT_PRIVATE, 0, false},
      {7, NOTIFY_TEXT_SERVER, 0, false}, {7, NOTIFY_TOKEN_USED, 0, false},
  };
  for (const Case& c : cases) {
    // Packets of earlier cases must go, since the size is compared with exactly one or none.
    query.clear();
    send(c.client, "notifytest", c.kind, c.channel);
    EXPECT_EQ(query.sent.size(), c.arrives ? 1u : 0u) << c.client << " kind " << c.kind << " channel " << c.channel;
  }
}

TEST_F(VirtualServerCoreTest, DuplicateRegistrationsAreRefused) {
  // Neither 7 nor 8 was added as a client: registrations are kept by id and do not need the client
  // to be online.
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 7, 0));
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_SERVER, 7, 0));
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 7, 3));
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_CHANNEL, 7, 4)) << "only connection requests compare targets";
  // Several connection requests may stand side by side as long as their targets differ; only the
  // repeat with target 4 is refused.
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, 7, 3));
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, 7, 4));
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, 7, 4));
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 8, 0)) << "other clients register on their own";
  // Not every kind can be registered: the voice-only kind and a value far beyond NOTIFY_REPLY are
  // refused although no entry for them exists.
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_VOICE_ONLY, 7, 0));
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_REPLY + 100, 7, 0));
}

TEST_F(VirtualServerCoreTest, UnregisterAlsoAsTargetSparesChannelEntries) {
  addClient(2, true);
  addClient(9, true);
  // Client 2 asked about client 9; client 9 listens to channel 9 and private texts from 2.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, 2, 9));
  // Target 9 is a channel here and only happens to equal the id of client 9. Removing that client
  // as a target must tell the two apart.
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 2, 9));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 2, 0));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_TEXT_PRIVATE, 2, 9));
  ASSERT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 9, 0));

  // Drops what client 9 registered itself and also entries of others that aim at it. Of the four
  // entries of client 2 the connection request and the private text go, while the channel and
  // server entries stay.
  server->unregisterServerNotify(9, /*alsoAsTarget=*/true);
  // Re-registering tells which entries are left.
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_CONNECTION_INFO, 2, 9)) << "request aimed at 9 removed";
  // A refused registration proves the old entry is still there. An accepted one puts the entry
  // back, so after these checks client 2 holds all four entries again and client 9 its server
  // entry.
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_CHANNEL, 2, 9)) << "channel 9 entry kept";
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_SERVER, 2, 0));
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_TEXT_PRIVATE, 2, 9)) << "text-private target removed";
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_SERVER, 9, 0)) << "own entries removed";

  // Without the flag only the entries owned by client 2 go, so its channel entry can be registered
  // anew while the one of client 9 is still a duplicate.
  server->unregisterServerNotify(2, /*alsoAsTarget=*/false);
  EXPECT_TRUE(server->registerServerNotify(NOTIFY_CHANNEL, 2, 9));
  EXPECT_FALSE(server->registerServerNotify(NOTIFY_SERVER, 9, 0)) << "not removed as target";
}

TEST_F(VirtualServerCoreTest, PacketsWithoutReceiverAreDropped) {
  // An empty builder gives no packet, and sending a null packet is accepted as doing nothing. A
  // caller can therefore pass on the result of makeCommandPacket without a check of its own.
  EXPECT_EQ(VirtualServerBase::makeCommandPacket(CommandBuilder(), 5), nullptr);
  EXPECT_EQ(VirtualServerBase::makeCommandLowPacket(CommandBuilder(), 5), nullptr);
  server->sendCommandToClient(nullptr, NOTIFY_REPLY, 0);

  // Id 42 is not online, so the lookup finds no receiver and the packet is dropped without an
  // error.
  send(42, "nobody", NOTIFY_REPLY);
  addClient(5);
  {
    VirtualServerBase::ServerLock lock(*server);
    // The client stays online but has no connection, which is a different case from an unknown id
    // and must not lead to a call through the null pointer.
    server->getClient(5)->transmission = nullptr;
  }
  send(5, "noconnection", NOTIFY_REPLY);
  EXPECT_TRUE(voice.sent.empty());
  EXPECT_TRUE(query.sent.empty());
}

TEST_F(VirtualServerCoreTest, SendingUnderTheCallersLockStillDelivers) {
  addClient(5);
  {
    VirtualServerBase::ServerLock lock(*server);
    send(5, "held", NOTIFY_REPLY);
    // Sending may nest its own lock but must give back exactly that level, leaving the caller's
    // lock in force.
    EXPECT_EQ(server->lockDepth(), 1);
  }
  EXPECT_EQ(voice.texts(), (std::vector<std::string>{"held"}));
  EXPECT_EQ(voice.sent[0].clientId, 5);
}

// A client told of a change may speak at once: the voice snapshot must hold
// the change before the notice leaves, even under a caller's lock.
TEST_F(VirtualServerCoreTest, ACommandLeavesOnlyAfterTheMarkedChangesArePublished) {
  addClient(5);
  addClient(6);
  VirtualServerBase::ServerLock lock(*server);
  // Marked under the lock, so the change is pending and the snapshot read next does not show
  // client 6 yet.
  server->markClientChanged(6);
  EXPECT_FALSE(server->voiceSnapshot()->listeners.count(6));
  // Sending publishes the pending marks at once, although the lock stays held. The packet itself
  // still waits for the release, so the snapshot is ahead of it.
  send(5, "entered", NOTIFY_REPLY);
  const auto published = server->voiceSnapshot();
  EXPECT_TRUE(published->listeners.count(6));
  EXPECT_EQ(server->lockDepth(), 1);
  send(5, "again", NOTIFY_REPLY);
  EXPECT_EQ(server->voiceSnapshot(), published) << "nothing marked, nothing rebuilt";
}

// --- call-outs -------------------------------------------------------

// Packets and host calls queued under the lock leave after the outermost
// release, with the lock let go, in the order they were queued.
TEST_F(VirtualServerCoreTest, CallOutsAreMadeAfterTheOutermostReleaseInQueueOrder) {
  addClient(5);
  std::vector<std::string> calls;
  {
    VirtualServerBase::ServerLock outer(*server);
    send(5, "first", NOTIFY_REPLY);
    // Queued between the two packets, so it should see exactly one of them sent. Depth 0 shows
    // that the lock was let go before the call.
    server->callAfterRelease([&] {
      calls.push_back("host after " + std::to_string(voice.sent.size()) + " sent, depth " +
                      std::to_string(server->lockDepth()));
    });
    {
      VirtualServerBase::ServerLock inner(*server);
      send(5, "second", NOTIFY_REPLY);
    }
    EXPECT_TRUE(voice.sent.empty()) << "the inner release is not the outermost";
    EXPECT_TRUE(calls.empty());
  }
  // Both the packets and the host call are complete when the scope ends, so they can be checked
  // without waiting.
  EXPECT_EQ(voice.texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"host after 1 sent, depth 0"}));
}

// A host call that comes back into the server queues behind the others; its
// thread makes what it queued once the call returns.
TEST_F(VirtualServerCoreTest, ACallOutThatTakesTheLockAgainQueuesBehind) {
  addClient(5);
  std::vector<std::string> calls;
  {
    VirtualServerBase::ServerLock lock(*server);
    server->callAfterRelease([&] {
      // The server lock is free during a call-out, so this is an outermost lock again. Its release
      // comes at the end of the lambda, after "outer" was recorded.
      VirtualServerBase::ServerLock again(*server);
      server->callAfterRelease([&] { calls.push_back("nested"); });
      send(5, "from the host", NOTIFY_REPLY);
      calls.push_back("outer");
    });
  }
  // The nested call and the packet were made before the first lock's scope ended: the thread goes
  // on until its queue has nothing left.
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "nested"}));
  EXPECT_EQ(voice.texts(), (std::vector<std::string>{"from the host"}));
}

// While one thread makes call-outs, another thread's release waits until its
// own were made (by the first, after those queued before), so an answer it
// sends next cannot overtake them.
TEST_F(VirtualServerCoreTest, AReleaseReturnsAfterItsCallOutsWereMadeByTheThreadMakingThem) {
  // Notes may come from two threads, so the list has a mutex of its own, apart from the server
  // lock under test.
  std::mutex orderLock;
  std::vector<std::string> order;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(what);
  };
  std::promise<void> firstRunning;
  std::promise<void> secondQueued;
  std::shared_future<void> queued = secondQueued.get_future().share();
  std::thread first([&] {
    VirtualServerBase::ServerLock lock(*server);
    // The call-out reports that it is running and then blocks. This holds the first thread in the
    // middle of its call-outs until the second one has been queued.
    server->callAfterRelease([&, queued] {
      firstRunning.set_value();
      queued.wait();
      note("first");
    });
  });
  // Only from here on is it certain that the first thread is the one making call-outs; without the
  // wait this thread might queue first and make its own.
  firstRunning.get_future().wait();
  // Taken before the join, because a joined thread object no longer has the id of its thread.
  const std::thread::id firstThread = first.get_id();
  {
    VirtualServerBase::ServerLock lock(*server);
    server->callAfterRelease(
        [&] { note(std::this_thread::get_id() == firstThread ? "second, by the first thread" : "second"); });
    // Must be signalled before the lock's scope ends: the release waits for the first thread,
    // which in turn waits for this signal. Coming after the queueing, it also ensures that the
    // second call is in line when the first one ends.
    secondQueued.set_value();
  }
  {
    // Checked before the join on purpose. After it both notes would be there even if the release
    // had returned too early.
    std::lock_guard<std::mutex> guard(orderLock);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second, by the first thread"}));
  }
  first.join();
}

// --- talk step -------------------------------------------------------

TEST_F(VirtualServerCoreTest, VoiceEvery20MsKeepsTalkingAndSilenceClearsItAtTheNextTick) {
  addClient(5);
  const int64_t start = 1'000'000;
  // Ticks are spaced by 101 ms because one within 100 ms of the last is ignored. With voice every
  // 20 ms the first tick falls at start + 120.
  int64_t nextTick = start + 101;
  int64_t lastVoice = 0;
  for (int64_t now = start; now <= start + 2000; now += 20) {
    server->noteTalkTime(5, now);
    lastVoice = now;
    if (now >= nextTick) {
      server->updateTalkStatus(now);
      EXPECT_TRUE(talking(5)) << now;
      nextTick += 101;
    }
  }
  server->updateTalkStatus(lastVoice + 250);
  EXPECT_TRUE(talking(5)) << "250 ms of silence is a pause";
  // 110 ms after the previous tick, so the step does run, and by now 360 ms of silence end the
  // talking.
  server->updateTalkStatus(lastVoice + 360);
  EXPECT_FALSE(talking(5));
  VirtualServerBase::ServerLock lock(*server);
  // The activity time is that of the last voice packet, not of the tick that noticed the silence.
  EXPECT_EQ(server->getClient(5)->lastActivityMs, lastVoice);
}

TEST_F(VirtualServerCoreTest, TickWithin100MsOfTheLastDoesNothing) {
  addClient(5);
  // Sets the time of the last step to 10'000, from which the next ticks are measured.
  server->updateTalkStatus(10'000);
  server->noteTalkTime(5, 10'010);
  // Only 50 ms after the last step, so the voice noted at 10'010 is not looked at yet. At 10'101
  // the distance is 101 ms and it is.
  server->updateTalkStatus(10'050);
  EXPECT_FALSE(talking(5));
  server->updateTalkStatus(10'101);
  EXPECT_TRUE(talking(5));
  // The clock going back runs the step at once; a voice time now in the
  // future counts as stopped.
  server->updateTalkStatus(9'000);
  EXPECT_FALSE(talking(5));
}

TEST_F(VirtualServerCoreTest, ClientGoneWhileTalkingIsDroppedQuietly) {
  addClient(5);
  server->noteTalkTime(5, 20'000);
  server->updateTalkStatus(20'050);
  EXPECT_TRUE(talking(5));
  {
    VirtualServerBase::ServerLock lock(*server);
    server->removeClient(5);
  }
  // The step now meets an id that was talking but is no longer online. It has to forget the id
  // without touching a client, so that the flag does not pass to the next holder of the id.
  server->updateTalkStatus(20'400);
  addClient(5);
  server->updateTalkStatus(20'600);
  EXPECT_FALSE(talking(5)) << "the new client with the same id never talked";
}

}  // namespace

namespace {

// --- properties ------------------------------------------------------

TEST_F(VirtualServerCoreTest, StoredValuesBelowTheFloorsAreRaised) {
  struct Case {
    uint64_t index;
    uint64_t stored;
    uint64_t expected;
  };
  // Here 0 is exempt and stays 0, while 30 is raised to the floor of 60 and 61 is left alone.
  const std::vector<Case> uintCases = {
      {server_prop::virtualserver_hostbanner_gfx_interval, 30, 60},
      {server_prop::virtualserver_hostbanner_gfx_interval, 0, 0},
      {server_prop::virtualserver_hostbanner_gfx_interval, 61, 61},
  };
  // These go through the 64-bit accessors, and the floor differs per property. The iOS case sits
  // just below its floor, so one less is already raised.
  const std::vector<Case> versionCases = {
      {server_prop::virtualserver_min_client_version, 5, 1560850141},
      {server_prop::virtualserver_min_client_version, 1600000000, 1600000000},
      {server_prop::virtualserver_min_android_version, 0, 1559834030},
      {server_prop::virtualserver_min_ios_version, 1559144368, 1559144369},
  };
  for (const Case& c : uintCases) {
    server->setVariableAsUInt(c.index, static_cast<uint32_t>(c.stored));
    server->enforcePropertyMinimums();
    EXPECT_EQ(server->getVariableAsUInt(c.index), c.expected) << c.stored;
  }
  for (const Case& c : versionCases) {
    server->setVariableAsUInt64(c.index, c.stored);
    server->enforcePropertyMinimums();
    EXPECT_EQ(server->getVariableAsUInt64(c.index), c.expected) << c.index << " / " << c.stored;
  }
  // Not a floor of five: 3 stays as stored and only 0 is replaced. AntiFlood falls back to the
  // same 5 for a rate of 0.
  for (int32_t stored : {0, 3}) {
    server->setVariableAsInt(server_prop::virtualserver_antiflood_points_tick_reduce, stored);
    server->enforcePropertyMinimums();
    EXPECT_EQ(server->getVariableAsInt(server_prop::virtualserver_antiflood_points_tick_reduce), stored ? stored : 5);
  }
}

TEST_F(VirtualServerCoreTest, PasswordHashesAreBoundToTheServerKey) {
  // libtomcrypt looks up algorithms in a registry that starts out empty, so the registration comes
  // before the first hash.
  registerTomcryptForTests();
  server->setTextVariable(server_prop::virtualserver_keypair, "keyA");
  const std::string first = server->hashWithServerKey("secret");
  // The key is appended to the password before hashing, and the order matters. A SHA-1 digest has
  // 20 bytes, which Base64 turns into 7 groups of 4, hence 28 characters.
  EXPECT_EQ(first, sha1Base64("secretkeyA"));
  EXPECT_EQ(first.size(), 28u);
  VirtualServer other(2, io);
  other.setTextVariable(server_prop::virtualserver_keypair, "keyB");
  // The same password gives another hash under another key, so a stored hash is of no use on a
  // different server.
  EXPECT_NE(other.hashWithServerKey("secret"), first);
}

}  // namespace

namespace {

TEST_F(VirtualServerCoreTest, InvokerFieldsNameOnlineClientsByUniqueId) {
  addClient(5);
  struct Case {
    uint16_t id;
    std::string name;
    std::string expected;
  };
  // The unique id is added only when the invoker is online: 0 and 9 are not, and get just id and
  // name. The name is the one passed in, with its blank escaped as \s.
  const std::vector<Case> cases = {
      {0, "Server", "invokerid=0 invokername=Server"},
      {5, "Big Boss", "invokerid=5 invokername=Big\\sBoss invokeruid=uid5"},
      {9, "gone", "invokerid=9 invokername=gone"},
  };
  for (const Case& c : cases) {
    // Starts with text in it to show that the string is replaced and not appended to; the returned
    // value has the same contents.
    std::string out = "old";
    EXPECT_EQ(server->addInvokerFields(out, c.id, c.name), c.expected);
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(VirtualServerCoreTest, EnterViewWithoutClientLineSendsNothing) {
  // The word already in the builder must vanish, since the function starts the command afresh.
  // That is why one builder can serve all three calls.
  CommandBuilder builder("leftover");
  VirtualServerBase::buildClientEnterView(builder, 0, 7, 0, "", "clid=5 client_nickname=a");
  EXPECT_EQ(builder.str(), "notifycliententerview cfid=0 ctid=7 reasonid=0 clid=5 client_nickname=a");
  VirtualServerBase::buildClientEnterView(builder, 3, 7, 2, "invokerid=0", "clid=5");
  EXPECT_EQ(builder.str(), "notifycliententerview cfid=3 ctid=7 reasonid=2 invokerid=0 clid=5");
  // An empty client line leaves the builder empty in spite of the other arguments, and an empty
  // builder yields no packet. Callers can send the result unchecked, as null is ignored there.
  VirtualServerBase::buildClientEnterView(builder, 3, 7, 2, "invokerid=0", "");
  EXPECT_EQ(VirtualServerBase::makeCommandPacket(builder, 5), nullptr);
}

}  // namespace
