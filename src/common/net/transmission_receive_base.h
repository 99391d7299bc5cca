#pragma once
// The transport a client's packets travel through: the voice packet handler
// of a virtual server, or the one receive side of all ServerQuery sessions.
// The command layer never sees a socket; everything it does back to a sender
// (replies, closing, ids, addresses) goes through this interface.
//
// Threads: called from a virtual server's strand, the query pool threads and
// the UDP threads; each implementation does its own locking.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/net/command_reply.h"

class IncomingPacket;
class OutgoingPacket;
class OutgoingVoicePacket;
class OutgoingCommandPacket;

class TransmissionReceiveBase {
 public:
  // Local address first, peer address second; ports are not part of it.
  using AddressPair = std::pair<boost::asio::ip::address, boost::asio::ip::address>;

  explicit TransmissionReceiveBase(bool isVoiceConnection) : m_IsVoiceConnection(isVoiceConnection) {}
  virtual ~TransmissionReceiveBase() = default;

  // One received datagram (never empty); the transport takes it. Called on a
  // UDP I/O thread while the socket's receiver lock is held shared, so it
  // must not detach itself, bind a port or shut the socket set down.
  // Transports that take no datagrams drop it.
  virtual void onDatagramReceived(std::unique_ptr<IncomingPacket> packet);

  // Set only for the UDP packet handlers: tells voice clients from query
  // sessions.
  bool isVoiceConnection() const { return m_IsVoiceConnection; }

  // The client id is gone; the transport drops whatever it keeps for it.
  // Called by the Client destructor under the virtual server's lock.
  virtual void releaseClient(uint16_t clientId) = 0;
  // The session closes after the current command (its reply is still sent).
  virtual void closeSession(uint64_t connectionId) = 0;
  // Selected server and client id of a query session.
  virtual void setServerID(uint64_t serverId, uint64_t connectionId) = 0;
  virtual void setClientID(uint16_t clientId, uint64_t connectionId) = 0;
  virtual uint64_t getServerID(uint64_t connectionId) = 0;
  virtual uint16_t getClientID(uint64_t connectionId) = 0;
  // Takes the packet and delivers it to the client or session named in it
  // (its connection id, else `serverId` and its client id); an unknown
  // receiver drops it.
  virtual void sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t serverId) = 0;
  // The records of a command's answer (never empty), ahead of its result,
  // or a notification's line. The default sends them to `to` as one command
  // packet.
  virtual void sendCommandRecords(std::string_view records, const CommandAddress& to, uint64_t serverId);
  // The result that closes a command's answer: the end of the reply. The
  // default sends its line as a command packet, to the client id or, for
  // client id 0, to the peer's address; the connection closes after it when
  // `closeAfter`.
  virtual void sendCommandResult(const CommandReply& reply, const CommandAddress& to, bool closeAfter,
                                 uint64_t serverId);
  // The fan-out of one voice or whisper packet: a copy of `voice` (not yet
  // sent, any receiver id) to each of `receivers`, in their order. The
  // default hands each copy to sendPacket.
  virtual void sendVoiceCopies(const OutgoingVoicePacket& voice, const uint16_t* receivers, size_t count,
                               uint64_t serverId);
  // One command to several clients: a copy of `command` (not yet sent, any
  // receiver id) to each of `receivers`, in their order, each in order with
  // everything else sent to it. The default hands each copy to sendPacket.
  virtual void sendCommandCopies(const OutgoingCommandPacket& command, const uint16_t* receivers, size_t count,
                                 uint64_t serverId);
  virtual AddressPair getRemoteEndpoint(uint64_t serverId, uint16_t clientId) = 0;

  // A share in this receive side for a command that waits for and runs on a
  // virtual server's strand, so that the receive side outlives the command
  // even when its server lets go of it meanwhile (a command that stops or
  // replaces its own server). Empty for a receive side whose owner keeps it
  // beyond every command it passes on (the query sessions' one).
  virtual std::shared_ptr<void> shareForCommand() { return nullptr; }

 private:
  const bool m_IsVoiceConnection;
};
