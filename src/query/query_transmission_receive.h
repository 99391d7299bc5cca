#pragma once
// The query side of the connection table: how the command layer reaches a
// ServerQuery session that sent it a line (by connection id) or that holds a
// client id on a virtual server (for notifications). One object per process,
// owned by the Query_Manager.
//
// Threads: callable from any thread; each call takes the manager mutex only
// for the lookup and then acts on the session through its strand.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/net/transmission_receive_base.h"

class Query_Client;
class Query_Manager;

class Query_Transmission_Receive : public TransmissionReceiveBase {
 public:
  explicit Query_Transmission_Receive(Query_Manager& manager) : TransmissionReceiveBase(false), m_Manager(manager) {}

  // Datagrams never reach the query side: a programming error (CRITICAL).
  void onDatagramReceived(std::unique_ptr<IncomingPacket> packet) override;

  // A query session manages its own end; nothing to forget.
  void releaseClient(uint16_t) override {}
  // The session writes what is queued (the current reply included) and closes.
  void closeSession(uint64_t connectionId) override;

  void setServerID(uint64_t serverId, uint64_t connectionId) override;
  void setClientID(uint16_t clientId, uint64_t connectionId) override;
  // 0 (with an ERROR line) for an unknown connection id.
  uint64_t getServerID(uint64_t connectionId) override;
  uint16_t getClientID(uint64_t connectionId) override;

  // A command packet's text goes to the session holding its client id on
  // `serverId` as one line; the packet is freed before the call returns.
  // Packet types other than command and command low are refused with an
  // ERROR line; unknown receivers are dropped silently. The server's own
  // lines come as text below.
  void sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t serverId) override;
  // A command's records, a notification's line and a command's result reach
  // the session as text or typed, addressed by connection id, or, when that
  // is 0, by server id and client id; unknown receivers are dropped
  // silently. The result ends the session's reply.
  void sendCommandRecords(std::string_view records, const CommandAddress& to, uint64_t serverId) override;
  void sendCommandResult(const CommandReply& reply, const CommandAddress& to, bool closeAfter,
                         uint64_t serverId) override;

  // Local and peer address (no ports) of the session holding that client
  // id; IPv4 0.0.0.0 for both when there is none.
  AddressPair getRemoteEndpoint(uint64_t serverId, uint16_t clientId) override;

 private:
  // The session that sent `connectionId`, or, when that is 0, the one
  // holding `clientId` on `serverId`.
  std::shared_ptr<Query_Client> sessionFor(uint64_t connectionId, uint16_t clientId, uint64_t serverId);

  Query_Manager& m_Manager;
};
