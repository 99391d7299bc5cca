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
#include <string_view>
#include <utility>

class Query_Manager;

class Query_Transmission_Receive {
 public:
  explicit Query_Transmission_Receive(Query_Manager& manager) : m_Manager(manager) {}

  // Query sessions are never voice connections.
  bool isVoiceConnection() const { return false; }

  // A query session manages its own end; nothing to forget.
  void releaseClient(uint16_t) {}
  // The session writes what is queued (the current reply included) and closes.
  void closeSession(uint64_t connectionId);

  void setServerID(uint64_t serverId, uint64_t connectionId);
  void setClientID(uint16_t clientId, uint64_t connectionId);
  // 0 (with an ERROR line) for an unknown connection id.
  uint64_t getServerID(uint64_t connectionId);
  uint16_t getClientID(uint64_t connectionId);

  // One reply or notify line (an outgoing command packet's text, without
  // line end). Addressed by connection id, or, when that is 0, by server id
  // and client id. Packet types other than command (2) and command low (3)
  // are refused with an ERROR line; unknown receivers are dropped silently.
  void sendCommandText(std::string_view text, uint8_t packetType, uint64_t connectionId, uint16_t clientId,
                       uint64_t serverId);

  // Local and peer address (no ports) of the session holding that client
  // id; IPv4 0.0.0.0 for both when there is none.
  std::pair<boost::asio::ip::address, boost::asio::ip::address> getRemoteEndpoint(uint64_t serverId,
                                                                                  uint16_t clientId);

 private:
  Query_Manager& m_Manager;
};
