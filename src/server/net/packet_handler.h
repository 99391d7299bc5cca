#pragma once
// What a virtual server needs of its UDP packet handler: the receiver its
// voice port delivers to, where that port is, the server key for the
// handshake, and the start and stop of its reception and periodic step.
// The full packet handler implements this beside its receive side; until a
// server has one, StubServerPacketHandler stands in.
//
// Threads: the virtual server calls these under its ServerLock; receivers run
// on the UDP threads and implement their own locking.
//
// Lifetime: the server owns its handler through a shared pointer; a command
// that came through the handler holds a share until it is answered
// (TransmissionReceiveBase::shareForCommand), so the handler a server lets go
// of (stopped, or replaced by a new start) lives on, stopped, until the
// commands that came through it are done.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ids/result_code.h"

class KeyManager;
class TransmissionReceiveBase;
class UDPServer;

class VirtualServerPacketHandler : public std::enable_shared_from_this<VirtualServerPacketHandler> {
 public:
  virtual ~VirtualServerPacketHandler() = default;

  // The receive side registered with the UDP sockets of the voice port.
  virtual TransmissionReceiveBase& receiver() = 0;
  // The process-wide sockets the port is bound on.
  virtual UDPServer& udpServer() = 0;
  // Addresses to bind (empty: every IPv4 and IPv6 address) and the port.
  virtual const std::vector<std::string>& listenAddresses() const = 0;
  virtual uint16_t voicePort() const = 0;

  // The server's identity key, read by the handshake; set once before the
  // port is bound and valid until stop().
  virtual void setCallbacks(KeyManager* serverKeys) = 0;
  // The port is bound: clear the state, start the periodic step, run.
  virtual void startRunning() = 0;
  // Detaches from the sockets (nothing is delivered after it returns) and
  // ends the periodic step. Safe to call more than once.
  virtual void stop() = 0;
  // Connections still open; the server's stop waits for them to go.
  virtual size_t connectionCount() = 0;
  // The connection properties of a client whose flags share a bit with
  // `mask`, as name=value text; ERROR_invalid_clientid when the client has no connection. The
  // default reads them from the full packet handler.
  virtual ResultCode connectionInfoText(uint16_t clientId, uint32_t mask, std::string& text);
  // Whether the client's own report of its figures is older than 700 ms
  // (or missing); the default reads the full packet handler.
  virtual bool connectionInfoIsStale(uint16_t clientId);
};
