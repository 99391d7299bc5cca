#pragma once
// Identity data of connected clients and the server's user integrations of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ServerIntegrations {
 public:
  explicit ServerIntegrations(VirtualServer& server) : m_Server(server) {}
  ServerIntegrations(const ServerIntegrations&) = delete;
  ServerIntegrations& operator=(const ServerIntegrations&) = delete;

 private:
  VirtualServer& m_Server;
};
