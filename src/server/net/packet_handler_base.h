#pragma once
// The per-virtual-server dispatcher of the client UDP protocol. The receive
// side checks each datagram, finds its Connection, authenticates and
// decrypts it, acknowledges commands, puts them back in order and hands
// commands and voice to the command receiver. The send side assigns packet
// ids, compresses, splits and encrypts, keeps commands in flight under the
// connection's window and resends them from the resend queue. The 100 ms
// step folds traffic statistics, pings every client once a second and ends
// connections whose pings or resends time out.
//
// The map of connections by endpoint, the handshake and the gate before
// login belong to Server_Packet_Handler.
//
// Threads: onDatagramReceived on the UDP I/O threads, all of them at once
// for one virtual server (its port has a socket per thread). One peer's
// datagrams always reach the same socket, so a connection is received on
// one thread in arrival order, unless its peer moves to a new address while
// datagrams from the old one are still being delivered. Sends run on the
// virtual server's threads and on every I/O thread: a voice copy goes out on
// the thread that received the speaker's packet, so several threads send to
// one listener at once; its packet ids and keys come from the connection
// under the connection's lock. onTimer runs on the timer thread.
// Lock order: the socket's receiver lock (held by the caller of
// onDatagramReceived), the write lock of m_ClientConnections (readers take
// none), then a connection's lock. Each connection keeps its own commands in
// flight (its resend queue) under its own lock, so sending and acknowledging
// take no lock shared between clients. The command receiver is called with no handler lock
// held. Traffic counters are atomics, folded once a second.
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/connection/connection.h"
#include "common/connection/connection_clock.h"
#include "common/ids/result_code.h"
#include "common/net/pending_connection_limiter.h"
#include "common/net/transmission.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/time/periodic_timed_timer.h"
#include "server/net/connection_index.h"
#include "thread/mutex.h"

class ParameterParser;
class SCBody;

// How a packet is made ready on its way out to a connection. Two bytes passed
// by value on every send, so the presets below cost nothing.
struct PacketSendMode {
  // Sealed already (a resend): sent as it is, with no compression, packet id,
  // encryption or send queue, even while the connection shuts down.
  bool skipPacketIDBranding = false;
  // false: the packet carries its id already (a fragment of a split command).
  bool assignPacketId = true;
};
static_assert(sizeof(PacketSendMode) == 2 && std::is_trivially_copyable_v<PacketSendMode>);
inline constexpr PacketSendMode kSendNewPacket{};
inline constexpr PacketSendMode kSendNumberedPacket{.assignPacketId = false};
inline constexpr PacketSendMode kResendSealedPacket{.skipPacketIDBranding = true, .assignPacketId = false};

// What a client's build understands on the wire, fixed when it gets its id.
struct ClientWireFeatures {
  bool voiceTrailingByte = false;  // voice packets keep their trailing byte
  bool compression = false;        // commands may go out compressed
};

class PacketHandler_Base : public TransmissionReceiveBase, public PeriodicTimedTimer {
 public:
  static constexpr int32_t kTimerIntervalMs = 100;
  static constexpr uint32_t kLoginCommandLimit = 4096;  // bytes of a command before login, header included
  // Bytes of commands one client may have waiting or in flight (see
  // Connection::storeOutgoingPacket) unless the start parameters say
  // otherwise; a client past it is disconnected.
  static constexpr uint64_t kDefaultQueuedCommandLimit = uint64_t{1} << 20;

  // Neither pointer is owned; both outlive the handler.
  PacketHandler_Base(Transmission* transmission, SCBody* commandReceiver,
                     SCBody_Pending_Connection_Limiter* pendingLimiter, uint64_t serverId, ConnectionClock clock = {});
  ~PacketHandler_Base() override;

  // --- receive side ---
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override;

