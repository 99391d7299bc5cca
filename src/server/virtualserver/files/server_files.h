#pragma once
// Where the server's files live and what follows a deleted file of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ServerFiles {
 public:
  explicit ServerFiles(VirtualServer& server) : m_Server(server) {}
  ServerFiles(const ServerFiles&) = delete;
  ServerFiles& operator=(const ServerFiles&) = delete;

 private:
  VirtualServer& m_Server;
};
