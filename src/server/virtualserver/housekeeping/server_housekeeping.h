#pragma once
// The periodic steps the manager's tick runs of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ServerHousekeeping {
 public:
  explicit ServerHousekeeping(VirtualServer& server) : m_Server(server) {}
  ServerHousekeeping(const ServerHousekeeping&) = delete;
  ServerHousekeeping& operator=(const ServerHousekeeping&) = delete;

 private:
  VirtualServer& m_Server;
};
