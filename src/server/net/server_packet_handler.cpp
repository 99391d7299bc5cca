/*
 * Holds a connection by endpoint from the handshake on and, once assignClientId has run, by client
 * id too. Commands that come before login pass through onCommandBeforeLogin, which handles
 * clientek here and gives clientinit to a callback whose completion returns through
 * onClientInitDone. Refusals end in removeConnectionByEndpoint. An endpoint entry without a client
 * id also counts in m_pPendingLimiter, so the removals ask hasClientID() whether that count is
 * still to be given back. onTimer works through a copy of the endpoint map to drop silent peers
 * and resend handshake commands.
 */
#include "server/net/server_packet_handler.h"

#include <utility>

#include "common/crypt/randomnumber.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/net/udp_server.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/parameter_parser.h"
#include "common/time/timer_thread.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "PktHandler";
// Starting size of the endpoint map, and the size from which shrinkEndpointMap starts doubling.
constexpr size_t kInitialBuckets = 8;
}  // namespace

Server_Packet_Handler::Server_Packet_Handler(UDPServer* udpServer, SCBody* commandReceiver,
                                             SCBody_Pending_Connection_Limiter* pendingLimiter,
                                             PacketLimiter* packetLimiter, uint64_t serverId,
                                             std::vector<std::string> bindAddresses, uint16_t voicePort,
                                             RandomNumberSlot& randomSlot, ConnectionClock clock)
    : PacketHandler_Base(udpServer, commandReceiver, pendingLimiter, serverId, std::move(clock)),
      m_pUDPServer(udpServer),
      m_pPacketLimiter(packetLimiter),
      m_RandomSlot(randomSlot),
      m_BindAddresses(std::move(bindAddresses)),
      m_VoicePort(voicePort),
      m_EndpointConnections(kInitialBuckets) {
  // Keeps the bucket count at or above the entry count; shrinkEndpointMap picks its target size to
  // fit this limit.
  m_EndpointConnections.max_load_factor(1.0f);
}

Server_Packet_Handler::~Server_Packet_Handler() { stop(); }

// serverKeys is dereferenced while the credential is made, so it must not be null, and the pointer
// is kept afterwards. An empty start parameter gives a fresh pair, one that decodes supplies the
// private scalar, and one that does not decode returns false without falling back to a fresh pair.
bool Server_Packet_Handler::setCallbacks(KeyManager* serverKeys, const Cryptlib& cryptoContext,
                                         ClientInitCallback clientInitCallback) {
  m_ClientInitCallback = std::move(clientInitCallback);
  m_pServerKeys = serverKeys;
  m_CryptoContext = cryptoContext;
  // Cleared first, so a failure below leaves no credential instead of the one from an earlier
  // call.
  m_Credential.reset();
  const std::string configured =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::handshake_private_key);
  if (configured.empty()) {
    m_Credential = HandshakeCredential::create(*serverKeys, getThreadRandomNumber(m_RandomSlot), cryptoContext);
  } else if (const auto scalar = HandshakeCredential::decodeScalar(configured)) {
    m_Credential =
        HandshakeCredential::create(*serverKeys, getThreadRandomNumber(m_RandomSlot), cryptoContext, &*scalar);
  } else {
    logMessage("handshake_private_key is not the base64 text of 32 bytes; voice clients cannot connect", LOG_ERROR,
               kChannel, m_ServerID);
    return false;
  }
  if (!m_Credential) logMessage("could not create the handshake key pair", LOG_ERROR, kChannel, m_ServerID);
  return m_Credential != nullptr;
}

void Server_Packet_Handler::setCallbacks(KeyManager* serverKeys) {
  const std::optional<Cryptlib> context = processCryptlib();
  if (!context) {
    logMessage("no crypto context for the handshake", LOG_ERROR, kChannel, m_ServerID);
    m_pServerKeys = serverKeys;
    return;
  }
  // The callback parameter is taken by value: the member is moved out into it and moved back
  // inside the call, so the callback survives. The bool result can be dropped because each failure
  // is logged there.
  setCallbacks(serverKeys, *context, std::move(m_ClientInitCallback));
}

// While the callback is empty, onCommandBeforeLogin treats clientinit as an unexpected command and
// drops the connection.
void Server_Packet_Handler::setClientInitCallback(ClientInitCallback clientInitCallback) {
  m_ClientInitCallback = std::move(clientInitCallback);
}

void Server_Packet_Handler::startRunning() {
  // exchange returns the previous value, so repeated or simultaneous calls register the timer
  // once.
  if (!m_TimerRegistered.exchange(true)) TimerThread::addTimer(this);
}

void Server_Packet_Handler::stop() {
  if (m_pUDPServer != nullptr) m_pUDPServer->detachReceiver(this);
  // Only the call that finds the flag set removes the timer. The destructor can therefore follow
  // an explicit stop(), and a handler that was never started skips this step.
  if (m_TimerRegistered.exchange(false)) {
    setDisabled(true);
    TimerThread::removeTimer(this);
  }
}

