#pragma once
// Moving clients between channels and kicking them of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ClientMoves {
 public:
  explicit ClientMoves(VirtualServer& server) : m_Server(server) {}
  ClientMoves(const ClientMoves&) = delete;
  ClientMoves& operator=(const ClientMoves&) = delete;

 private:
  VirtualServer& m_Server;
};
