// The 100 ms step of PacketHandler_Base: once a second the traffic fold, the
// pings (all of them in as few send calls as the sockets allow) and the ping
// time-outs; every step the due resends.

#include <string>
#include <utility>
#include <vector>

#include "common/multipurposesingleton.h"
#include "log/log.h"
#include "server/net/packet_handler_base.h"

namespace {
constexpr const char* kChannel = "PktHandler";
// A timer step is 100 ms, so this runs the once-a-second work on about every tenth step.
constexpr uint64_t kStatsIntervalMs = 1000;
constexpr uint64_t kShutdownGraceMs = 5000;
// The test is "greater than", so a client survives 18 unanswered pings and is dropped when the
// sweep finds 19.
constexpr int32_t kMaxUnansweredPings = 18;
}  // namespace

void PacketHandler_Base::onTimer(uint64_t nowMs) {
  // The second test covers a clock that stepped back. With the last fold at 50000, step 50900 does
  // nothing and step 51000 folds; if the clock falls to 20000, waiting for 51000 would stall
  // folds, pings and time-outs, so the fold runs at once and the new time becomes the base.
  if (nowMs >= m_LastStatsMs + kStatsIntervalMs || nowMs < m_LastStatsMs) {
    m_LastStatsMs = nowMs;
    foldTraffic(nowMs);
    sweepClients(nowMs);
  }
  sendDueResends(nowMs);
}

void PacketHandler_Base::foldTraffic(uint64_t nowMs) {
  // The counters can be emptied only once but feed two totals, so they are first moved into this
  // local table.
  std::array<std::array<std::pair<uint32_t, uint32_t>, kPacketTypeCount>, 2> taken{};
  for (int direction = 0; direction < 2; ++direction) {
    for (int type = 0; type < kPacketTypeCount; ++type) {
      // exchange reads and zeroes a counter in one step, so a count added by another thread lands
      // either in this fold or in the next one.
      taken[direction][type] = {m_Traffic[direction].packets[type].exchange(0),
                                m_Traffic[direction].bytes[type].exchange(0)};
    }
  }
  // Each total is locked for its own turn only; the two locks are never held together here.
  for (Connection* totals : {m_StatsConnection.get(), &MultiPurposeSingleton::instance().instanceTraffic()}) {
    ConnectionLock guard(*totals);
    for (int type = 0; type < kPacketTypeCount; ++type) {
      const auto [receivedPackets, receivedBytes] = taken[RECEIVED][type];
      if (receivedPackets != 0)
        totals->addReceivedStatistics(static_cast<uint8_t>(type), receivedBytes, receivedPackets);
      const auto [sentPackets, sentBytes] = taken[SENT][type];
      if (sentPackets != 0) totals->addSentStatistics(static_cast<uint8_t>(type), sentBytes, sentPackets);
    }
    // Runs even when no packet was counted, so an idle second also reaches the bandwidth figures.
    totals->updateBandwidth(nowMs);
  }
}

void PacketHandler_Base::sweepClients(uint64_t nowMs) {
  // The loop removes clients from m_ClientConnections, so it walks its own list. The shared
  // pointers in that list also keep a connection alive after its removal.
  const std::vector<std::pair<uint16_t, std::shared_ptr<Connection>>> clients = m_ClientConnections.entries();
  std::vector<std::shared_ptr<Connection>> pinged;
  pinged.reserve(clients.size());
  for (const auto& [clientId, connection] : clients) {
    // A connection listed here whose own client ID is still 0 is judged by its receive time-out
    // alone; it gets no bandwidth update and no ping.
    if (connection->getClientID() == 0) {
      if (connection->isReceiveTimedOut()) {
        reportConnectFailed(*connection);
        removeConnectionByClientId(clientId);
      }
      continue;
    }
    connection->updateBandwidth(nowMs);
    connection->expireOutstandingPings(nowMs);

    const bool shuttingDown = connection->isShuttingDown();
    const uint64_t shutdownStart = connection->getShutdownStartMs();
    // With a shutdown begun at 10000, the grace time is over from 15001 on. A time below 10000
    // means the clock went back and counts as expired too, so the connection cannot linger until
    // the clock catches up.
    const bool shutdownExpired = shuttingDown && (nowMs > shutdownStart + kShutdownGraceMs || nowMs < shutdownStart);
    const bool aborted = connection->isAborted();
    const int32_t unanswered = connection->getUnansweredPingCount();
    // Tested first, because an aborted connection over its queue limit could also meet the next
    // condition and would then be logged as a ping time-out.
    if (aborted && connection->getAbortReason() == Connection::AbortReason::queueLimit) {
      dropOverQueueLimit(clientId, *connection);
    } else if (unanswered > kMaxUnansweredPings || (aborted && shutdownExpired)) {
      // The two last digits tell the causes apart: "19 0 0" is a pure ping time-out, while "3 1 1"
      // is an aborted connection whose shutdown grace ran out.
      logMessage("Dropping client " + std::to_string(clientId) + " because of ping timeout " +
                     std::to_string(unanswered) + " " + (aborted ? "1" : "0") + " " + (shutdownExpired ? "1" : "0"),
                 LOG_INFO, kChannel, m_ServerID);
      passInternalCommand(*connection, "dummy_connectionlost immediate=1");
      removeConnectionByClientId(clientId);
    } else if (!aborted && shutdownExpired) {
      // A client that was shutting down in the ordinary way is removed without a log line and
      // without the connection-lost command.
      removeConnectionByClientId(clientId);
    } else if (!aborted) {
      // Only connections that are not aborted get here. An aborted one still within its grace time
      // matches no branch: it is neither pinged nor removed in this sweep.
      pinged.push_back(connection);
    }
  }
  sendPings(pinged);
}