size_t Server_Packet_Handler::connectionCount() {
  size_t pending = 0;
  {
    LockGuard lock(m_EndpointConnectionsLock);
    // A connection that has its id can still be in this map for a while; it is left out here
    // because m_ClientConnections counts it.
    for (const auto& entry : m_EndpointConnections) pending += entry.second->hasClientID() ? 0 : 1;
  }
  return pending + m_ClientConnections.size();
}

void Server_Packet_Handler::setHandshakeText(std::string text) {
  LockGuard lock(m_HandshakeTextLock);
  m_HandshakeText = std::move(text);
}

std::shared_ptr<Connection> Server_Packet_Handler::getConnection(uint16_t clientId, const PeerEndpoint& peer) {
  // With a nonzero id the peer is not looked at; id 0 means the connection is still known by its
  // endpoint alone.
  if (clientId != 0) return findConnection(clientId);
  LockGuard lock(m_EndpointConnectionsLock);
  const auto it = m_EndpointConnections.find(peer);
  return it == m_EndpointConnections.end() ? nullptr : it->second;
}

ResultCode Server_Packet_Handler::assignClientId(const PeerEndpoint& peer, uint16_t clientId,
                                                 const std::shared_ptr<Connection>& connection,
                                                 ClientWireFeatures features) {
  {
    LockGuard lock(m_EndpointConnectionsLock);
    const auto it = m_EndpointConnections.find(peer);
    // The endpoint may have been dropped, or taken by another connection, while clientinit was
    // being decided; the pointer comparison catches both.
    if (it == m_EndpointConnections.end() || it->second != connection) return ERROR_connection_lost;
    // From here on the connection no longer counts as pending. Its client id, set next, keeps the
    // removals from giving the count back a second time.
    m_pPendingLimiter->removePendingConnection(peer);
  }
  connection->setClientID(clientId);
  if (!m_ClientConnections.add(clientId, connection)) {
    logMessage("Client trying to use already in use clientID", LOG_ERROR, "", 0);
    // The holder is looked up in a separate step after the failed add and may have left by then,
    // hence the check.
    if (const std::shared_ptr<Connection> holder = m_ClientConnections.find(clientId))
      logMessage(holder->toString(), LOG_INFO, "", 0);
    return ERROR_connection_lost;
  }
  if (features.voiceTrailingByte) connection->setAllowVoiceTrailingByte(true);
  if (features.compression) connection->setAllowCompression(true);
  return ERROR_ok;
}

void Server_Packet_Handler::removeConnectionByClientId(uint16_t clientId) {
  PeerEndpoint peer;
  // The peer address is copied out in the callback because the endpoint map is keyed by it and is
  // locked only after this call has returned.
  const std::shared_ptr<Connection> removed = m_ClientConnections.remove(clientId, [&](Connection& connection) {
    connection.clearAckWaitLists();
    peer = connection.getPeerAddress();
  });
  if (!removed) return;
  LockGuard lock(m_EndpointConnectionsLock);
  const auto it = m_EndpointConnections.find(peer);
  // Normal for a client that has been connected for some time: its endpoint entry is dropped
  // earlier than its id entry.
  if (it == m_EndpointConnections.end()) return;
  it->second->clearAckWaitLists();
  if (!it->second->hasClientID()) m_pPendingLimiter->removePendingConnection(peer);
  m_EndpointConnections.erase(it);
}

void Server_Packet_Handler::removeConnectionByEndpoint(const PeerEndpoint& peer) {
  LockGuard lock(m_EndpointConnectionsLock);
  const auto it = m_EndpointConnections.find(peer);
  if (it == m_EndpointConnections.end()) return;
  // With a client id, only the endpoint entry goes: the connection lives on in m_ClientConnections
  // and still needs its ack wait lists for resends.
  if (!it->second->hasClientID()) {
    it->second->clearAckWaitLists();
    m_pPendingLimiter->removePendingConnection(peer);
  }
  m_EndpointConnections.erase(it);
}

