/*
 * The parts of the packet handler that sit between the command layer and single connections:
 * handing commands up, looking up addresses, and keeping each client's own connection report.
 * setConnectionInfo stores a report and stamps its time; getConnectionInfoText later reads the
 * same properties and judges their age by that stamp, both under the connection's lock. Commands
 * the handler makes up itself take the same way to the receiver as any other.
 */
#include "server/net/packet_handler_base.h"

#include <cmath>
#include <limits>

#include "common/ids/error_codes.h"
#include "common/net/sc_body.h"
#include "common/text/parameter_parser.h"
#include "common/variables/connection_properties.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "PktHandler";
constexpr uint64_t kStaleReportMs = 700;

// Query-session operations reach a packet handler only through a
// programming error.
void notImplemented(uint64_t serverId) { logMessage("not implemented", LOG_CRITICAL, kChannel, serverId); }
}  // namespace

// The statistics connection has client id 0, empty socket data and no peer. It is given m_Clock,
// not the parameter, which has been moved from by then; this needs m_Clock declared before
// m_StatsConnection in the class.
PacketHandler_Base::PacketHandler_Base(Transmission* transmission, SCBody* commandReceiver,
                                       SCBody_Pending_Connection_Limiter* pendingLimiter, uint64_t serverId,
                                       ConnectionClock clock)
    : TransmissionReceiveBase(true),
      PeriodicTimedTimer(kTimerIntervalMs, "PacketHandler: " + std::to_string(serverId)),
      m_pTransmission(transmission),
      m_pCommandReceiver(commandReceiver),
      m_pPendingLimiter(pendingLimiter),
      m_ServerID(serverId),
      m_Clock(std::move(clock)),
      m_StatsConnection(
          std::make_unique<Connection>(0, std::make_shared<GenericSocketData>(), PeerEndpoint(), m_Clock)) {}

PacketHandler_Base::~PacketHandler_Base() { m_StatsConnection.reset(); }

void PacketHandler_Base::releaseClient(uint16_t clientId) { removeConnectionByClientId(clientId); }

void PacketHandler_Base::closeSession(uint64_t) { KL3_ASSERT(false, kChannel, ""); }
void PacketHandler_Base::setServerID(uint64_t, uint64_t) { notImplemented(m_ServerID); }
void PacketHandler_Base::setClientID(uint16_t, uint64_t) { notImplemented(m_ServerID); }
uint64_t PacketHandler_Base::getServerID(uint64_t) {
  notImplemented(m_ServerID);
  return 0;
}
uint16_t PacketHandler_Base::getClientID(uint64_t) {
  notImplemented(m_ServerID);
  return 0;
}

void PacketHandler_Base::sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t) {
  // Read before the move: within one call the order of arguments is unspecified, and the packet
  // could already be gone.
  const uint8_t type = packet->getType();
  sendPacketOfType(std::move(packet), type, kSendNewPacket);
}

TransmissionReceiveBase::AddressPair PacketHandler_Base::getRemoteEndpoint(uint64_t serverId, uint16_t clientId) {
  KL3_ASSERT(serverId == m_ServerID, kChannel, "");
  AddressPair addresses;
  if (clientId == 0) return addresses;
  std::shared_ptr<Connection> connection = findConnection(clientId);
  if (!connection) return addresses;
  // Without a recorded local address only the remote one is filled in.
  if (const auto local = connection->getLocalPacketInfo()) {
    if (local->isIpv6) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &local->v6, bytes.size());
      // The interface index becomes the scope id, without which a link-local address is ambiguous.
      addresses.first = boost::asio::ip::address_v6(bytes, local->ifIndex);
    } else {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &local->v4, bytes.size());
      addresses.first = boost::asio::ip::address_v4(bytes);
    }
  }
  addresses.second = connection->getPeerAddress().address();
  return addresses;
}

bool PacketHandler_Base::onCommandBeforeLogin(const std::shared_ptr<Connection>&, std::unique_ptr<IncomingPacket>&) {
  return false;
}

size_t PacketHandler_Base::pendingResends() {
  size_t pending = 0;
  // entries() returns shared pointers, so a connection removed during the loop stays alive until
  // it has been counted.
  for (const auto& [clientId, connection] : m_ClientConnections.entries()) pending += connection->pendingResends();
  return pending;
}

std::shared_ptr<Connection> PacketHandler_Base::findConnection(uint16_t clientId) {
  return m_ClientConnections.find(clientId);
}

void PacketHandler_Base::passCommand(std::unique_ptr<IncomingPacket> packet) {
  m_pCommandReceiver->onCommandPacket(std::move(packet), *this, m_ServerID, false);
}

// The packet carries the connection's socket, peer address and client id, so the command layer can
// tie it to that client; the flag tells it from one the client sent.
void PacketHandler_Base::passInternalCommand(const Connection& connection, const std::string& text) {
  auto packet = std::make_unique<IncomingPacket>(text, connection.getSocketID(), connection.getPeerAddress(),
                                                 connection.getClientID());
  packet->addCommandFlag(IncomingPacket::kFlagServerMade);
  passCommand(std::move(packet));
}

void PacketHandler_Base::reportConnectFailed(const Connection& connection) {
  passInternalCommand(connection,
                      "dummy_connectfailed status=" + std::to_string(ERROR_failed_connection_initialization));
}

ResultCode PacketHandler_Base::setConnectionInfo(uint16_t clientId, ParameterParser& parameters) {
  KL3_ASSERT(clientId != 0, kChannel, "clID != 0");
  std::shared_ptr<Connection> connection = findConnection(clientId);
  if (!connection) return ERROR_invalid_clientid;
  ConnectionLock guard(*connection);
  Variables& info = connection->connectionInfo();
  // A report that fails to parse returns before the stamp below, so it does not make the client's
  // figures look fresh.
  if (const ResultCode error = info.setFromParameters(parameters, 10); error != 0) return error;
  // The client reports the loss of what we sent; it cannot exceed what we sent.
  const float sent = static_cast<float>(connection->getPacketsSent(KIND_TOTAL)) * 1024.0f;
  // Relies on the four loss properties having consecutive ids, speech first, in the order of the
  // kinds.
  for (int kind = 0; kind < 4; ++kind) {
    float loss = static_cast<float>(
        info.getVariableAsDouble(connection_prop::connection_server2client_packetloss_speech + kind));
    // With 10 packets sent the bound is 10240, so a reported 20000 is stored as 10240. The negated
    // comparison also catches NaN, and the finite test catches minus infinity, which would pass as
    // smaller.
    if (!std::isfinite(loss) || !(loss < sent)) loss = std::isfinite(sent) ? sent : 0.0f;
    connection->setServerToClientPacketLoss(kind, loss);
  }
  connection->markClientReport(steadyNow());
  return ERROR_ok;
}

ResultCode PacketHandler_Base::getConnectionInfoText(uint16_t clientId, uint32_t mask, bool& stale, std::string& text) {
  KL3_ASSERT(clientId != 0, kChannel, "clID != 0");
  std::shared_ptr<Connection> connection = findConnection(clientId);
  // Leaves `stale` and `text` as the caller set them; connectionInfoIsStale relies on this.
  if (!connection) return ERROR_invalid_clientid;
  ConnectionLock guard(*connection);
  // A report stamped at 1000 is still fresh at 1700 and stale from 1701. Adding to the stamp
  // rather than subtracting from the current time keeps the unsigned arithmetic from wrapping when
  // the clock is below 700.
  stale = connection->getClientReportMs() + kStaleReportMs < steadyNow();
  text = connection->connectionInfo().toParameterString(mask, true);
  return ERROR_ok;
}
