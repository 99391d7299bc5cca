#pragma once
// How many connections still in the handshake one IP address may hold, across
// all virtual servers of the process (instance property
// serverinstance_pending_connections_per_ip, 0 = no cap). All ports of an
// address share one count.
//
// Threads: called on the UDP I/O threads; m_Lock guards m_Pending. The
// server status and the property are read outside the lock.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/packet/endpoint.h"
#include "thread/mutex.h"

// The interface the packet handlers reach the process's limiter through.
class SCBody_Pending_Connection_Limiter {
 public:
  virtual ~SCBody_Pending_Connection_Limiter() = default;
  virtual bool mayAcceptConnection(const PeerEndpoint& peer, uint64_t socketId, uint64_t serverId) = 0;
  virtual void addPendingConnection(const PeerEndpoint& peer) = 0;
  virtual void removePendingConnection(const PeerEndpoint& peer) = 0;
};

class Pending_Connection_Limiter : public SCBody_Pending_Connection_Limiter {
 public:
  // The status the virtual-server manager keeps for a running server (see
  // kStatusOnline); absent servers are offline.
  using ServerStatusLookup = std::function<int32_t(uint64_t serverId)>;
  static constexpr int32_t kStatusOnline = 2;

  explicit Pending_Connection_Limiter(ServerStatusLookup serverStatus);

  // True when the server is online and the address is below the cap.
  bool mayAcceptConnection(const PeerEndpoint& peer, uint64_t socketId, uint64_t serverId) override;
  void addPendingConnection(const PeerEndpoint& peer) override;
  // Unknown addresses are ignored; a count never goes below zero.
  void removePendingConnection(const PeerEndpoint& peer) override;

 private:
  ServerStatusLookup m_ServerStatus;
  Mutex m_Lock;
  std::unordered_map<std::string, uint32_t> m_Pending GUARDED_BY(m_Lock);  // address text -> count
};
