/*
 * Drives a connection's resend queue with a clock set by hand, from the first send to
 * acknowledgement, time-out or quiet removal. A command gets a packet id, is stored, is taken for
 * sending, and a copy of it enters the queue; the test then moves the time and asks for what is
 * due. Asking whether something may be due leaves the queue alone, while taking a due resend
 * reschedules or removes entries. The end of a connection is reported in the result of that take.
 */
#include "common/packet/resend_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/connection/connection.h"
#include "common/wire_test_support.h"

namespace {
// Well above zero because a test steps the unsigned clock back by 30000, which must not wrap.
constexpr uint64_t kStart = 1000000;

// The connection reads its time through a lambda that holds `this`, so assigning `now` is all a
// test does to let time pass.
class ResendQueueTest : public ::testing::Test {
 protected:
  ResendQueueTest() {
    ConnectionClock clock;
    clock.steadyMs = [this] { return now; };
    connection = std::make_shared<Connection>(7, nullptr, v4Peer(), clock);
    connection->setClientID(5);
  }

  // Queues one command and puts it in flight, as the send path does.
  uint16_t sendCommand(bool closeAfter = false) {
    // The order matters: the id has to be set before the packet is stored, and the packet has to
    // be stored before it can be taken. Taking it and entering the copy happen under one lock, and
    // the returned id is what a test acknowledges later.
    auto id = connection->getNextPacketId(COMMAND);
    EXPECT_TRUE(id.ok);
    auto command = std::make_unique<OutgoingCommandPacket>("cmd", 5);
    command->m_CloseAfter = closeAfter;
    command->setPeer(v4Peer());
    command->setPacketId(id.packetId, id.generation);
    std::unique_ptr<OutgoingResendingPacket> packet = std::move(command);
    EXPECT_EQ(connection->storeOutgoingPacket(packet), Connection::StoreResult::stored);
    ConnectionLock guard(*connection);
    auto inFlight = connection->takeNextPacketToSend(COMMAND);
    EXPECT_TRUE(inFlight);
    connection->enterResend(copyForResend(*inFlight), now);
    return id.packetId;
  }

