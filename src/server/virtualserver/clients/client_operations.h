#pragma once
// Operations on online clients: own updates, edits, pokes, lookups, chat relays, mutes and text messages of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ClientOperations {
 public:
  explicit ClientOperations(VirtualServer& server) : m_Server(server) {}
  ClientOperations(const ClientOperations&) = delete;
  ClientOperations& operator=(const ClientOperations&) = delete;

 private:
  VirtualServer& m_Server;
};
