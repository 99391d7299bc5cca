/*
 * Carries the command layer's output to query sessions and gets or sets the server and client ids
 * a session holds. Apart from onDatagramReceived, each call looks its session up in m_Manager,
 * holds it by shared_ptr while acting on it and remembers nothing afterwards. The sending calls
 * share sessionFor, which chooses between the two kinds of lookup. When no session is found, the
 * sends and closeSession do nothing, while the id getters and setters log an error.
 */
#include "query/query_transmission_receive.h"

#include "common/ids/error_codes.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "log/log.h"
#include "query/query_client.h"
#include "query/query_manager.h"

namespace {
// `operation` must not be null, because a std::string is built from it; the callers pass their own
// method name.
void logUnknown(const char* operation, uint64_t connectionId) {
  logMessage(std::string(operation) + " called with an invalid clientSocketID:" + std::to_string(connectionId),
             LOG_ERROR, "Query", 0);
}
}  // namespace

void Query_Transmission_Receive::onDatagramReceived(std::unique_ptr<IncomingPacket>) {
  logMessage(getErrorMessageText(ERROR_not_implemented), LOG_CRITICAL, "Query", 0);
}

void Query_Transmission_Receive::sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t serverId) {
  // Connection id 0 selects the lookup by server and client id. The session is checked before the
  // type, so a packet of a refused type for an unknown receiver is dropped without the ERROR line.
  auto session = sessionFor(0, packet->getClientId(), serverId);
  if (!session) return;
  if (!isResendingPacketType(packet->getType())) {
    logMessage("unexpected packet type", LOG_ERROR, "Query", 0);
    return;
  }
  // The size is passed explicitly, so the payload needs no terminating zero.
  session->sendLine(std::string(reinterpret_cast<const char*>(packet->payload()), packet->getPayloadSize()));
}

void Query_Transmission_Receive::sendCommandRecords(std::string_view records, const CommandAddress& to,
                                                    uint64_t serverId) {
  // The view's characters belong to the caller, so the session is given a string of its own.
  if (auto session = sessionFor(to.connectionId, to.clientId, serverId)) session->sendLine(std::string(records));
}

void Query_Transmission_Receive::sendCommandResult(const CommandReply& reply, const CommandAddress& to, bool,
                                                   uint64_t serverId) {
  if (auto session = sessionFor(to.connectionId, to.clientId, serverId)) session->sendResult(reply);
}

std::shared_ptr<Query_Client> Query_Transmission_Receive::sessionFor(uint64_t connectionId, uint16_t clientId,
                                                                     uint64_t serverId) {
  // There is no fallback between the two: (7, 3, 1) asks for connection 7 only and gives null if
  // it is gone, even when client 3 is on server 1. (0, 3, 1) asks for client 3 on server 1.
  return connectionId != 0 ? m_Manager.findSession(connectionId) : m_Manager.findSessionByClient(serverId, clientId);
}

void Query_Transmission_Receive::closeSession(uint64_t connectionId) {
  if (auto session = m_Manager.findSession(connectionId)) session->requestClose();
}

void Query_Transmission_Receive::setServerID(uint64_t serverId, uint64_t connectionId) {
  if (auto session = m_Manager.findSession(connectionId)) {
    session->setServerId(serverId);
  } else {
    logUnknown("setServerID", connectionId);
  }
}

void Query_Transmission_Receive::setClientID(uint16_t clientId, uint64_t connectionId) {
  if (auto session = m_Manager.findSession(connectionId)) {
    session->setClientId(clientId);
  } else {
    logUnknown("setClientID", connectionId);
  }
}

uint64_t Query_Transmission_Receive::getServerID(uint64_t connectionId) {
  if (auto session = m_Manager.findSession(connectionId)) return session->serverId();
  logUnknown("getServerID", connectionId);
  return 0;
}

uint16_t Query_Transmission_Receive::getClientID(uint64_t connectionId) {
  if (auto session = m_Manager.findSession(connectionId)) return session->clientId();
  logUnknown("getClientID", connectionId);
  return 0;
}

TransmissionReceiveBase::AddressPair Query_Transmission_Receive::getRemoteEndpoint(uint64_t serverId,
                                                                                   uint16_t clientId) {
  if (auto session = m_Manager.findSessionByClient(serverId, clientId)) {
    return {session->localEndpoint().address(), session->remoteEndpoint().address()};
  }
  const boost::asio::ip::address none = boost::asio::ip::address_v4::any();
  return {none, none};
}