void PacketHandler_Base::sendPings(const std::vector<std::shared_ptr<Connection>>& connections) {
  // The datagrams hold raw pointers into the packets and sockets, so these two vectors own them
  // until sendBatch has returned. The packets sit behind unique_ptr, which keeps their addresses
  // fixed when they are moved into the vector.
  std::vector<std::unique_ptr<OutgoingPingPacket>> pings;
  std::vector<std::shared_ptr<GenericSocketData>> sockets;
  std::vector<OutgoingDatagram> datagrams;
  pings.reserve(connections.size());
  sockets.reserve(connections.size());
  datagrams.reserve(connections.size());
  const auto overhead = static_cast<uint64_t>(m_pTransmission->getPacketOverhead());
  for (const std::shared_ptr<Connection>& connection : connections) {
    auto ping = std::make_unique<OutgoingPingPacket>(connection->getClientID(), connection->confirmationsUnencrypted());
    ping->setSourceAddress(connection->getLocalPacketInfo());
    // Skipping before anything is pushed keeps the three vectors in step and leaves the failed
    // ping out of the statistics.
    if (!prepareForSending(connection, *ping, PING, kSendNewPacket)) continue;
    connection->addSentStatistics(PING, overhead + ping->getPacketSize(), 1);
    sockets.push_back(connection->getSocketData());
    pings.push_back(std::move(ping));
    // The packet is reached through pings.back(), since the local ping is null after the move
    // above.
    datagrams.push_back(OutgoingDatagram{pings.back().get(), sockets.back().get(), &pings.back()->getPeer()});
  }
  m_pTransmission->sendBatch(datagrams.data(), datagrams.size());
}

void PacketHandler_Base::sendDueResends(uint64_t nowMs) {
  // Holding the shared pointer keeps this table alive for the whole walk, even if a client is
  // removed on the way. Slots may be empty, hence the null test.
  const std::shared_ptr<const ConnectionIndex::Table> connections = m_ClientConnections.table();
  for (const std::shared_ptr<Connection>& connection : *connections) {
    if (connection) sendDueResendsOf(connection, nowMs);
  }
}

// Each round takes one result from the connection: a packet to send again, the news that the
// resends ended the connection, or neither. The loop goes on while the result says there is more
// and a resend may still be due.
void PacketHandler_Base::sendDueResendsOf(const std::shared_ptr<Connection>& connection, uint64_t nowMs) {
  while (connection->mayHaveDueResend(nowMs)) {
    Connection::DueResend due = connection->takeDueResend(nowMs);
    if (due.packet) {
      // A connection aborted meanwhile sends nothing more.
      if (!connection->isAborted()) {
        // Type and client ID are read before the call, because the packet is moved away in the
        // same argument list and the order in which arguments are evaluated is not fixed.
        const uint8_t type = due.packet->getType();
        const uint16_t clientId = due.packet->getClientId();
        sendToConnection(clientId, connection, std::move(due.packet), type, kResendSealedPacket);
      }
    } else if (due.ended != Connection::DueResend::NOT_ENDED) {
      endConnectionAfterResends(*connection, due);
    }
    if (!due.more) return;
  }
}

void PacketHandler_Base::dropOverQueueLimit(uint16_t clientId, Connection& connection) {
  logMessage("Dropping client " + std::to_string(clientId) + " because its queued commands passed " +
                 std::to_string(queuedCommandLimit()) + " bytes",
             LOG_INFO, kChannel, m_ServerID);
  // The same two steps as for a ping time-out: the loss is passed on first, then the client leaves
  // the tables.
  passInternalCommand(connection, "dummy_connectionlost immediate=1");
  removeConnectionByClientId(clientId);
}

void PacketHandler_Base::endConnectionAfterResends(Connection& connection, const Connection::DueResend& due) {
  if (due.ended == Connection::DueResend::TOO_MANY_TRIES) {
    logMessage("Terminating connection because of > 255 resends", LOG_INFO, kChannel, m_ServerID);
  } else {
    logMessage("Cleaning up connection because of " + std::to_string(due.tries) + " resends of COMMAND packet",
               LOG_INFO, kChannel, m_ServerID);
  }
  // A connection already shutting down is only removed. Otherwise the loss is reported in one of
  // two ways: as a lost client if it has an ID, or as a failed connect if it has none.
  if (!connection.isShuttingDown()) {
    if (connection.hasClientID()) {
      logMessage("Dropping client " + std::to_string(connection.getClientID()) + " because of resend timeout", LOG_INFO,
                 kChannel, m_ServerID);
      passInternalCommand(connection, "dummy_connectionlost immediate=1");
    } else {
      reportConnectFailed(connection);
    }
  }
  // The ID comes from the resend result and not from the connection. Zero means there is no client
  // entry to remove by, so the peer address is used, the key under which the handshake stores a
  // connection.
  if (due.endedClientId != 0) {
    removeConnectionByClientId(due.endedClientId);
  } else {
    removeConnectionByEndpoint(connection.getPeerAddress());
  }
}
