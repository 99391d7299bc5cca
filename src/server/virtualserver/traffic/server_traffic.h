#pragma once
// Transferred bytes, monthly counters and connection figures of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ServerTraffic {
 public:
  explicit ServerTraffic(VirtualServer& server) : m_Server(server) {}
  ServerTraffic(const ServerTraffic&) = delete;
  ServerTraffic& operator=(const ServerTraffic&) = delete;

 private:
  VirtualServer& m_Server;
};
