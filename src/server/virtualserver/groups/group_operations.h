#pragma once
// Server and channel groups: their lists, creation, copies, deletes, renames, permissions and members of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class GroupOperations {
 public:
  explicit GroupOperations(VirtualServer& server) : m_Server(server) {}
  GroupOperations(const GroupOperations&) = delete;
  GroupOperations& operator=(const GroupOperations&) = delete;

 private:
  VirtualServer& m_Server;
};