  // Declared before the connection, so it is set before the connection's clock can read it and
  // outlives the member that refers to it.
  uint64_t now = kStart;
  std::shared_ptr<Connection> connection;
};

TEST_F(ResendQueueTest, ResendsOnTheConnectionsScheduleUntilAcknowledged) {
  EXPECT_FALSE(connection->mayHaveDueResend(now));
  const uint16_t id = sendCommand();
  EXPECT_TRUE(connection->isWaitingForAck(COMMAND, id));
  now = kStart + 499;  // the first time-out is 500 ms without a round-trip estimate
  EXPECT_FALSE(connection->mayHaveDueResend(now));
  auto due = connection->takeDueResend(now);
  EXPECT_FALSE(due.packet);
  EXPECT_FALSE(due.more);

  now = kStart + 500;
  EXPECT_TRUE(connection->mayHaveDueResend(now));
  due = connection->takeDueResend(now);
  ASSERT_TRUE(due.packet);
  EXPECT_EQ(due.packet->getPacketId(), id);
  EXPECT_EQ(due.packet->getType(), COMMAND);
  // The take above moved the entry to its next due time, so the same moment yields nothing more.
  EXPECT_FALSE(connection->takeDueResend(now).packet);
  now += 699;  // then 500 * 1.4
  EXPECT_FALSE(connection->mayHaveDueResend(now));
  EXPECT_FALSE(connection->takeDueResend(now).packet);
  // The second resend falls at kStart + 500 + 700 = kStart + 1200.
  now += 1;
  EXPECT_TRUE(connection->takeDueResend(now).packet);

  EXPECT_TRUE(connection->removeAcked(COMMAND, id));
  EXPECT_FALSE(connection->removeAcked(COMMAND, id));  // a duplicate acknowledgement
  EXPECT_EQ(connection->pendingResends(), 0u);
  now += 60000;
  EXPECT_FALSE(connection->mayHaveDueResend(now));
  EXPECT_FALSE(connection->takeDueResend(now).packet);
}

TEST_F(ResendQueueTest, UnacknowledgedCommandEndsItsConnection) {
  struct Case {
    bool closeAfter;
    uint64_t limitMs;
  };
  for (const Case c : {Case{false, 18000}, Case{true, 5000}}) {
    now = kStart;
    ConnectionClock clock;
    clock.steadyMs = [this] { return now; };
    // Each case needs a new connection, because the previous one has timed out and the clock
    // returns to kStart.
    connection = std::make_shared<Connection>(7, nullptr, v4Peer(), clock);
    connection->setClientID(5);
    const uint16_t id = sendCommand(c.closeAfter);
    // Resend at every due time until the limit has passed.
    Connection::DueResend due;
    uint64_t lastResend = 0;
    // The extra 20000 ms only bound the loop if no time-out comes; the assertion after it then
    // fails.
    for (now = kStart; now <= kStart + c.limitMs + 20000 && due.ended == Connection::DueResend::NOT_ENDED; now += 100) {
      due = connection->takeDueResend(now);
      if (due.packet) lastResend = now;
    }
    ASSERT_EQ(due.ended, Connection::DueResend::TIMED_OUT) << c.closeAfter;
    EXPECT_EQ(due.endedClientId, 5);
    EXPECT_GE(due.tries, 3u);
    // `more` is set along with the end, although the queue is already empty.
    EXPECT_TRUE(due.more);
    EXPECT_LT(lastResend, kStart + c.limitMs);
    // The loop adds 100 once more after the take that ended the connection, so that take ran at
    // now - 100.
    EXPECT_GE(now - 100, kStart + c.limitMs);
    EXPECT_EQ(connection->pendingResends(), 0u);
    // An acknowledgement arriving before the connection is gone finds
    // nothing: the entry it would name was freed.
    EXPECT_FALSE(connection->isWaitingForAck(COMMAND, id));
    EXPECT_FALSE(connection->removeAcked(COMMAND, id));
  }
}

TEST_F(ResendQueueTest, EntriesNoLongerAwaitedGoWhenDue) {
  // The client got its id after these were sent: nothing waits for them.
  sendCommand();
  sendCommand();
  connection->clearAckWaitLists();
  // Clearing the wait lists leaves both entries queued; they go only when a take finds them due.
  EXPECT_EQ(connection->pendingResends(), 2u);
  now = kStart + 10000;
  // One take at 10000 ms, far past the first time-out of 500 ms, drops both entries without
  // resending them or ending the connection.
  auto due = connection->takeDueResend(now);
  EXPECT_FALSE(due.packet);
  EXPECT_EQ(due.ended, Connection::DueResend::NOT_ENDED);
  EXPECT_EQ(connection->pendingResends(), 0u);
  EXPECT_FALSE(connection->mayHaveDueResend(now));
}

TEST_F(ResendQueueTest, ClockGoingBackIsLoggedAndLimitsTheTries) {
  RecordingLogSink log;
  sendCommand();
  // The entry is due at kStart + 500, which is 30500 ms ahead of the new time.
  now = kStart - 30000;  // more than 20 s before the due time: due at once
  EXPECT_TRUE(connection->mayHaveDueResend(now));
  ASSERT_TRUE(connection->takeDueResend(now).packet);
  EXPECT_TRUE(hasLogged(log, "PktHandler|2|detected incorrectly running system clock (<)"));

  // Entries are used directly from here on, so the first send time and the number of tries can be
  // chosen freely.
  ResendEntry entry;
  entry.firstSentMs = kStart;
  EXPECT_TRUE(entry.countTry(kStart + 36001));  // counted again from the jump
  // The jump moves the start of the count to the new time, so the gap does not use up the entry's
  // time limit.
  EXPECT_EQ(entry.firstSentMs, kStart + 36001);
  EXPECT_TRUE(hasLogged(log, "PktHandler|2|detected incorrectly running system clock (>)"));
  ResendEntry late;
  late.firstSentMs = kStart;
  late.tries = 9;
  // One millisecond before the first send already counts as a clock fault, and the tries, here 9 +
  // 1 = 10, decide instead of the elapsed time.
  EXPECT_FALSE(late.countTry(kStart - 1));  // the 10th try after a clock fault is the last
}
}  // namespace
