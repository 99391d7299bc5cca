#pragma once
// Server edits: their gate, the stored outside properties and the effects of changed settings of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ServerSettings {
 public:
  explicit ServerSettings(VirtualServer& server) : m_Server(server) {}
  ServerSettings(const ServerSettings&) = delete;
  ServerSettings& operator=(const ServerSettings&) = delete;

 private:
  VirtualServer& m_Server;
};
