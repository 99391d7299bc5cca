/*
 * Drives Connection objects through arriving packets, ordered command delivery, reliable sending,
 * ping timing, statistics and logging, on a clock the tests move by hand. Incoming commands follow
 * one order: ask for the generation, count the packet, store it, take the next command, mark it
 * processed. Outgoing commands reserve an id, are stored, then taken for sending and entered into
 * the ack window until an acknowledgement removes them. Sent packets live in a fixture list that
 * the connection points into with iterators, so both have to be kept in step.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/connection/connection.h"
#include "common/ids/error_codes.h"
#include "common/variables/connection_properties.h"
#include "common/wire_test_support.h"

namespace {

// The callbacks capture `this`, so moving `ms` or `seconds` changes the time seen by connections
// already built. The object must stay in place and outlive them.
struct FakeClock {
  uint64_t ms = 1000000;
  int64_t seconds = 1700000000;
  ConnectionClock clock() {
    ConnectionClock c;
    c.steadyMs = [this] { return ms; };
    c.wallSeconds = [this] { return seconds; };
    return c;
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Tests keep the result in a local, which goes before the fixture's `time` that its clock
  // callbacks read.
  std::unique_ptr<Connection> make(const PeerEndpoint& peer = v4Peer()) {
    return std::make_unique<Connection>(7, nullptr, peer, time.clock());
  }
  // Counts a packet in and stores it when it is a command.
  static int32_t receive(Connection& c, uint8_t type, uint16_t id, std::vector<uint8_t> payload = {'c', 'm', 'd'},
                         uint8_t flags = 0) {
    // Asked before the packet is counted, because counting can move the highest id that the answer
    // is measured from. A negative generation ends here, with the packet neither counted nor
    // stored.
    const int32_t generation = c.getIncomingGeneration(id, type);
    if (generation < 0) return generation;
    c.receivedPacket(type, id, 40, v4Peer(), std::nullopt);
    if (isResendingPacketType(type)) {
      // Flags go into the packet's type byte alone; the calls on the connection get the bare type.
      auto p = clientPacket(static_cast<uint8_t>(type | flags), id, std::move(payload));
      // No decryption runs here, so the state and generation it would leave behind are set by
      // hand.
      p->setState(IncomingPacket::DECRYPTED);
      p->setGeneration(generation);
      c.storeIncomingCommand(std::move(p), type, id);
    }
    return generation;
  }
  static std::string text(const IncomingPacket& p) {
    return std::string(reinterpret_cast<const char*>(p.getPayload()), p.getPayloadSize());
  }

  FakeClock time;
};

TEST_F(ConnectionTest, GenerationsOfReceivedIds) {
  auto c = make();
  EXPECT_EQ(receive(*c, PING, 0), 0);
  // Runs 65535 times and stops when the 16-bit id wraps to 0, so the highest id is then 65535 and
  // the next 0 belongs to generation 1.
  for (uint16_t id = 1; id != 0; ++id) c->receivedPacket(PING, id, 40, v4Peer(), std::nullopt);
  EXPECT_EQ(c->getIncomingGeneration(0, PING), 1);
  for (uint16_t id = 0; id <= 3; ++id) c->receivedPacket(PING, id, 40, v4Peer(), std::nullopt);
  EXPECT_EQ(c->getIncomingGeneration(65534, PING), 0);  // late, from before the wrap
  EXPECT_EQ(c->getIncomingGeneration(4, PING), 1);
  // Other types: from 8192 behind to 24575 ahead of the highest id.
  EXPECT_EQ(c->getIncomingGeneration(static_cast<uint16_t>(3 - 8192), PING), 0);
  // The window holds 8192 ids behind, the highest itself and 24575 ahead, 32768 together or half
  // the id space, so an id has one possible generation. Here 3 - 8193 wraps to 57346, one step too
  // old.
  EXPECT_EQ(c->getIncomingGeneration(static_cast<uint16_t>(3 - 8193), PING), -1);
  EXPECT_EQ(c->getIncomingGeneration(3 + 24575, PING), 1);
  EXPECT_EQ(c->getIncomingGeneration(3 + 24576, PING), -1);
}

TEST_F(ConnectionTest, CommandArrivalWindow) {
  RecordingLogSink log;
  auto c = make();
  // Process commands 0..9999 so the reference is 9999.
  for (uint16_t id = 0; id < 10000; ++id) {
    // Each command is taken and processed at once, since the command window is measured from the
    // last processed id and not from the highest one received.
    ASSERT_EQ(receive(*c, COMMAND, id), 0);
    auto cmd = c->getNextIncomingCommand(COMMAND);
    ASSERT_TRUE(cmd) << id;
    c->commandProcessed(COMMAND);
  }
  // 9999 - 8191 is 1808, the oldest id still given a generation. The window check lets it through,
  // and the store below refuses it because that command was already processed.
  EXPECT_EQ(c->getIncomingGeneration(9999 - 8191, COMMAND), 0);  // then dropped as a duplicate
  EXPECT_FALSE(c->storeIncomingCommand(clientPacket(COMMAND, 9999 - 8191, {'x'}), COMMAND, 9999 - 8191));
  EXPECT_EQ(countLogged(log, "Resending packet missed arrival window"), 0u);
  // One id further back, 1807, falls outside the window: it is refused with -1 and writes a log
  // line, which the accepted duplicate did not.
  EXPECT_EQ(c->getIncomingGeneration(9999 - 8192, COMMAND), -1);
  EXPECT_EQ(countLogged(log, "Connection|2|Resending packet missed arrival window"), 1u);
  EXPECT_EQ(c->getIncomingGeneration(9999 + 24575, COMMAND), 0);
  // Too far ahead is refused and logged like too old: 34574 was the last id accepted, 34575 is
  // not, which brings the log to two lines.
  EXPECT_EQ(c->getIncomingGeneration(9999 + 24576, COMMAND), -1);
  EXPECT_EQ(countLogged(log, "missed arrival window"), 2u);
}

TEST_F(ConnectionTest, CommandsComeOutInOrderOneAtATime) {
  auto c = make();
  // Uses up ids 0 to 4, so 5 is the next one expected.
  for (uint16_t id = 0; id <= 4; ++id) {
    receive(*c, COMMAND, id);
    c->getNextIncomingCommand(COMMAND);
    c->commandProcessed(COMMAND);
  }
  receive(*c, COMMAND, 5, {'5'});
  receive(*c, COMMAND, 7, {'7'});
  // Arrives after 7, yet has to come out before it: delivery goes by id, not by arrival.
  receive(*c, COMMAND, 6, {'6'});
  for (const char* expected : {"5", "6", "7"}) {
    auto cmd = c->getNextIncomingCommand(COMMAND);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(text(*cmd), expected);
    EXPECT_FALSE(c->getNextIncomingCommand(COMMAND));  // busy until processed
    c->commandProcessed(COMMAND);
  }
  EXPECT_FALSE(c->getNextIncomingCommand(COMMAND));
  // COMMAND_LOW has its own order.
  receive(*c, COMMAND_LOW, 0, {'l'});
  // Id 0 is delivered at once although COMMAND has already moved past 7.
  auto low = c->getNextIncomingCommand(COMMAND_LOW);
  ASSERT_TRUE(low);
  EXPECT_EQ(text(*low), "l");
}

TEST_F(ConnectionTest, FragmentRunWaitsForItsMiddleAndWraps) {
  auto c = make();
  // Bring COMMAND's last processed id to 65533 so the run is 65534, 65535, 0.
  for (uint32_t id = 0; id <= 65533; ++id) {
    receive(*c, COMMAND, static_cast<uint16_t>(id));
    ASSERT_TRUE(c->getNextIncomingCommand(COMMAND));
    c->commandProcessed(COMMAND);
  }
  // The fragment flag marks the first and the last packet of a run; the middle one, 65535, is sent
  // without it.
  receive(*c, COMMAND, 65534, {'a', 'b', 'c'}, kFlagFragmented);
  // Id 0 here lies after the wrap, in generation 1, so the run is joined across two generations.
  receive(*c, COMMAND, 0, {'g', 'h', 'i'}, kFlagFragmented);
  EXPECT_FALSE(c->getNextIncomingCommand(COMMAND));
  // Asked twice on purpose: a failed attempt on an incomplete run must not use up or lose the
  // fragments already held.
  EXPECT_FALSE(c->getNextIncomingCommand(COMMAND));
  receive(*c, COMMAND, 65535, {'d', 'e', 'f'});
  auto joined = c->getNextIncomingCommand(COMMAND);
  ASSERT_TRUE(joined);
  EXPECT_EQ(text(*joined), "abcdefghi");
  // One call finishes the joined command and moves past its three ids, so 1 is the next expected.
  c->commandProcessed(COMMAND);
  receive(*c, COMMAND, 1, {'n'});
  auto next = c->getNextIncomingCommand(COMMAND);
  ASSERT_TRUE(next);
  EXPECT_EQ(text(*next), "n");
}

TEST_F(ConnectionTest, HeldBackCommandsAreBoundedButTheNextAlwaysFits) {
  auto c = make();
  const std::vector<uint8_t> full(1095, 'x');
  uint16_t id = 1;  // 0 is the next expected; hold the rest back
  // 1108 is the 1095 payload bytes plus 13 more for the packet around them. The loop ends at the
  // first id the bound refuses.
  while (c->canStoreIncomingCommand(COMMAND, id, 1108)) {
    ASSERT_TRUE(c->storeIncomingCommand(clientPacket(COMMAND, id, full), COMMAND, id));
    ++id;
  }
  // Rounds up to the number of full packets the largest joined command needs. A lower bound would
  // stop such a command from ever being completed.
  EXPECT_GE(id, (IncomingPacket::kMaxJoinedCommandSize + 1094) / 1095);
  EXPECT_LT(id, 1000);
  EXPECT_FALSE(c->storeIncomingCommand(clientPacket(COMMAND, id, full), COMMAND, id));
  // Id 0 is taken although the store is full. If the next expected command could be refused,
  // nothing held behind it could be delivered and the connection would be stuck.
  EXPECT_TRUE(c->storeIncomingCommand(clientPacket(COMMAND, 0, full), COMMAND, 0));
  // Takes out ids 0 and 1, so one of the held-back commands leaves and its bytes are given back.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->getNextIncomingCommand(COMMAND));
    c->commandProcessed(COMMAND);
  }
  // Taking held-back commands out frees room again.
  EXPECT_TRUE(c->canStoreIncomingCommand(COMMAND, id, 1108));
}

TEST_F(ConnectionTest, AddressChangesAtMostEveryTenSeconds) {
  auto c = make();
  const PeerEndpoint moved(boost::asio::ip::make_address("198.51.100.1"), 6000);
  // Creating the connection starts the ten seconds, so even the first move is refused at 9
  // seconds.
  time.seconds += 9;
  EXPECT_EQ(c->receivedPacket(PING, 0, 40, moved, std::nullopt), Connection::RECEIVED_IGNORED);
  EXPECT_EQ(c->getPeerAddress(), v4Peer());
  time.seconds += 1;
  LocalPacketInfo local;
  local.v4.s_addr = 0x0100007f;
  // The same id again, now 10 seconds after creation: the move is accepted, and the local address
  // passed with it is kept too.
  EXPECT_EQ(c->receivedPacket(PING, 0, 40, moved, local), Connection::RECEIVED_NEW_ADDRESS);
  EXPECT_EQ(c->getPeerAddress(), moved);
  EXPECT_EQ(c->getLocalPacketInfo(), local);
  EXPECT_EQ(c->receivedPacket(PING, 1, 40, moved, std::nullopt), Connection::RECEIVED_OK);
  // Three, because the packet ignored for its address still counts in the statistics.
  EXPECT_EQ(c->getPacketsReceived(KIND_KEEPALIVE), 3u);
}

TEST_F(ConnectionTest, ResendTimeouts) {
  auto c = make();
  struct Case {
    uint32_t tries;
    uint32_t timeout;
  };
  // Without ping samples the values follow 500 ms times 1.4 per try, cut to whole milliseconds:
  // 500 * 1.4^9 is 10330.5 and gives 10330. Eleven tries would give about 20247, so the cap of
  // 19000 takes over and also holds for 500 tries.
  for (const Case& k : {Case{3, 1371}, Case{9, 10330}, Case{10, 14462}, Case{11, 19000}, Case{500, 19000}}) {
    EXPECT_EQ(c->getResendTimeout(k.tries), k.timeout) << k.tries;
  }
  // Equal samples leave a round trip of 100 and no deviation, and the base becomes 100 + 50 = 150.
  // Times 1.4 that is 210, and times 1.96 just under 294 in float, cut to 293.
  for (int i = 0; i < 6; ++i) c->addPingSample(100);
  for (const Case& k : {Case{0, 150}, Case{1, 210}, Case{2, 293}}) EXPECT_EQ(c->getResendTimeout(k.tries), k.timeout);
  // Equal samples whose float variance comes out just below zero stay finite.
  auto d = make();
  for (int i = 0; i < 20; ++i) d->addPingSample(4093);
  EXPECT_EQ(d->getRoundTripDeviation(), 0.0f);
  EXPECT_EQ(d->getResendTimeout(0), 4093u + 50);
}

TEST_F(ConnectionTest, PongsMatchOutstandingPings) {
  auto c = make();
  c->pingSent(1);
  c->pingSent(2);
  c->expireOutstandingPings(time.ms);
  EXPECT_EQ(c->getUnansweredPingCount(), 0);  // counted only once they expire
  c->receivedPong(7);                         // never sent: stops at the first larger id... none, nothing matched
  EXPECT_EQ(c->getUnansweredPingCount(), 0);
  time.ms += 30;
  // Pong 2 answers a ping sent 30 ms ago, which becomes the first round trip sample.
  c->receivedPong(2);
  EXPECT_EQ(c->getUnansweredPingCount(), 0);
  EXPECT_EQ(c->getRoundTripTime(), 30);
  // A repeated pong finds no ping to match, so it adds no second sample.
  c->receivedPong(2);  // already removed
  EXPECT_EQ(c->getRoundTripTime(), 30);
  c->pingSent(3);
  time.ms += 65535;
  c->receivedPong(1);  // 65565 ms old: no sample, but the count resets
  EXPECT_EQ(c->getUnansweredPingCount(), 0);
  EXPECT_EQ(c->getRoundTripTime(), 30);
}

TEST_F(ConnectionTest, PingsCountAsUnansweredTenSecondsAfterSending) {
  auto c = make();
  c->pingSent(1);
  time.ms += 500;
  c->pingSent(2);
  // Ping 1 was sent 500 ms before ping 2, so it is 500 + 9499 = 9999 ms old here, one short of
  // expiring.
  c->expireOutstandingPings(time.ms + 9499);
  EXPECT_EQ(c->getUnansweredPingCount(), 0);
  c->expireOutstandingPings(time.ms + 9500);  // ping 1 is 10 s old
  EXPECT_EQ(c->getUnansweredPingCount(), 1);
  // Ping 2 would have a negative age. It is expired rather than kept, as an unsigned difference or
  // a clock set back could otherwise leave it waiting for a long time.
  c->expireOutstandingPings(time.ms - 1);  // sent "after" now: the clock went back
  EXPECT_EQ(c->getUnansweredPingCount(), 2);
  c->receivedPong(2);  // already expired: nothing to match
  EXPECT_EQ(c->getUnansweredPingCount(), 2);
  c->pingSent(3);
  c->receivedPong(3);  // an answer clears the count
  EXPECT_EQ(c->getUnansweredPingCount(), 0);
}

// Reliable sending: reserve, store, take, enter into the ack window.
class ReliableSending : public ConnectionTest {
 protected:
  // Owns the packets in flight. The connection remembers an iterator for each one, so an entry may
  // be erased only after the connection has let go of it.
  ResendList resends;

  // Reserves an id and stores a command under it. The default 489 bytes count as 500 in flight, 11
  // more than the payload.
  OutgoingResendingPacket* queue(Connection& c, uint32_t payload = 489) {
    auto id = c.getNextPacketId(COMMAND);
    EXPECT_TRUE(id.ok);
    std::unique_ptr<OutgoingResendingPacket> p = std::make_unique<OutgoingCommandPacket>(std::string(payload, 'p'), 1);
    p->setPacketId(id.packetId, id.generation);
    // Fetched before storing, because a successful store takes the packet out of `p`. The pointer
    // is good only while the packet exists.
    OutgoingResendingPacket* raw = p.get();
    EXPECT_EQ(c.storeOutgoingPacket(p), Connection::StoreResult::stored);
    return raw;
  }
  // A command of `payload` bytes with its id reserved, not yet stored.
  static std::unique_ptr<OutgoingResendingPacket> reserved(Connection& c, uint32_t payload = 489) {
    auto id = c.getNextPacketId(COMMAND);
    EXPECT_TRUE(id.ok);
    std::unique_ptr<OutgoingResendingPacket> p = std::make_unique<OutgoingCommandPacket>(std::string(payload, 'p'), 1);
    p->setPacketId(id.packetId, id.generation);
    return p;
  }
  // Returns false when nothing may go out: the queue is empty, the congestion window is full or
  // the ack window is full. The lock covers both taking the packet and entering it into the ack
  // window.
  bool sendOne(Connection& c) {
    ConnectionLock guard(c);
    auto p = c.takeNextPacketToSend(COMMAND);
    if (!p) return false;
    // Read before the packet is moved into the list, since `p` is empty afterwards.
    const uint16_t id = p->getPacketId();
    resends.push_back(ResendEntry{std::move(p), 0, 0});
    c.addAckWait(COMMAND, id, std::prev(resends.end()));
    return true;
  }
  // The connection fills in the iterator when the id was waiting; on false it is unset and must
  // not be used.
  bool ack(Connection& c, uint16_t id) {
    ResendList::iterator it;
    if (!c.ackReceived(COMMAND, id, it)) return false;
    resends.erase(it);
    return true;
  }
};

TEST_F(ReliableSending, CongestionWindowOpensWithAcknowledgements) {
  auto c = make();
  queue(*c);
  queue(*c);
  EXPECT_TRUE(sendOne(*c));
  EXPECT_FALSE(sendOne(*c));  // 500 in flight fill the window
  EXPECT_EQ(c->getBytesInFlight(), 500u);
  EXPECT_TRUE(ack(*c, 0));
  // The acknowledged 500 bytes are added to the starting window of 500, which doubles it.
  EXPECT_EQ(c->getCongestionWindow(), 1000u);
  EXPECT_EQ(c->getBytesInFlight(), 0u);
  EXPECT_FALSE(ack(*c, 0));  // twice the same ACK changes nothing
  EXPECT_EQ(c->getCongestionWindow(), 1000u);
  EXPECT_TRUE(sendOne(*c));

  // A loss halves into the threshold and falls back to one datagram, once.
  ASSERT_TRUE(c->resendAckWait(COMMAND, 1, resends.begin()));
  // The loss came at a window of 1000, so the threshold is half of that, 500.
  EXPECT_EQ(c->getSlowStartThreshold(), 500u);
  EXPECT_EQ(c->getCongestionWindow(), 500u);
  queue(*c, 600);
  ASSERT_TRUE(sendOne(*c) == false);
  // Id 9 is not waiting for an acknowledgement, so it is no loss and must not cut the window a
  // second time.
  EXPECT_FALSE(c->resendAckWait(COMMAND, 9, resends.begin()));
  // Above the threshold the window grows by s*s/w.
  EXPECT_TRUE(ack(*c, 1));
  // 500 * 500 / 500 adds 500 here, the same step as in slow start because the window is just one
  // datagram wide.
  EXPECT_EQ(c->getCongestionWindow(), 1000u);
  // The starting window depends on the address family: 500 bytes for IPv4, 1108 for IPv6.
  auto ipv6 = make(v6Peer());
  EXPECT_EQ(ipv6->getCongestionWindow(), 1108u);
}

TEST_F(ReliableSending, AckWindowOf128IdsHoldsTheQueue) {
  auto c = make();
  // Open the congestion window wide with a run of acknowledged commands.
  for (uint16_t id = 0; id < 200; ++id) {
    queue(*c, 2);
    ASSERT_TRUE(sendOne(*c));
    ASSERT_TRUE(ack(*c, id));
  }
  // 130 commands of 2 + 11 = 13 bytes have to fit, or the congestion window would stop the sending
  // below before the ack window does.
  ASSERT_GT(c->getCongestionWindow(), 130u * 13);
  for (int i = 0; i < 130; ++i) queue(*c, 2);
  int sent = 0;
  while (sendOne(*c)) ++sent;
  // Ids 200 to 327 are out; 328 and 329 stay queued.
  EXPECT_EQ(sent, 128);
  for (uint16_t id = 201; id < 328; ++id) EXPECT_TRUE(ack(*c, id));
  // 127 of the 128 are acknowledged, but the window is a span of ids and not a count, so the open
  // id 200 keeps 328 out.
  EXPECT_TRUE(c->isWaitingForAck(COMMAND, 200));
  EXPECT_FALSE(sendOne(*c));  // the oldest still spans the window
  EXPECT_TRUE(ack(*c, 200));  // the base jumps past every acknowledged id
  EXPECT_TRUE(sendOne(*c));
  EXPECT_TRUE(sendOne(*c));
  // Fails now because the queue is empty, not because of a window.
  EXPECT_FALSE(sendOne(*c));
}

TEST_F(ReliableSending, AckWindowKeepsHolesWhileItGrowsAcrossTheIdWrap) {
  auto c = make();
  // Ids run up to the wrap one acknowledged command at a time.
  for (uint32_t id = 0; id < 65530; ++id) {
    queue(*c, 2);
    ASSERT_TRUE(sendOne(*c));
    ASSERT_TRUE(ack(*c, static_cast<uint16_t>(id)));
  }
  // 40 in flight (65530..65535, 0..33); every third is acknowledged at once,
  // so the window grows around holes.
  std::vector<uint16_t> inFlight;
  for (int i = 0; i < 40; ++i) {
    queue(*c, 2);
    ASSERT_TRUE(sendOne(*c));
    const auto id = static_cast<uint16_t>(65530 + i);
    inFlight.push_back(id);
    // Leaves 13 acknowledged ids, such as 65531, 65534 and 1, between 27 open ones.
    if (i % 3 == 1) {
      ASSERT_TRUE(ack(*c, id));
    }
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(c->isWaitingForAck(COMMAND, inFlight[i]), i % 3 != 1) << inFlight[i];
  // Newest first, so the oldest id stays open and the base cannot move until the last step. Ids
  // acknowledged earlier must answer false rather than match a neighbour.
  for (int i = 39; i >= 0; --i) EXPECT_EQ(ack(*c, inFlight[i]), i % 3 != 1) << inFlight[i];
  EXPECT_FALSE(c->isCommandWindowFull());
  queue(*c, 2);
  ASSERT_TRUE(sendOne(*c));
  // 65530 + 40 wraps to 34, the first id after the run.
  EXPECT_TRUE(c->isWaitingForAck(COMMAND, 34));
  EXPECT_TRUE(ack(*c, 34));
}

TEST_F(ReliableSending, IdsRunOutAt32768ReservedSlots) {
  auto c = make();
  // A reservation alone takes up a slot, though nothing is ever stored. 32768 is half the id
  // space.
  for (int i = 0; i < 32768; ++i) ASSERT_TRUE(c->getNextPacketId(COMMAND).ok) << i;
  EXPECT_FALSE(c->getNextPacketId(COMMAND).ok);
  EXPECT_TRUE(c->getNextPacketId(PING).ok);
  auto d = make();
  // A run gives back its first id, 0, and also takes 1 and 2, so the next single id is 3.
  auto run = d->getNextPacketIds(COMMAND_LOW, 3);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.packetId, 0);
  EXPECT_EQ(d->getNextPacketId(COMMAND_LOW).packetId, 3);
}

TEST_F(ReliableSending, ShutdownFinishesWhenCommandsAreAcknowledged) {
  auto c = make();
  queue(*c, 10);
  sendOne(*c);
  auto close = c->getNextPacketId(COMMAND);
  auto last = std::make_unique<OutgoingCommandPacket>("last", 1);
  // Storing a packet with this mark is what puts the connection into shutdown.
  last->m_CloseAfter = true;
  last->setPacketId(close.packetId, close.generation);
  std::unique_ptr<OutgoingResendingPacket> p = std::move(last);
  ASSERT_EQ(c->storeOutgoingPacket(p), Connection::StoreResult::stored);
  EXPECT_TRUE(c->isShuttingDown());
  ASSERT_TRUE(sendOne(*c));
  // The closing command, id 1, is still unacknowledged.
  EXPECT_FALSE(c->isShutdownComplete());
  EXPECT_TRUE(ack(*c, 1));
  // Only the very first command (id 0, generation 0) left: counts as done.
  EXPECT_TRUE(c->isShutdownComplete());
  // An abort drops the pending acknowledgements, and an aborted connection no longer reports a
  // completed shutdown.
  c->abortConnection();
  EXPECT_FALSE(c->isShutdownComplete());
  EXPECT_FALSE(c->isWaitingForAck(COMMAND, 0));
  // A second store into the same id is refused and logged.
  RecordingLogSink log;
  auto again = std::make_unique<OutgoingCommandPacket>("x1", 1);
  std::unique_ptr<OutgoingResendingPacket> q = std::move(again);
  EXPECT_EQ(c->storeOutgoingPacket(q), Connection::StoreResult::refused);
  EXPECT_TRUE(hasLogged(log, "Tried to store a packet that was either reserved, or already stored 2 0 1 0"));
}

TEST_F(ReliableSending, QueuedCommandsAreBoundedByTheirBytesWaitingAndInFlight) {
  auto c = make();
  // A waiting command counts the memory it takes (its 500 bytes, the packet
  // object, its ring slots), one in flight its 500 bytes: room for three
  // waiting ones.
  std::vector<std::unique_ptr<OutgoingResendingPacket>> made;
  for (int i = 0; i < 5; ++i) made.push_back(reserved(*c));
  // The five commands have the same size, so the charge of one stands for the others.
  const uint64_t charge = Connection::queuedCharge(*made[0]);
  ASSERT_GE(charge, 500 + sizeof(OutgoingCommandPacket));
  const uint64_t limit = 3 * charge;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->storeOutgoingPacket(made[i], limit), Connection::StoreResult::stored) << i;
  EXPECT_EQ(c->getQueuedCommandBytes(), limit);
  struct Step {
    const char* what;
    std::function<void()> before;
    Connection::StoreResult fourth;
    uint64_t queued;  // charged bytes waiting afterwards
  };
  // The rows run in order on one connection and offer the same fourth command until it is taken.
  // After sending one, two charges wait and 500 bytes are in flight, so a third charge would pass
  // the limit by 500. The acknowledgement removes those 500 and it fits exactly.
  const std::vector<Step> steps = {
      {"the bound is full", [] {}, Connection::StoreResult::overLimit, limit},
      {"one in flight still counts", [&] { ASSERT_TRUE(sendOne(*c)); }, Connection::StoreResult::overLimit, 2 * charge},
      {"its acknowledgement makes room", [&] { ASSERT_TRUE(ack(*c, 0)); }, Connection::StoreResult::stored, limit},
  };
  for (const Step& step : steps) {
    step.before();
    EXPECT_EQ(c->storeOutgoingPacket(made[3], limit), step.fourth) << step.what;
    // A refused packet stays with the caller, which can offer it again; a stored one is moved out.
    EXPECT_EQ(made[3] == nullptr, step.fourth == Connection::StoreResult::stored) << step.what;  // else left here
    EXPECT_EQ(c->getQueuedCommandBytes(), step.queued) << step.what;
  }
  EXPECT_EQ(c->storeOutgoingPacket(made[4], limit), Connection::StoreResult::overLimit);
  // Without a bound the same command is taken; an abort frees everything.
  EXPECT_EQ(c->storeOutgoingPacket(made[4]), Connection::StoreResult::stored);
  c->abortConnection(Connection::AbortReason::queueLimit);
  EXPECT_EQ(c->getQueuedCommandBytes(), 0u);
  EXPECT_EQ(c->getBytesInFlight(), 0u);
  c->abortConnection();  // the first reason stays
  EXPECT_EQ(c->getAbortReason(), Connection::AbortReason::queueLimit);
}

TEST_F(ConnectionTest, LossEstimateAndCombinedLoss) {
  auto c = make();
  float loss = 0;
  EXPECT_EQ(c->getPacketLoss(0, loss), ERROR_currently_not_possible);
  // Neither direction has a figure yet, so the total, index 3, is refused like a single kind.
  EXPECT_EQ(c->getPacketLoss(3, loss), ERROR_currently_not_possible);

  for (uint16_t id = 0; id < 100; ++id) {
    if (id != 50 && id != 51) c->receivedPacket(VOICE, id, 40, v4Peer(), std::nullopt);
    if (id == 50 + 14) {
      // An id may come up to 14 late, so 50 is not judged lost until 65 arrives.
      EXPECT_EQ(c->getClientToServerPacketLoss(0), 0.0f);  // still inside the window
    } else if (id == 50 + 15) {
      EXPECT_FLOAT_EQ(c->getClientToServerPacketLoss(0), 0.005f);
    } else if (id == 51 + 15) {
      // Each lost id moves the estimate by 0.005 of the way to 1: 0.005 + 0.995 * 0.005 =
      // 0.009975.
      EXPECT_FLOAT_EQ(c->getClientToServerPacketLoss(0), 0.009975f);
    }
  }
  // An id arriving up to 14 late still counts as received.
  auto d = make();
  for (uint16_t id = 0; id < 40; ++id) {
    if (id != 10) d->receivedPacket(VOICE_WHISPER, id, 40, v4Peer(), std::nullopt);
    if (id == 24) d->receivedPacket(VOICE_WHISPER, 10, 40, v4Peer(), std::nullopt);
  }
  EXPECT_EQ(d->getClientToServerPacketLoss(0), 0.0f);

  // A packet has to survive both directions: 0.1 + 0.2 - 0.1 * 0.2 = 0.28, not 0.3.
  EXPECT_FLOAT_EQ(combinePacketLoss(0.1f, 0.2f), 0.28f);
  c->setServerToClientPacketLoss(0, 0.2f);
  ASSERT_EQ(c->getPacketLoss(0, loss), ERROR_ok);
  const float a = c->getClientToServerPacketLoss(0);
  EXPECT_FLOAT_EQ(loss, a + 0.2f - a * 0.2f);
  EXPECT_EQ(c->getPacketsReceived(3), c->getPacketsReceived(0) + c->getPacketsReceived(1) + c->getPacketsReceived(2));
}

TEST_F(ConnectionTest, BandwidthFromSnapshots) {
  auto c = make();
  c->addSentStatistics(COMMAND, 300, 1);
  c->receivedPacket(VOICE, 0, 1000, v4Peer(), std::nullopt);
  EXPECT_EQ(c->getBandwidthLastSecond(), (std::pair<uint64_t, uint64_t>{0, 0}));
  time.ms += 999;
  // One millisecond short of a second takes no snapshot, so the rates stay 0.
  c->updateBandwidth(time.ms);
  EXPECT_EQ(c->getBandwidthLastSecond(), (std::pair<uint64_t, uint64_t>{0, 0}));
  time.ms += 1;
  c->updateBandwidth(time.ms);
  // The pair is received first, then sent.
  EXPECT_EQ(c->getBandwidthLastSecond(), (std::pair<uint64_t, uint64_t>{1000, 300}));
  // The minute rate divides by the time really covered, here one second, not by 60. At 2.5 seconds
  // the 300 sent bytes therefore give 120.
  EXPECT_EQ(c->getBandwidthLastMinute(), (std::pair<uint64_t, uint64_t>{1000, 300}));
  EXPECT_EQ(c->getBytesSent(KIND_CONTROL), 300u);
  EXPECT_EQ(c->getBytesSent(KIND_TOTAL), 300u);

  // Each kind's rate is cut to whole bytes before the kinds are added: a
  // byte of speech and one of control in 1.5 s make 0, not 1.
  time.ms += 1500;
  c->addReceivedStatistics(VOICE, 1, 1);
  c->addReceivedStatistics(COMMAND, 1, 1);
  c->updateBandwidth(time.ms);
  EXPECT_EQ(c->getBandwidthLastSecond(), (std::pair<uint64_t, uint64_t>{0, 0}));
  // Over the 2.5 s since the start: 1001 / 2.5 = 400.4 speech, 0.4 control.
  EXPECT_EQ(c->getBandwidthLastMinute(), (std::pair<uint64_t, uint64_t>{400, 120}));
}

TEST_F(ConnectionTest, PacketCacheHoldsTen) {
  RecordingLogSink log;
  auto c = make();
  for (int i = 0; i < 10; ++i) {
    auto p = clientPacketOfSize(COMMAND, 20, static_cast<uint16_t>(i));
    EXPECT_TRUE(c->cachePacket(p));
    // The cache takes the packet over and leaves the pointer empty; the refused eleventh stays
    // with the caller.
    EXPECT_FALSE(p);
  }
  auto eleventh = clientPacketOfSize(COMMAND, 20, 10);
  EXPECT_FALSE(c->cachePacket(eleventh));
  EXPECT_TRUE(eleventh);
  EXPECT_TRUE(hasLogged(log, "Connection|2|packet dropped because max packet cache size reached"));
  auto cached = c->takeCachedPackets();
  EXPECT_EQ(cached.size(), 10u);
  // The cache has just been emptied, so it is the packet's mark and not the limit that refuses it.
  // This keeps a packet from going round through the cache again.
  EXPECT_FALSE(c->cachePacket(cached.front()));  // already marked as cached
}

// A peer that only sends what is thrown away (late resends, packets for a
// full cache) costs the log a few lines and, when the connection goes, one
// count line.
TEST_F(ConnectionTest, DiscardedPacketsAreLoggedAFewTimesThenCounted) {
  RecordingLogSink log;
  {
    // The inner block destroys the connection before the last check, because the count line is
    // written at that point. The log sink is declared outside so that it still catches it.
    auto c = make();
    for (uint16_t id = 0; id < 10000; ++id) {
      ASSERT_EQ(receive(*c, COMMAND, id), 0);
      ASSERT_TRUE(c->getNextIncomingCommand(COMMAND));
      c->commandProcessed(COMMAND);
    }
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(c->getIncomingGeneration(9999 - 8192, COMMAND), -1);
    for (int i = 0; i < 11; ++i) {
      auto p = clientPacketOfSize(COMMAND, 20, static_cast<uint16_t>(i));
      c->cachePacket(p);
    }
    EXPECT_EQ(countLogged(log, "missed arrival window"), 5u);
    // Both kinds of discard share one allowance of five lines, which the late resends have used
    // up.
    EXPECT_EQ(countLogged(log, "max packet cache size reached"), 0u);
  }
  // 5000 late resends and the one packet over the cache limit of ten make 5001, less the 5 lines
  // written.
  EXPECT_EQ(countLogged(log, "Connection|2|4996 more lines like 'received packet discarded' were not written"), 1u);
}

TEST_F(ConnectionTest, DescriptionAndClientId) {
  auto c = make();
  EXPECT_EQ(c->toString(), "Pending Connection, to: 192.0.2.7:5000, socketID: 7");
  c->setClientID(3);
  EXPECT_TRUE(c->hasClientID());
  EXPECT_EQ(c->toString(), "Accepted Connection(3), to: 192.0.2.7:5000, socketID: 7");
  EXPECT_FALSE(c->isReceiveTimedOut());
  // No packet has arrived at all, so the ten seconds run from the creation of the connection.
  time.ms += 10000;
  EXPECT_TRUE(c->isReceiveTimedOut());
}

}  // namespace

namespace {

TEST(ConnectionInfo, AddressPortTimeAndLoss) {
  using namespace connection_prop;
  uint64_t ms = 5000;
  ConnectionClock clock;
  // Refers to the local `ms`, so that variable has to outlive both connections.
  clock.steadyMs = [&ms] { return ms; };
  Connection v6(1, nullptr, v6Peer(9000), clock);
  // Created at 5000 and read at 7500, which gives the connected time of 2500.
  ms += 2500;
  Variables info = v6.getConnectionInfo();
  EXPECT_EQ(info.getVariableAsString(connection_client_ip), "[2001:db8::7]");
  EXPECT_EQ(info.getVariableAsUInt(connection_client_port), 9000u);
  EXPECT_EQ(info.getVariableAsUInt64(connection_connected_time), 2500u);

  Connection v4(1, nullptr, v4Peer(), clock);
  for (uint16_t id = 0; id < 40; ++id) {
    // Id 3 is judged lost when 18 arrives, so 40 ids are enough for the loss to show.
    if (id != 3) v4.receivedPacket(VOICE, id, 40, v4Peer(), std::nullopt);
  }
  Variables info4 = v4.getConnectionInfo();
  EXPECT_EQ(info4.getVariableAsString(connection_client_ip), "192.0.2.7");
  const float seen = v4.getClientToServerPacketLoss(KIND_SPEECH);
  EXPECT_GT(seen, 0.004f);
  EXPECT_FLOAT_EQ(static_cast<float>(info4.getVariableAsDouble(connection_client2server_packetloss_speech)), seen);
  // Speech is the only kind with traffic, so the total equals it.
  EXPECT_FLOAT_EQ(static_cast<float>(info4.getVariableAsDouble(connection_client2server_packetloss_total)), seen);
  EXPECT_EQ(info4.getVariableAsDouble(connection_client2server_packetloss_keepalive), 0.0);
  // Client-visible items nobody set are marked as set (to nothing).
  EXPECT_TRUE(info4.isVariableChanged(connection_ping));
  EXPECT_EQ(info4.getVariableAsDouble(connection_ping), 0.0);
}

}  // namespace
