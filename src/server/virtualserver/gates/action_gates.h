#pragma once
// Whether an acting client may kick, move, write, look or subscribe of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ActionGates {
 public:
  explicit ActionGates(VirtualServer& server) : m_Server(server) {}
  ActionGates(const ActionGates&) = delete;
  ActionGates& operator=(const ActionGates&) = delete;

 private:
  VirtualServer& m_Server;
};
