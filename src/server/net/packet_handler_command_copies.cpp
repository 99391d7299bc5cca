// The copies of one command to many clients of PacketHandler_Base (a join
// announced to everyone present): compressed and split once per kind of
// peer, each copy numbered and sealed for its receiver, all of them sent in
// one batch.

#include <array>
#include <list>
#include <memory>
#include <vector>

#include "server/net/packet_handler_base.h"

namespace {

// What every receiver of one kind gets before its ids and keys: the command
// as it goes out to a peer of that address family (the datagram limit)
// with compression allowed or not, as one packet or its fragments.
struct SharedPieces {
  bool made = false;
  std::vector<std::unique_ptr<OutgoingResendingPacket>> pieces;

  void make(const OutgoingCommandPacket& command, bool ipv6, bool compression) {
    auto whole = std::make_unique<OutgoingCommandPacket>(command);
    if (compression) whole->compress(ipv6);
    if (whole->needsSplitting(ipv6)) {
      for (std::unique_ptr<OutgoingResendingPacket>& fragment : whole->split(ipv6))
        pieces.push_back(std::move(fragment));
    } else {
      pieces.push_back(std::move(whole));
    }
    made = true;
  }
};

// Datagrams sent together: enough to spread a system call over many, few
// enough that the receivers' acknowledgements come back spread out as
// before rather than in one burst that voice arriving behind them waits for.
constexpr size_t kBatchDatagrams = 64;

}  // namespace

// The packets of a batch on their way out, kept until the batch is sent.
struct PacketHandler_Base::CommandCopyBatch {
  std::vector<std::unique_ptr<OutgoingResendingPacket>> packets;
  std::vector<OutgoingDatagram> datagrams;
  std::vector<const std::shared_ptr<Connection>*> held;  // connections whose queue the batch holds
  std::vector<std::unique_ptr<OutgoingResendingPacket>> copies;
};

void PacketHandler_Base::sendCommandCopies(const OutgoingCommandPacket& command, const uint16_t* receivers,
                                           size_t count, uint64_t /*serverId*/) {
  // Holds every receiver's connection (and with it its socket) until the
  // batch is sent and let go.
  const std::shared_ptr<const ConnectionIndex::Table> connections = m_ClientConnections.table();
  std::array<SharedPieces, 4> kinds;  // by ipv6 * 2 + compression
  CommandCopyBatch batch;
  batch.datagrams.reserve(kBatchDatagrams + 8);
  batch.packets.reserve(kBatchDatagrams + 8);
  const auto overhead = static_cast<uint32_t>(m_pTransmission->getPacketOverhead());
  for (size_t i = 0; i < count; ++i) {
    const uint16_t clientId = receivers[i];
    if (clientId >= connections->size() || !(*connections)[clientId]) continue;
    const std::shared_ptr<Connection>& connection = (*connections)[clientId];
    if (connection->isAborted()) continue;
    const bool ipv6 = connection->isIpv6();
    const bool compression = connection->allowCompression();
    SharedPieces& kind = kinds[(ipv6 ? 2 : 0) + (compression ? 1 : 0)];
    if (!kind.made) kind.make(command, ipv6, compression);
    batch.copies.clear();
    for (const std::unique_ptr<OutgoingResendingPacket>& piece : kind.pieces) {
      batch.copies.push_back(copyForResend(*piece));
      batch.copies.back()->setClientId(clientId);
    }
    if (!queuePieces(clientId, connection, batch.copies, COMMAND)) continue;
    // Another batch holding the connection sends what was just queued as it
    // lets go; otherwise this one takes what the windows let go now.
    if (!connection->holdFlush()) continue;
    batch.held.push_back(&connection);
    {
      ConnectionLock connectionLock(*connection);
      while (std::unique_ptr<OutgoingResendingPacket> packet = connection->takeForSending(steadyNow(), overhead)) {
        batch.datagrams.push_back(
            OutgoingDatagram{packet.get(), connection->getSocketData().get(), &packet->getPeer()});
        batch.packets.push_back(std::move(packet));
      }
    }
    if (batch.datagrams.size() >= kBatchDatagrams) sendCommandBatch(batch);
  }
  sendCommandBatch(batch);
}

void PacketHandler_Base::sendCommandBatch(CommandCopyBatch& batch) {
  if (!batch.datagrams.empty()) m_pTransmission->sendBatch(batch.datagrams.data(), batch.datagrams.size());
  batch.datagrams.clear();
  batch.packets.clear();
  // What other senders queued meanwhile leaves now, after this batch's.
  for (const std::shared_ptr<Connection>* connection : batch.held) {
    (*connection)->releaseFlush();
    sendQueuedCommands(*connection);
  }
  batch.held.clear();
}