// Returns true on every path, and the packet is always taken over, so the caller's pointer is null
// afterwards. Anything other than a well-formed clientek or clientinit costs the peer its
// connection.
bool Server_Packet_Handler::onCommandBeforeLogin(const std::shared_ptr<Connection>& connection,
                                                 std::unique_ptr<IncomingPacket>& packet) {
  const PeerEndpoint peer = connection->getPeerAddress();
  // Held locally until the end of the function, because the parser is fed straight from this
  // packet's payload.
  std::unique_ptr<IncomingPacket> command = std::move(packet);
  if (connection->isShuttingDown() || command->getType() != COMMAND || command->isDummyCommand() ||
      command->getPacketSize() > kLoginCommandLimit) {
    removeConnectionByEndpoint(peer);
    return true;
  }
  // A compressed command that does not unpack, or a run of fragments that
  // does not join, arrives empty; the parser would read a length of 0 as
  // "up to the NUL" and run past the packet.
  ParameterParser parser;
  if (command->getPayloadSize() != 0)
    parser.parse(reinterpret_cast<const char*>(command->getPayload()), command->getPayloadSize());
  if (parser.getParamCount() == 0) {
    removeConnectionByEndpoint(peer);
    return true;
  }
  const std::string word = unescapeCommandString(parser.getNameAt(0));
  if (word == "clientek") {
    if (handleClientEk(connection, parser, command->getPacketId(), command->getGeneration()) != ERROR_ok) {
      removeConnectionByEndpoint(peer);
    }
  } else if (word == "clientinit" && m_ClientInitCallback) {
    const uint16_t packetId = command->getPacketId();
    const int32_t generation = command->getGeneration();
    // The completion may run later and on another thread, so it holds its own share of the
    // connection, which stays valid even if the endpoint entry is erased meanwhile.
    m_ClientInitCallback(connection, parser, packetId, generation,
                         [this, connection](const ClientInitResult& result) { onClientInitDone(connection, result); });
  } else {
    removeConnectionByEndpoint(peer);
  }
  return true;
}

void Server_Packet_Handler::onClientInitDone(const std::shared_ptr<Connection>& connection,
                                             const ClientInitResult& result) {
  const ResultCode error = result.code;
  const uint32_t failedPermissionId = result.failedPermissionId;
  // These two outcomes leave the connection in place with nothing sent. A result marked answered
  // skips the reply below but still loses its endpoint entry.
  if (!result.answered && (error == ERROR_ok || error == ERROR_server_got_an_invalid_status_for_this_operation)) return;
  const PeerEndpoint peer = connection->getPeerAddress();
  if (!result.answered) {
    CommandBuilder reply("error");
    reply.addUInt("id", error.code());
    reply.addKeyValue("msg", getErrorMessage(error), true);
    if (failedPermissionId != 0) reply.addUInt("failed_permid", failedPermissionId);
    std::unique_ptr<OutgoingCommandPacket> packet = OutgoingCommandPacket::createForEndpoint(reply.str(), peer);
    packet->m_CloseAfter = true;
    packet->setContext(connection->getSocketID());
    // Sent under client id 0, as a refused client is still addressed by its endpoint. This comes
    // before the removal, which clears the ack wait lists of a connection without an id.
    sendToConnection(0, connection, std::move(packet), COMMAND, kSendNewPacket);
  }
  removeConnectionByEndpoint(peer);
}

void Server_Packet_Handler::onTimer(uint64_t nowMs) {
  PacketHandler_Base::onTimer(nowMs);
  std::vector<std::pair<PeerEndpoint, std::shared_ptr<Connection>>> pending;
  {
    LockGuard lock(m_EndpointConnectionsLock);
    // Copied so that the loop runs without the lock, which removeConnectionByEndpoint takes
    // itself; the shared pointers keep the connections alive meanwhile.
    pending.assign(m_EndpointConnections.begin(), m_EndpointConnections.end());
  }
  for (const auto& [peer, connection] : pending) {
    if (connection->isReceiveTimedOut()) {
      removeConnectionByEndpoint(peer);
      // A connection with an id has only outlived its time in the endpoint map, which is no failed
      // connect.
      if (!connection->hasClientID()) reportConnectFailed(*connection);
    } else if (!connection->hasClientID()) {
      // The handshake's commands in flight (those with an id are the base's).
      sendDueResendsOf(connection, nowMs);
    }
  }
  shrinkEndpointMap();
}

void Server_Packet_Handler::shrinkEndpointMap() {
  LockGuard lock(m_EndpointConnectionsLock);
  const size_t entries = m_EndpointConnections.size();
  // Acts only when less than a quarter of the buckets would be filled: 20 entries in 128 buckets
  // go on (80 < 128), 20 in 64 do not (80 >= 64).
  if (entries <= kInitialBuckets || entries * 4 >= m_EndpointConnections.bucket_count()) return;
  // Doubles until the count exceeds the entries, so 20 entries give 8, 16, 32. The result is at
  // most twice the entries, well clear of the quarter limit, so the next timer step does not
  // shrink again.
  size_t buckets = kInitialBuckets;
  while (buckets <= entries) buckets *= 2;
  m_EndpointConnections.rehash(buckets);
}

size_t Server_Packet_Handler::endpointConnectionCount() {
  LockGuard lock(m_EndpointConnectionsLock);
  return m_EndpointConnections.size();
}

size_t Server_Packet_Handler::endpointBucketCount() {
  LockGuard lock(m_EndpointConnectionsLock);
  return m_EndpointConnections.bucket_count();
}
