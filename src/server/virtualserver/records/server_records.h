#pragma once
// Bans, complaints, offline messages, temporary passwords, password checks and client database entries of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ServerRecords {
 public:
  explicit ServerRecords(VirtualServer& server) : m_Server(server) {}
  ServerRecords(const ServerRecords&) = delete;
  ServerRecords& operator=(const ServerRecords&) = delete;

 private:
  VirtualServer& m_Server;
};