  // --- the transport interface of the command layer ---
  // The client is gone: removeConnectionByClientId.
  void releaseClient(uint16_t clientId) override;
  // Query-session operations; calling them on a packet handler is a
  // programming error that ends the process.
  void closeSession(uint64_t socketId) override;
  void setServerID(uint64_t serverId, uint64_t connectionId) override;
  void setClientID(uint16_t clientId, uint64_t connectionId) override;
  uint64_t getServerID(uint64_t connectionId) override;
  uint16_t getClientID(uint64_t connectionId) override;
  // sendPacketOfType with the packet's own type and a new packet id.
  void sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t serverId) override;
  // The receivers' connections from one load of the connection table (no
  // lock, no reference count per copy), copies in reused packets of the
  // calling thread (no allocation per copy), one hold of each connection's
  // lock per copy; the first copy is sent on its own as soon as it is sealed,
  // the rest together in as few send calls as the kernel takes.
  void sendVoiceCopies(const OutgoingVoicePacket& voice, const uint16_t* receivers, size_t count,
                       uint64_t serverId) override;
  // The local address the client's datagrams arrive on (when recorded) and
  // its remote address; both unset for an unknown client.
  AddressPair getRemoteEndpoint(uint64_t serverId, uint16_t clientId) override;

  // --- what the server side adds ---
  // 0, or ERROR_connection_lost when the connection no longer holds its
  // endpoint or the id is taken.
  virtual ResultCode assignClientId(const PeerEndpoint& peer, uint16_t clientId,
                                    const std::shared_ptr<Connection>& connection, ClientWireFeatures features) = 0;
  virtual void removeConnectionByEndpoint(const PeerEndpoint& peer) = 0;
  virtual void removeConnectionByClientId(uint16_t clientId) = 0;
  // By client id, or by endpoint for client id 0.
  virtual std::shared_ptr<Connection> getConnection(uint16_t clientId, const PeerEndpoint& peer) = 0;
  // A valid INIT1 packet; only read.
  virtual void onInitPacket(const IncomingPacket& packet) = 0;
  // A command of a connection that has no client id yet. True when it took
  // the packet; false leaves it to the normal command path.
  virtual bool onCommandBeforeLogin(const std::shared_ptr<Connection>& connection,
                                    std::unique_ptr<IncomingPacket>& packet);

  // --- send side ---
  void sendPacketOfType(std::unique_ptr<OutgoingPacket> packet, uint8_t packetType, PacketSendMode mode);
  void sendToConnection(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                        std::unique_ptr<OutgoingPacket> packet, uint8_t packetType, PacketSendMode mode);
  // A packet of no connection (the INIT1 replies).
  void sendToEndpoint(std::unique_ptr<OutgoingPacket> packet, const std::shared_ptr<GenericSocketData>& socketData,
                      const PeerEndpoint& peer);
  // Puts queued commands in flight while the connection's window allows
  // (nothing while a batch holds the connection, see Connection::holdFlush).
  void sendQueuedCommands(const std::shared_ptr<Connection>& connection);
  // A copy of `command` to each of `receivers`: what is the same for all of
  // them (compression and fragments, per kind of peer) is done once; each copy
  // gets its receiver's ids and keys, and they leave in batches of send
  // calls, each receiver's in id order.
  void sendCommandCopies(const OutgoingCommandPacket& command, const uint16_t* receivers, size_t count,
                         uint64_t serverId) override;
  // Tells the command layer that a handshake failed ("dummy_connectfailed").
  void reportConnectFailed(const Connection& connection);
  // Sends the connection's due resends, or ends it when they ran out.
  void sendDueResendsOf(const std::shared_ptr<Connection>& connection, uint64_t nowMs);

  // Every 100 ms, with steady milliseconds.
  void onTimer(uint64_t nowMs) override;

  // --- connection information ---
  // The client's own connection report (setconnectioninfo).
  ResultCode setConnectionInfo(uint16_t clientId, ParameterParser& parameters);
  // The changed connection properties that share a bit with `mask`; `stale`
  // when the client's report is older than 700 ms.
  ResultCode getConnectionInfoText(uint16_t clientId, uint32_t mask, bool& stale, std::string& text);

  // By client id only.
  std::shared_ptr<Connection> findConnection(uint16_t clientId);

  uint64_t getServerId() const { return m_ServerID; }
  // The bound of each client's queued commands, in bytes; 0: none (any thread).
  void setQueuedCommandLimit(uint64_t bytes) {
    m_QueuedCommandLimit.store(bytes == 0 ? Connection::kNoQueueLimit : bytes, std::memory_order_relaxed);
  }
  uint64_t queuedCommandLimit() const { return m_QueuedCommandLimit.load(std::memory_order_relaxed); }
  // The traffic totals of this virtual server, folded once a second.
  Connection& statsConnection() { return *m_StatsConnection; }
  // Commands in flight over every connection with a client id.
  size_t pendingResends();

 protected:
  uint64_t steadyNow() const { return m_Clock.steadyMs(); }
  const ConnectionClock& clock() const { return m_Clock; }
  void passCommand(std::unique_ptr<IncomingPacket> packet);
  // A command the handler makes up itself for the command layer.
  void passInternalCommand(const Connection& connection, const std::string& text);

  Transmission* const m_pTransmission;
  SCBody* const m_pCommandReceiver;
  SCBody_Pending_Connection_Limiter* const m_pPendingLimiter;
  const uint64_t m_ServerID;

  // The connections that have a client id (lookups take no lock).
  ConnectionIndex m_ClientConnections;

 private:
  enum Direction { RECEIVED = 0, SENT = 1 };
  struct TrafficCounters {
    std::array<std::atomic<uint32_t>, kPacketTypeCount> packets{};
    std::array<std::atomic<uint32_t>, kPacketTypeCount> bytes{};
  };

  void countTraffic(Direction direction, uint8_t type, uint32_t size);
  // `packets` datagrams of `bytes` in all (headers added here).
  void countTraffic(Direction direction, uint8_t type, uint32_t packets, uint32_t bytes);
  // Source address, trailing byte, peer, packet id and tag or encryption of
  // one voice copy, from what its connection granted.
  static void sealVoiceCopy(OutgoingVoicePacket& copy, const Connection::VoiceCopyGrant& grant);
  void foldTraffic(uint64_t nowMs);
  void sweepClients(uint64_t nowMs);
  // A PING to each connection, all in one batch of sends.
  void sendPings(const std::vector<std::shared_ptr<Connection>>& connections);
  // The due resends of every connection with a client id.
  void sendDueResends(uint64_t nowMs);
  void endConnectionAfterResends(Connection& connection, const Connection::DueResend& due);

  // Receive steps after the connection is found (see packet_handler_receive.cpp).
  void receiveForConnection(const std::shared_ptr<Connection>& connection, std::unique_ptr<IncomingPacket>& packet);
  bool authenticate(Connection& connection, std::unique_ptr<IncomingPacket>& packet);
  void receiveCommand(const std::shared_ptr<Connection>& connection, std::unique_ptr<IncomingPacket> packet);
  void receiveAck(const std::shared_ptr<Connection>& connection, const IncomingPacket& packet);
  void replayCachedPackets(Connection& connection);
  // The common part of every send to a connection: trailing byte, traffic
  // count, peer and socket, packet id, tag or encryption. False when the
  // packet is dropped.
  bool prepareForSending(const std::shared_ptr<Connection>& connection, OutgoingPacket& packet, uint8_t packetType,
                         PacketSendMode mode);
  void sendFragments(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                     std::unique_ptr<OutgoingResendingPacket> packet, uint8_t packetType);
  // Numbers `pieces` (one command, or the fragments of one) with consecutive
  // ids of `packetType`, seals each for the connection and queues it; false
  // when the connection takes them no more (shutting down, or aborted with
  // the reason logged). The caller flushes the queue.
  bool queuePieces(uint16_t clientId, const std::shared_ptr<Connection>& connection,
                   std::vector<std::unique_ptr<OutgoingResendingPacket>>& pieces, uint8_t packetType);
  struct CommandCopyBatch;
  // Sends what the batch holds, then lets its connections go and flushes
  // what was queued for them meanwhile.
  void sendCommandBatch(CommandCopyBatch& batch);
  // Puts a sealed command in its reserved slot; false (the connection is
  // aborted, the reason logged) when it does not go there.
  bool storeCommand(uint16_t clientId, Connection& connection, std::unique_ptr<OutgoingResendingPacket> command);
  // A client whose queued commands passed their bound: named in the log
  // and disconnected as after a resend time-out.
  void dropOverQueueLimit(uint16_t clientId, Connection& connection);

  const ConnectionClock m_Clock;
  uint64_t m_LastStatsMs = 0;  // timer thread only
  std::unique_ptr<Connection> m_StatsConnection;
  std::array<TrafficCounters, 2> m_Traffic;
  std::atomic<uint64_t> m_QueuedCommandLimit{kDefaultQueuedCommandLimit};
};
